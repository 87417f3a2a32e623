// ovekctl's network commands against the real agent on a simulated device:
// the interface list, an interface changed and shown again, the name servers
// replaced and read back, and bad arguments refused before connecting.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

using e2e::read_file;

// Each test has an agent of its own, so the addresses and name servers one test sets are not the
// starting point of another.
class OvekctlNet : public ::testing::Test {
protected:
    // Port 0 means the agent did not start; the ASSERT then keeps the test body from running
    // against nothing.
    void SetUp() override {
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
    }
    // A port of 0 stands for the fixture's agent; tests that must not reach it pass a closed port
    // instead. The options go first and the test's words are appended, so the words keep their
    // order on the command line.
    ToolResult ovekctl(std::vector<std::string> args, uint16_t port = 0) {
        std::vector<std::string> full = {"-p", std::to_string(port ? port : port_), "-t", "5", "-u", "admin"};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", "ovek"}}, "");
    }
    e2e::Agent agent_;
    uint16_t port_ = 0;
};

TEST_F(OvekctlNet, ListShowAndChangeAnInterface) {
    ToolResult list = ovekctl({"net", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "0 eth0\n1 eth1\n");

    ToolResult before = ovekctl({"net", "show", "1"});
    EXPECT_EQ(before.status, 0) << before.err;
    // Only the first three lines are compared here, so the test does not depend on the gateway the
    // interface starts with.
    EXPECT_EQ(before.out.rfind("interface 1 eth1\naddress   192.168.126.254\nnetmask   255.255.255.0\n", 0), 0u)
        << before.out;

    // The interface is given by name here and by index further down, and both must reach the same
    // one. The settings are given netmask first, yet the answer lists them in its own fixed order,
    // address first.
    ToolResult set = ovekctl({"net", "set", "eth1", "netmask", "255.255.0.0", "address", "10.1.2.3", "gateway",
                              "10.1.0.1"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out,
              "interface 1 eth1: address 10.1.2.3 netmask 255.255.0.0 gateway 10.1.0.1 dhcp off\n");
    // A separate run of the tool, so the values are read from the agent and cannot be left over
    // from the run that set them.
    ToolResult after = ovekctl({"net", "show", "1"});
    EXPECT_EQ(after.out, "interface 1 eth1\naddress   10.1.2.3\nnetmask   255.255.0.0\ngateway   10.1.0.1\ndhcp      off\n");

    // What is not given keeps its value.
    ASSERT_EQ(ovekctl({"net", "set", "1", "gateway", "none"}).status, 0);
    // The word none clears the gateway, which is then shown as (none). The address and netmask of
    // the earlier set must still be there, although this command did not repeat them.
    ToolResult no_gateway = ovekctl({"net", "show", "1"});
    EXPECT_EQ(no_gateway.out,
              "interface 1 eth1\naddress   10.1.2.3\nnetmask   255.255.0.0\ngateway   (none)\ndhcp      off\n");
    ASSERT_EQ(ovekctl({"net", "set", "1", "dhcp", "on"}).status, 0);
    ToolResult dhcp = ovekctl({"net", "show", "1"});
    // Only the dhcp line is checked, so the test says nothing about the addresses shown while dhcp
    // is on.
    EXPECT_NE(dhcp.out.find("\ndhcp      on\n"), std::string::npos) << dhcp.out;
    // The other interface is untouched.
    ToolResult eth0 = ovekctl({"net", "show", "0"});
    EXPECT_EQ(eth0.out.rfind("interface 0 eth0\naddress   192.168.127.254\n", 0), 0u) << eth0.out;
}

// An empty list says so; --json gives the empty array.
TEST_F(OvekctlNet, NoNameServersIsSaid) {
    std::ofstream(agent_.root() + "/etc/resolv.conf") << "# none\n";
    ToolResult show = ovekctl({"dns", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "no name servers\n");
    ToolResult json = ovekctl({"--json", "dns", "show"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"servers\": []}\n");
}

TEST_F(OvekctlNet, ReplaceTheNameServers) {
    ToolResult set = ovekctl({"dns", "set", "10.0.0.53", "10.0.1.53"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    ToolResult show = ovekctl({"dns", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "10.0.0.53\n10.0.1.53\n");
    // The whole file is compared, header included, so servers added to an old list and not put in
    // its place would fail.
    EXPECT_EQ(read_file(agent_.root() + "/etc/resolv.conf"),
              "#This dns file had been fixed by OvekAgent.exe\n\t\t   #See resolver(5)\n"
              "nameserver 10.0.0.53\nnameserver 10.0.1.53\n");

    // Four go to the file; the resolver may hold fewer, and set says so.
    ToolResult four = ovekctl({"dns", "set", "1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4"});
    EXPECT_EQ(four.status, 0) << four.err;
    std::string listed = ovekctl({"dns", "show"}).out;
    // The search is turned round: the expected four lines must begin with what was listed. A list
    // of the first three servers passes, while a wrong order or a foreign address does not.
    EXPECT_EQ(std::string("1.1.1.1\n1.1.1.2\n1.1.1.3\n1.1.1.4\n").rfind(listed, 0), 0u) << listed;
    // One line per server, so this is the number the resolver holds. With 3 held, set must say
    // "uses the first 3 of the 4 servers"; with all 4 held it must print nothing.
    size_t held = static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n'));
    EXPECT_EQ(four.out, held == 4 ? "" : "the device's resolver uses the first " + std::to_string(held) +
                                             " of the 4 servers\n");
    // The file must name all four servers, however many the resolver holds.
    EXPECT_EQ(read_file(agent_.root() + "/etc/resolv.conf"),
              "#This dns file had been fixed by OvekAgent.exe\n\t\t   #See resolver(5)\n"
              "nameserver 1.1.1.1\nnameserver 1.1.1.2\nnameserver 1.1.1.3\nnameserver 1.1.1.4\n");
}

// The agent takes a gateway outside the interface's network without a word
// and the device then has none: set reads the interface back and says so.
TEST_F(OvekctlNet, AGatewayTheDeviceDoesNotTakeIsReported) {
    ToolResult set = ovekctl({"net", "set", "1", "gateway", "10.0.0.1"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err,
              "ovekctl: interface 1 eth1: the device did not take gateway 10.0.0.1 (the device holds (none)); a "
              "gateway must lie in the interface's network\n");
    EXPECT_EQ(set.out, "");
    ToolResult show = ovekctl({"net", "show", "1"});
    EXPECT_NE(show.out.find("\ngateway   (none)\n"), std::string::npos) << show.out;

    ToolResult inside = ovekctl({"net", "set", "1", "gateway", "192.168.126.1"});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.out, "interface 1 eth1: address 192.168.126.254 netmask 255.255.255.0 gateway 192.168.126.1 dhcp off\n");
}

// The device writes 0.0.0.0 but its resolver list leaves it out, so it would
// empty the list: refused before sending, and the servers stay.
TEST_F(OvekctlNet, ZeroNameServerIsRefusedAndNothingChanges) {
    // Puts a known server in place, so the last check can tell an unchanged list from an emptied
    // one.
    ASSERT_EQ(ovekctl({"dns", "set", "10.0.0.53"}).status, 0);
    uint16_t closed = e2e::free_port();
    // Sent to a closed port on purpose: if the tool tried to connect, the error would be a refused
    // connection and not this message.
    ToolResult zero = ovekctl({"dns", "set", "0.0.0.0"}, closed);
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "ovekctl: 0.0.0.0 is no name server\n");
    // Without a port argument this goes to the real agent again, which must still hold the first
    // list.
    EXPECT_EQ(ovekctl({"dns", "show"}).out, "10.0.0.53\n");
}

// Nothing listens on the port: an argument error must come before any
// connection attempt, which would fail with "connection refused".
TEST_F(OvekctlNet, BadArgumentsAreRefusedBeforeConnecting) {
    uint16_t closed = e2e::free_port();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"net"}, "ovekctl: net needs one of: list, show, set (see ovekctl help net)\n"},
        {{"net", "up"}, "ovekctl: unknown command net up; net takes one of: list, show, set\n"},
        {{"net", "show", "2"}, "ovekctl: bad interface 2: 0 (eth0) or 1 (eth1)\n"},
        {{"net", "show"}, "ovekctl: usage: ovekctl [options] -u USER net show N (see ovekctl help net show)\n"},
        {{"net", "set", "1"},
         "ovekctl: usage: ovekctl [options] -u USER net set N SETTING VALUE... (see ovekctl help net set)\n"},
        {{"net", "set", "1", "address", "10.1.2"}, "ovekctl: bad address 10.1.2: an IPv4 address like 192.168.1.10\n"},
        {{"net", "set", "1", "address", "10.1.2.3;reboot"},
         "ovekctl: bad address 10.1.2.3;reboot: an IPv4 address like 192.168.1.10\n"},
        {{"net", "set", "1", "netmask", "255.255.256.0"},
         "ovekctl: bad netmask 255.255.256.0: an IPv4 address like 192.168.1.10\n"},
        {{"net", "set", "1", "gateway", "\"1.2.3.4\""},
         "ovekctl: bad gateway \"1.2.3.4\": an IPv4 address like 192.168.1.10 (or none)\n"},
        {{"net", "set", "1", "dhcp", "maybe"}, "ovekctl: bad dhcp value maybe: on or off\n"},
        {{"net", "set", "1", "netmask", "255.0.255.0"},
         "ovekctl: bad netmask 255.0.255.0: its ones must be contiguous (like 255.255.240.0)\n"},
        {{"net", "set", "1", "netmask", "255.255.255.253"},
         "ovekctl: bad netmask 255.255.255.253: its ones must be contiguous (like 255.255.240.0)\n"},
        {{"net", "set", "1", "address"}, "ovekctl: setting address has no value (see ovekctl help net set)\n"},
        {{"net", "set", "1", "colour", "red"}, "ovekctl: unknown setting colour: address, netmask, gateway or dhcp\n"},
        {{"net", "set", "1", "dhcp", "on", "dhcp", "off"}, "ovekctl: setting dhcp given twice\n"},
        {{"dns", "set", "1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"},
         "ovekctl: at most 4 name servers, not 5\n"},
        {{"dns", "set", "1.1.1.1", "localhost"}, "ovekctl: bad name server address \"localhost\"\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Joins the words into one line, so a failure names the command it belongs to.
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        ToolResult r = ovekctl(c.args, closed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // An error must leave stdout empty, so a script reading it gets no half answer.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(OvekctlNet, HelpExplainsEachCommand) {
    // Called without the helper, so no port, user or password is given: help has to work without
    // them. With no second word it must show the usage of all three net commands.
    ToolResult all = run_tool(Ovekctl, {"help", "net"}, {}, "");
    EXPECT_EQ(all.status, 0);
    for (const char* usage : {"net list", "net show N", "net set N SETTING VALUE..."})
        EXPECT_NE(all.out.find(std::string("usage: ovekctl [options] -u USER ") + usage + "\n"), std::string::npos)
            << all.out;
    // net set lacks its arguments here, but --help must come first and print the page, not the
    // usage error.
    ToolResult set = run_tool(Ovekctl, {"-u", "admin", "net", "set", "--help"}, {}, "");
    EXPECT_EQ(set.status, 0);
    EXPECT_NE(set.out.find("gateway A.B.C.D|none"), std::string::npos) << set.out;
    ToolResult dns = run_tool(Ovekctl, {"help", "dns", "set"}, {}, "");
    EXPECT_NE(dns.out.find("one to four IPv4"), std::string::npos) << dns.out;
}

}  // namespace
