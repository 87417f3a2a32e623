// The "Networking" commands, run through the dispatcher on logged-in
// connections of a simulated device.
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "core/loop.h"
#include "devconf/config_store.h"
#include "devconf/netmgr.h"
#include "devconf_fixture.h"
#include "platform/file_writer.h"
#include "platform/platform.h"
#include "protocol/handler.h"

namespace {

using devtest::Frame;
using devtest::NetworkTest;
using devtest::read_file;
using devtest::route_row;

using Frames = std::vector<Frame>;

// Covers registration and access together: the handlers are looked up by tag and must carry
// exactly the logged-in class, then a remote connection gets no answer to 501 while a logged-in
// one sees the menu entry.
TEST_F(NetworkTest, SevenCommandsForLoggedInConnectionsUnderNetworking) {
    for (uint32_t tag : {500u, 501u, 504u, 506u, 508u, 510u, 512u}) {
        int i = protocol::find_handler(tag);
        ASSERT_GE(i, 0) << tag;
        EXPECT_EQ(protocol::Protocol[i].class_mask, core::CONN_LOGGED_IN) << tag;
    }
    core::Connection* remote = connect(core::CONN_REMOTE);
    EXPECT_EQ(request(remote, 501, ""), Frames{});
    core::Connection* c = connect();
    protocol::fmenu_query(c, 0, 0, nullptr);
    Frames menu = replies(c);
    EXPECT_NE(std::find(menu.begin(), menu.end(), Frame{211, "1 \"Networking\""}), menu.end());
    // 500 and 508 are registered, yet they send nothing back even to a logged-in connection.
    EXPECT_EQ(request(c, 500, "anything"), Frames{});
    EXPECT_EQ(request(c, 508, ""), Frames{});
}

TEST_F(NetworkTest, AdapterNamesAreTwoRowsAndOne) {
    core::Connection* c = connect();
    // The payload has no effect here; the 502 rows come in index order and 503 closes the list.
    EXPECT_EQ(request(c, 501, "whatever"), (Frames{{502, "0 \"eth0\""}, {502, "1 \"eth1\""}, {503, "1"}}));
}

TEST_F(NetworkTest, AdapterInfoReportsTheLiveInterface) {
    core::Connection* c = connect();
    EXPECT_EQ(request(c, 504, "0"),
              (Frames{{505, "0 \"eth0\" \"192.168.127.254\" \"255.255.255.0\" \"192.168.127.1\" 0"}}));
    // A leading quote reads as interface 0; other numbers get no answer.
    EXPECT_EQ(request(c, 504, "\"1\""), request(c, 504, "0"));
    EXPECT_EQ(request(c, 504, "2"), Frames{});
    EXPECT_EQ(request(c, 504, "-1"), Frames{});
    // The 505 report carries no MAC address, so it is read from the module's own record.
    EXPECT_EQ(std::string(devconf::ucnet[0].mac), "00:90:e8:00:00:01");
}

TEST_F(NetworkTest, AdapterWithoutAddressOrGateway) {
    core::Connection* c = connect();
    // The start-up capture saw eth1's address; now it has none and no route.
    devtest::write_interfaces(root_, "eth0 192.168.127.254 255.255.255.0 00:90:e8:00:00:01 up\n"
                                     "eth1 - - 00:90:e8:00:00:02 up\n");
    devtest::write_routes(root_, {route_row("eth0", "0.0.0.0", "192.168.127.1", 3, "0.0.0.0")});
    // The address and mask seen at start-up survive a query that finds none. The gateway is empty
    // because the route table names none for eth1.
    EXPECT_EQ(request(c, 504, "1"), (Frames{{505, "1 \"eth1\" \"192.168.126.254\" \"255.255.255.0\" \"\" 0"}}));
    // Never queried successfully: empty fields.
    devconf::network_reset();
    // After the reset there is no remembered address left to fall back on.
    EXPECT_EQ(request(c, 504, "1"), (Frames{{505, "1 \"eth1\" \"\" \"\" \"\" 0"}}));
}

struct RouteCase {
    const char* name;
    std::vector<std::string> rows;
    const char* gateway;
};

TEST_F(NetworkTest, FirstGatewayRouteOfTheInterfaceWins) {
    const RouteCase cases[] = {
        {"any destination",
         {route_row("eth0", "10.0.0.0", "192.168.127.2", 3, "255.0.0.0"),
          route_row("eth0", "0.0.0.0", "192.168.127.1", 3, "0.0.0.0")},
         "192.168.127.2"},
        {"up but direct, then down",
         {route_row("eth0", "0.0.0.0", "192.168.127.3", 1, "0.0.0.0"),
          route_row("eth0", "0.0.0.0", "192.168.127.4", 2, "0.0.0.0"),
          route_row("eth0", "0.0.0.0", "192.168.127.5", 0x43, "0.0.0.0")},
         "192.168.127.5"},
        {"other interface only", {route_row("eth1", "0.0.0.0", "192.168.126.1", 3, "0.0.0.0")}, ""},
        {"short line", {"eth0\t00000000\t017FA8C0\t0003\t0\t0\t0\t00000000\t0"}, ""},
    };
    for (const RouteCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        devtest::write_routes(root_, rc.rows);
        devconf::route_info(&devconf::ucnet[0]);
        EXPECT_EQ(std::string(devconf::ucnet[0].gateway), rc.gateway);
    }
}

TEST_F(NetworkTest, UnreadableRouteTableIsReported) {
    unlink((root_ + "/sim/routes").c_str());
    devtest::Captured out = devtest::capture_output([] { devconf::route_info(&devconf::ucnet[0]); });
    EXPECT_EQ(out.out, "Open " + platform::route_table_path() + " file error.\n");
    EXPECT_EQ(std::string(devconf::ucnet[0].gateway), "");
}

TEST_F(NetworkTest, StartUpCopiedTheLiveStateIntoTheStore) {
    EXPECT_STREQ(devconf::ini_getstr("eth0:ipaddress"), "192.168.127.254");
    EXPECT_STREQ(devconf::ini_getstr("eth0:gateway"), "192.168.127.1");
    // The only eth1 route is a direct one, so the key is present with an empty string, not null.
    EXPECT_STREQ(devconf::ini_getstr("eth1:gateway"), "");
    EXPECT_STREQ(devconf::ini_getstr("eth1:dhcp_enable"), "0");
    std::string conf = read_file(root_ + "/etc/ovekagent.conf");
    EXPECT_NE(conf.find("ipaddress                      = 192.168.126.254\n"), std::string::npos);
    EXPECT_NE(read_file(root_ + "/etc/ovekagent.rc").find("route add default gw \"192.168.127.1\" dev eth0"),
              std::string::npos);
}

TEST_F(NetworkTest, InterfaceWithoutAddressIsNullInTheScriptAfterTheNextStart) {
    devtest::write_interfaces(root_, "eth0 192.168.127.254 255.255.255.0 00:90:e8:00:00:01 up\n"
                                     "eth1 - - 00:90:e8:00:00:02 up\n");
    // Forgets the address captured at start-up, which a query of an interface without one would
    // otherwise leave in place.
    devconf::network_reset();
    devconf::up_curr_network();
    EXPECT_STREQ(devconf::ini_getstr("eth1:ipaddress"), "");
    devtest::capture_output([] { ASSERT_EQ(devconf::main_init(), 0); });
    // The empty value in memory has become an absent key, because main_init loads the store from
    // its file and an empty value there counts as no key. The script then prints the null pointers
    // as "(null)".
    EXPECT_EQ(devconf::ini_getstr("eth1:ipaddress"), nullptr);
    EXPECT_NE(read_file(root_ + "/etc/ovekagent.rc").find("ifconfig eth1 \"(null)\" netmask \"(null)\""),
              std::string::npos);
}

// What the boot script's runner saw when 506 ran it.
struct Seen {
    int calls = 0;
    std::string command;
    bool connection_dead = false;
    bool peer_closed = false;
    std::string conf, script;
};
// The runner is a plain function without captured state, so what it watches and what it records
// are kept in globals.
Seen Runs;
core::Connection* Watched = nullptr;
int WatchedPeer = -1;
std::string WatchedRoot;

// Stands in for the shell: it runs nothing, but notes how far the update had got at the moment of
// the call. Checking afterwards could not tell whether the close and the rewrites came before the
// script or after it.
int recording_runner(const std::string& command) {
    ++Runs.calls;
    Runs.command = command;
    Runs.connection_dead = Watched && Watched->dead();
    char b;
    // A result of 0 needs both a closed far end and no unread bytes, so it also proves that no
    // reply frame was sent first.
    Runs.peer_closed = read(WatchedPeer, &b, 1) == 0;
    Runs.conf = read_file(WatchedRoot + "/etc/ovekagent.conf");
    Runs.script = read_file(WatchedRoot + "/etc/ovekagent.rc");
    return 0;
}

class AdapterUpdateTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // The globals outlive a single test, so the record is emptied before the new runner can
        // write to it.
        Runs = Seen{};
        devconf::set_script_runner(recording_runner);
        c_ = connect();
        Watched = c_;
        WatchedPeer = peer_of(c_);
        WatchedRoot = root_;
    }
    core::Connection* c_ = nullptr;
};

TEST_F(AdapterUpdateTest, InvalidRequestsChangeAndRunNothing) {
    // Digits alone do not make a valid flag: this one has 990 of them, and the 99999999999 in the
    // table is beyond a 32-bit int.
    const std::string multi_digit_flag = "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\" " + std::string(990, '1');
    // Most rows spoil one field of an otherwise good request: the index, the address, the mask
    // (one has a letter O for a zero), the gateway or the flag. Others leave out the flag, leave a
    // quote open or send nothing.
    const char* payloads[] = {
        "1 \"eth1\" \"10.0.0.9;reboot\" \"255.0.0.0\" \"10.0.0.1\" 0",
        "1 eth1 10.0.0.9\" 255.0.0.0 10.0.0.1 0",  // a quote inside the address
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1 x\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.O.0.0\" \"10.0.0.1\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"$(reboot)\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\" yes",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\" \"\"",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\" -1",
        "2 \"eth2\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\"",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1 0",  // unclosed quote
        "",
        // Values the store would keep but that are not what their keys mean.
        "1 \"eth1\" \"999.999.999.999.1\" \"255.0.0.0\" \"10.0.0.1\" 0",
        "1 \"eth1\" \"...\" \"255.0.0.0\" \"10.0.0.1\" 0",
        "1 \"eth1\" \"\" \"255.0.0.0\" \"10.0.0.1\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.256\" \"10.0.0.1\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1.7\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"1.2.3\" 0",
        "1 \"eth1\" \"10.0.0.9\" \"255.0.0.0\" \"10.0.0.1\" 99999999999",
        multi_digit_flag.c_str(),
    };
    // Taken once before the loop, so a change by any row would also show in the rows after it.
    const std::string conf = read_file(root_ + "/etc/ovekagent.conf");
    // The rows share one connection, which works only because a refused request leaves it open; an
    // accepted one would close it.
    for (const char* p : payloads) {
        SCOPED_TRACE(p);
        EXPECT_EQ(request(c_, 506, p), Frames{});
        EXPECT_FALSE(c_->dead());
        EXPECT_EQ(Runs.calls, 0);
        EXPECT_STREQ(devconf::ini_getstr("eth1:ipaddress"), "192.168.126.254");
        EXPECT_EQ(read_file(root_ + "/etc/ovekagent.conf"), conf);
    }
}

TEST_F(AdapterUpdateTest, ClosesTheConnectionThenRewritesThenRunsTheNetworkAction) {
    // The index alone picks the interface: 1 leads to eth1 although the name field says something
    // else.
    EXPECT_EQ(request(c_, 506, "1 \"ignored\" \"10.1.2.3\" \"255.255.0.0\" \"10.1.0.1\" 0"), Frames{});
    ASSERT_EQ(Runs.calls, 1);
    // The command names the device path without the test's root in front.
    EXPECT_EQ(Runs.command, "/etc/ovekagent.rc network eth1");
    EXPECT_TRUE(Runs.connection_dead);
    EXPECT_TRUE(Runs.peer_closed);  // no 505 or anything else came before the close
    EXPECT_NE(Runs.conf.find("ipaddress                      = 10.1.2.3\n"), std::string::npos);
    EXPECT_NE(Runs.script.find("\t\t\tifconfig eth1 \"10.1.2.3\" netmask \"255.255.0.0\"\n"
                              "\t\t\troute add default gw \"10.1.0.1\" dev eth1\n"),
              std::string::npos);
    EXPECT_STREQ(devconf::ini_getstr("eth1:dhcp_enable"), "0");
}

TEST_F(AdapterUpdateTest, GatewayShorterThanFiveCharactersIsNone) {
    const struct {
        const char* gateway;
        const char* stored;
    } cases[] = {{"", "0.0.0.0"}, {"1.2.", "0.0.0.0"}, {"10.1.0.1", "10.1.0.1"}};
    for (const auto& g : cases) {
        SCOPED_TRACE(g.gateway);
        // An accepted 506 closes its connection, so the next case needs a new one.
        core::Connection* c = connect();
        request(c, 506, std::string("0 \"eth0\" \"10.1.2.3\" \"255.255.0.0\" \"") + g.gateway + "\" 1");
        EXPECT_TRUE(c->dead());
        EXPECT_STREQ(devconf::ini_getstr("eth0:gateway"), g.stored);
        EXPECT_STREQ(devconf::ini_getstr("eth0:dhcp_enable"), "1");
        EXPECT_EQ(Runs.command, "/etc/ovekagent.rc network eth0");
    }
}

// Keeps the module's own runner instead of the recording one, so the update goes the whole way:
// the command is logged, the simulated interface file changes, and the next query reads the new
// state.
TEST_F(NetworkTest, UpdateOnTheSimulatedDeviceShowsInTheNextReport) {
    core::Connection* c = connect();
    request(c, 506, "1 \"eth1\" \"10.1.2.3\" \"255.255.0.0\" \"10.1.0.1\" 0");
    EXPECT_TRUE(c->dead());
    std::vector<std::string> log = devtest::lines_of(read_file(platform::command_log_path()));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "/etc/ovekagent.rc network eth1");
    EXPECT_NE(read_file(root_ + "/sim/interfaces").find("eth1 10.1.2.3 255.255.0.0 00:90:e8:00:00:02 up\n"),
              std::string::npos);
    // The first connection died with the update, so the report is asked for on a second one.
    core::Connection* next = connect();
    EXPECT_EQ(request(next, 504, "1"), (Frames{{505, "1 \"eth1\" \"10.1.2.3\" \"255.255.0.0\" \"10.1.0.1\" 0"}}));
}

class DnsTest : public NetworkTest {
protected:
    std::string resolv() { return read_file(root_ + "/etc/resolv.conf"); }
    // Text expected at the head of a resolver file written by 512, before the server lines.
    const std::string comments = "#This dns file had been fixed by OvekAgent.exe\n\t\t   #See resolver(5)\n";
};

TEST_F(DnsTest, FourServersAreWrittenFiveAreRefused) {
    core::Connection* c = connect();
    // Only the second argument is the list. The words around it are ignored, and the double blank
    // does not count as an empty server.
    EXPECT_EQ(request(c, 512, "x \"10.0.0.1 10.0.0.2  10.0.0.3 10.0.0.4\" y"), Frames{});
    const std::string four = comments + "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"
                                        "nameserver 10.0.0.4\n";
    EXPECT_EQ(resolv(), four);
    EXPECT_EQ(request(c, 512, "\"\" \"1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5\""),
              (Frames{{100, "Do not receive more that 4 dns"}}));
    // Five servers are refused as a whole; the first four are not written either, and the earlier
    // file stays.
    EXPECT_EQ(resolv(), four);
}

TEST_F(DnsTest, ListEdgeCases) {
    core::Connection* c = connect();
    devtest::write_file(root_ + "/etc/resolv.conf", "nameserver 9.9.9.9\n");
    // A missing list and an empty one differ: without a second argument the file is left alone,
    // while "" replaces it with the header alone and so removes the servers.
    EXPECT_EQ(request(c, 512, "only-one-argument"), Frames{});
    EXPECT_EQ(resolv(), "nameserver 9.9.9.9\n");
    EXPECT_EQ(request(c, 512, "x \"\""), Frames{});
    EXPECT_EQ(resolv(), comments);
    // A line break inside the list separates servers; it never starts a line
    // of its own, and words that are no addresses are refused.
    EXPECT_EQ(request(c, 512, "x \"10.0.0.1\n10.0.0.2\""), Frames{});
    EXPECT_EQ(resolv(), comments + "nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
    // The line break splits this into three words, and "options" is the first that is no address.
    // Had it been copied as it stands, the list could have added a resolver option of its own.
    EXPECT_EQ(request(c, 512, "x \"10.0.0.1\noptions debug\""), (Frames{{100, "invalid name server options"}}));
    EXPECT_EQ(resolv(), comments + "nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
}

TEST_F(DnsTest, ReportSkipsUnsetServersAndEndsEachWithABlank) {
    core::Connection* c = connect();
    // With no server set, the reply still has both fields, each as an empty pair of quotes.
    EXPECT_EQ(request(c, 510, ""), (Frames{{511, "\"\" \"\""}}));
    devtest::write_file(root_ + "/etc/resolv.conf",
                        "# comment\nnameserver 0.0.0.0\nsearch example\nnameserver\t10.0.0.1 # first\n"
                        "nameserver 10.0.0.2\n");
    EXPECT_EQ(request(c, 510, ""), (Frames{{511, "\"\" \"10.0.0.1 10.0.0.2 \""}}));
}

TEST_F(DnsTest, ServerThatIsNoAddressIsRefusedAndNothingWritten) {
    core::Connection* c = connect();
    request(c, 512, "x \"10.0.0.1\"");
    const std::string before = resolv();
    // Three of the lists start with a good address or a good-looking one, so a handler that wrote
    // while checking would leave a changed file behind. The last has "::" twice, which no IPv6
    // address may.
    for (const char* list : {"10.0.0.1 999.1.1.1", "10.0.0.1 ...", "nameserver", "10.0.0.1 fe80::1::2"}) {
        SCOPED_TRACE(list);
        auto frames = request(c, 512, std::string("x \"") + list + "\"");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].tag, 100);
        // rfind with position 0 tests for a prefix, so the word named after it may differ from
        // case to case.
        EXPECT_EQ(frames[0].payload.rfind("invalid name server ", 0), 0u);
        EXPECT_EQ(resolv(), before);
    }
    EXPECT_EQ(request(c, 512, "x \"10.0.0.2 ::1\""), Frames{});
    EXPECT_EQ(resolv(), comments + "nameserver 10.0.0.2\nnameserver ::1\n");
}

TEST_F(DnsTest, ReportListsWhatTheResolverHolds) {
    core::Connection* c = connect();
    request(c, 512, "x \"10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4\"");
    // Four servers can be written but the resolver takes at most three, so the fourth is missing
    // here.
    EXPECT_EQ(request(c, 510, ""), (Frames{{511, "\"\" \"10.0.0.1 10.0.0.2 10.0.0.3 \""}}));
    // An IPv6 server takes its place among the three but is not listed.
    devtest::write_file(root_ + "/etc/resolv.conf", "nameserver ::1\nnameserver 10.0.0.5\nnameserver 10.0.0.6\n"
                                                    "nameserver 10.0.0.7\n");
    EXPECT_EQ(request(c, 510, ""), (Frames{{511, "\"\" \"10.0.0.5 10.0.0.6 \""}}));
}

}  // namespace

// Every setter on a full disk: the files keep their whole old content, and
// once there is room again the next change writes a complete store.
TEST_F(NetworkTest, SettersOnAFullDiskLoseNothing) {
    const std::string store = read_file(dev("/etc/ovekagent.conf"));
    const std::string script = read_file(dev("/etc/ovekagent.rc"));
    devtest::write_file(dev("/etc/resolv.conf"), "nameserver 10.0.0.53\n");
    platform::set_write_fault(ENOSPC);
    const struct {
        uint16_t tag;
        std::string payload;
    } setters[] = {
        {506, "1 \"eth1\" \"10.1.2.3\" \"255.255.0.0\" \"10.1.0.1\" 0"},
        {512, "\"\" \"10.0.0.1 10.0.0.2\""},
    };
    for (const auto& s : setters) {
        request(connect(), s.tag, s.payload);
        EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), store) << s.tag;
        EXPECT_EQ(read_file(dev("/etc/ovekagent.rc")), script) << s.tag;
        EXPECT_EQ(read_file(dev("/etc/resolv.conf")), "nameserver 10.0.0.53\n") << s.tag;
    }
    platform::set_write_fault(0);
    request(connect(), 506, "0 \"eth0\" \"10.0.2.3\" \"255.255.0.0\" \"10.0.0.1\" 0");
    const std::string now = read_file(dev("/etc/ovekagent.conf"));
    for (const char* section : {"[eth0]", "[eth1]", "[clock]", "[system]", "[/dev/ttym15]"})
        EXPECT_NE(now.find(section), std::string::npos) << section;
    EXPECT_NE(now.find("10.0.2.3"), std::string::npos);
}
