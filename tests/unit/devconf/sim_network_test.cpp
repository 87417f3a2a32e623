// The simulated device's network: interface queries, the routing table, and
// the boot script's actions applied to them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/netmgr.h"
#include "devconf_fixture.h"
#include "platform/platform.h"

namespace {

using devtest::DeviceRootTest;
using devtest::read_file;
using devtest::route_row;

// Runs the boot script's actions and the interface queries against a simulated network kept in two
// text files under the test's root, sim/interfaces and sim/routes. The fixture starts each of its
// tests with loopback, two Ethernet interfaces, their routes and a default store. A test then
// changes store keys or the simulation files, runs an action by its command line and compares the
// files, the gateway read back and the command log. A store change reaches an action only once
// create_rc has rebuilt the script. The last test leaves the simulation and asks the machine's own
// loopback interface.
const char* const Interfaces = "lo 127.0.0.1 255.0.0.0 00:00:00:00:00:00 up\n"
                               "eth0 192.168.127.254 255.255.255.0 00:90:e8:00:00:01 up\n"
                               "eth1 192.168.126.254 255.255.255.0 00:90:e8:00:00:02 up\n";

class SimNetworkTest : public DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        reset_device();
    }
    // Restores the whole starting state, so a table-driven test can call it again before each
    // case. The simulation files come first, then the store. The ASSERT inside the lambda returns
    // from the lambda only: a failed start is recorded, but the test goes on.
    void reset_device() {
        devtest::write_interfaces(root_, Interfaces);
        devtest::write_routes(root_, {route_row("eth0", "0.0.0.0", "192.168.127.1", 3, "0.0.0.0"),
                                      route_row("eth0", "192.168.127.0", "0.0.0.0", 1, "255.255.255.0"),
                                      route_row("eth1", "192.168.126.0", "0.0.0.0", 1, "255.255.255.0")});
        // Writes the default file before the start, so that keys an earlier case set or removed
        // are not loaded again.
        devconf::create_rc_config();
        devtest::capture_output([] { ASSERT_EQ(devconf::main_init(), 0); });
    }
    // The blank after the name keeps eth1 from matching a longer name such as eth10. An absent
    // interface gives an empty string, which fails the caller's comparison.
    std::string interface_line(const std::string& name) {
        for (const std::string& l : devtest::lines_of(read_file(root_ + "/sim/interfaces")))
            if (l.rfind(name + " ", 0) == 0) return l;
        return "";
    }
    // Rows keep their order in the file, so comparisons with an expected vector depend on order as
    // well as content.
    std::vector<std::string> routes_of(const std::string& name) {
        std::vector<std::string> out;
        for (const std::string& l : devtest::lines_of(read_file(root_ + "/sim/routes")))
            if (l.rfind(name + "\t", 0) == 0) out.push_back(l);
        return out;
    }
    std::string gateway_of(int n) {
        devconf::route_info(&devconf::ucnet[n]);
        return devconf::ucnet[n].gateway;
    }
};

// The four values after the name go into the store; the last three are what must be seen after the
// action. With a null ipaddress the netmask key is removed too, whatever its field holds.
struct ActionCase {
    const char* name;
    const char* ipaddress;  // null: key removed
    const char* netmask;
    const char* gateway;
    const char* dhcp;
    const char* interface_line;
    std::vector<std::string> routes;
    const char* reported_gateway;
};

TEST_F(SimNetworkTest, NetworkActionDoesWhatTheScriptSays) {
    const ActionCase cases[] = {
        {"static with gateway", "10.1.2.3", "255.255.0.0", "10.1.0.1", "0",
         "eth1 10.1.2.3 255.255.0.0 00:90:e8:00:00:02 up",
         {route_row("eth1", "0.0.0.0", "10.1.0.1", 3, "0.0.0.0"),
          route_row("eth1", "10.1.0.0", "0.0.0.0", 1, "255.255.0.0")},
         "10.1.0.1"},
        {"no gateway", "10.1.2.3", "255.255.0.0", "0.0.0.0", "0", "eth1 10.1.2.3 255.255.0.0 00:90:e8:00:00:02 up",
         {route_row("eth1", "0.0.0.0", "0.0.0.0", 1, "0.0.0.0"),
          route_row("eth1", "10.1.0.0", "0.0.0.0", 1, "255.255.0.0")},
         ""},
        {"gateway off the network", "10.1.2.3", "255.255.0.0", "10.2.0.1", "0",
         "eth1 10.1.2.3 255.255.0.0 00:90:e8:00:00:02 up", {route_row("eth1", "10.1.0.0", "0.0.0.0", 1, "255.255.0.0")},
         ""},
        // ifconfig refuses "(null)": the interface stays down with its old address.
        {"no address stored", nullptr, nullptr, "10.1.0.1", "0", "eth1 192.168.126.254 255.255.255.0 00:90:e8:00:00:02 down",
         {}, ""},
        // The DHCP client finds no server on the simulated network.
        {"dhcp", "10.1.2.3", "255.255.0.0", "10.1.0.1", "1", "eth1 192.168.126.254 255.255.255.0 00:90:e8:00:00:02 up",
         {route_row("eth1", "192.168.126.0", "0.0.0.0", 1, "255.255.255.0")}, ""},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        if (c.ipaddress) {
            devconf::ini_setstr("eth1:ipaddress", c.ipaddress);
            devconf::ini_setstr("eth1:netmask", c.netmask);
        } else {
            iniparser_unset(devconf::ini, "eth1:ipaddress");
            iniparser_unset(devconf::ini, "eth1:netmask");
        }
        devconf::ini_setstr("eth1:gateway", c.gateway);
        devconf::ini_setstr("eth1:dhcp_enable", c.dhcp);
        // The script carries the values as text, so without this the action would still apply the
        // defaults written at start-up.
        devconf::create_rc();
        EXPECT_EQ(platform::script_action_run("/etc/ovekagent.rc network eth1"), 0);
        EXPECT_EQ(interface_line("eth1"), c.interface_line);
        EXPECT_EQ(routes_of("eth1"), c.routes);
        EXPECT_EQ(gateway_of(1), c.reported_gateway);
        // eth0 is another block of the script.
        EXPECT_EQ(interface_line("eth0"), "eth0 192.168.127.254 255.255.255.0 00:90:e8:00:00:01 up");
        EXPECT_EQ(gateway_of(0), "192.168.127.1");
        // Only the last entry is compared, so entries of earlier cases do not matter.
        EXPECT_EQ(devtest::lines_of(read_file(platform::command_log_path())).back(),
                  "/etc/ovekagent.rc network eth1");
    }
}

TEST_F(SimNetworkTest, HostnameActionSetsTheHostName) {
    devconf::ini_setstr("system:hostname", "renamed-device");
    devconf::create_rc();
    platform::script_action_run("/etc/ovekagent.rc hostname");
    EXPECT_EQ(platform::host_name(), "renamed-device");
    // Actions without a simulated effect are only logged.
    const std::string interfaces = read_file(root_ + "/sim/interfaces");
    platform::script_action_run("/etc/ovekagent.rc serial /dev/ttyM3");
    platform::script_action_run("/etc/ovekagent.rc timezone");
    EXPECT_EQ(read_file(root_ + "/sim/interfaces"), interfaces);
    // Comparing the whole log also shows that set-up left no entry in it and that actions are
    // logged in call order.
    EXPECT_EQ(devtest::lines_of(read_file(platform::command_log_path())),
              (std::vector<std::string>{"/etc/ovekagent.rc hostname", "/etc/ovekagent.rc serial /dev/ttyM3",
                                        "/etc/ovekagent.rc timezone"}));
}

TEST_F(SimNetworkTest, SeededRoutesFollowTheInterfacesAndAreNeverOverwritten) {
    unlink((root_ + "/sim/routes").c_str());
    ASSERT_EQ(platform::seed_network(), 0);
    EXPECT_EQ(routes_of("eth0"), (std::vector<std::string>{route_row("eth0", "0.0.0.0", "192.168.127.1", 3, "0.0.0.0"),
                                                           route_row("eth0", "192.168.127.0", "0.0.0.0", 1,
                                                                     "255.255.255.0")}));
    EXPECT_EQ(routes_of("eth1"),
              (std::vector<std::string>{route_row("eth1", "192.168.126.0", "0.0.0.0", 1, "255.255.255.0")}));
    EXPECT_EQ(routes_of("lo"), std::vector<std::string>{});
    // A routes file without rows still counts as present, so seeding must leave it alone.
    devtest::write_routes(root_, {});
    ASSERT_EQ(platform::seed_network(), 0);
    EXPECT_EQ(routes_of("eth0"), std::vector<std::string>{});
}

// The query's result tells only whether the interface exists; each field has its own flag. A dash
// or an unreadable hardware address clears the flag of that field, not the others, and an
// interface that is down still reports its address.
TEST_F(SimNetworkTest, InterfaceQueryAnswersLikeTheKernel) {
    devtest::write_interfaces(root_, "eth0 - - 00:90:e8:00:00:01 up\neth1 10.0.0.1 255.0.0.0 garbage down\n");
    platform::InterfaceQuery q;
    EXPECT_EQ(platform::interface_query("eth2", q), -1);
    ASSERT_EQ(platform::interface_query("eth0", q), 0);
    EXPECT_TRUE(q.has_hwaddr);
    EXPECT_EQ(q.hwaddr[5], 1);
    EXPECT_FALSE(q.has_addr);
    EXPECT_FALSE(q.has_netmask);
    ASSERT_EQ(platform::interface_query("eth1", q), 0);
    EXPECT_FALSE(q.has_hwaddr);
    EXPECT_TRUE(q.has_addr);
    // inet_addr yields network byte order, so the query must deliver addresses in that order too.
    EXPECT_EQ(q.addr, inet_addr("10.0.0.1"));
    EXPECT_EQ(q.netmask, inet_addr("255.0.0.0"));
}

TEST(HostNetworkTest, LoopbackQueryReadsTheKernel) {
    // Read-only requests on this machine's loopback interface.
    platform::set_root("/");
    platform::InterfaceQuery q;
    int rc = platform::interface_query("lo", q);
    platform::InterfaceQuery none;
    int missing = platform::interface_query("no-such-if0", none);
    // The root is moved away before the first ASSERT, because a failing ASSERT returns at once and
    // would leave later tests pointed at the real file system.
    platform::set_root("/nonexistent-devconf-test-root");
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(q.has_addr);
    EXPECT_EQ(q.addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(q.netmask, inet_addr("255.0.0.0"));
    EXPECT_EQ(missing, -1);
}

}  // namespace
