// UDP discovery: connection requests (tag 1) and their limits, and the
// announcements to the gateways file and the broadcast target. Every socket
// here is on loopback; the simulated device (a temporary root) refuses
// anything else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/loop.h"
#include "core/timer.h"
#include "core/vars.h"
#include "protocol/udp.h"
#include "tests/unit/protocol/protocol_fixture.h"

namespace prototest {
namespace {

// A UDP socket bound to addr (port 0: any free one); its port in *port.
int udp_bound(const char* addr, uint16_t* port) {
    // Non-blocking, so that datagrams() can read until the queue is empty instead of hanging
    // there.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    a.sin_port = htons(*port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "bind " << addr << ": " << errno;
        if (fd >= 0) close(fd);
        return -1;
    }
    // Reads back the port the kernel chose for port 0. The port argument is both input and output,
    // so a caller sets it to 0 beforehand to get a free one.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

std::vector<std::string> datagrams(int fd) {
    std::vector<std::string> out;
    char buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Only a failed read, normally an empty queue, ends the loop; an empty datagram gives n =
        // 0 and is kept as an empty string.
        if (n < 0) return out;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
}

class Udp : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        core::Server_Ip = core::Interface = inet_addr("127.0.0.1");
        core::Config_Dir = root_;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        core::Config_Dir = ".";
        core::Interface = 0;
        core::global.tcp_port = 0;
        ProtocolTest::TearDown();
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    // The agent's UDP server on a free port; null (a failed test) without one.
    core::Connection* start_server() {
        uint16_t port = 0;
        // Binding to port 0 only finds a free number; the probe is closed at once so that the
        // agent can bind the same port itself.
        close(udp_bound("127.0.0.1", &port));
        core::global.udp_port = port;
        protocol::udp_device_init();
        for (int i = 0; i < core::global.connection_count; ++i) {
            core::Connection* c = core::global.connections[i];
            // The server's entry holds its own bound port in peer_port, which request() relies on
            // to address the agent.
            if ((c->flags & core::FLAG_UDP) && c->peer_port == port) return c;
        }
        ADD_FAILURE() << "no UDP server on " << port;
        return nullptr;
    }
    // One datagram from a socket bound to from, read by the agent.
    void request(core::Connection* server, const char* from, const std::string& bytes) {
        uint16_t port = 0;
        int fd = udp_bound(from, &port);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons(server->peer_port);
        // A failed assertion leaves only this helper, not the calling test. For an empty datagram
        // both sides are 0.
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
        // One read per datagram sent, called directly and not through the event loop, so the
        // effect can be checked as soon as request() returns.
        protocol::udp_read_datagram(server);
    }
    int outgoing() {
        int n = 0;
        for (int i = 0; i < core::global.connection_count; ++i)
            if (core::global.connections[i]->flags & core::FLAG_OUTGOING) ++n;
        return n;
    }
    // A TCP listener on every address, so that 127.x.y.z:port all accept.
    uint16_t listener() {
        int fd = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The test never accepts, so connections wait in the backlog, which has room for the 65
        // that the flood test opens.
        EXPECT_EQ(listen(fd, 256), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    std::vector<int> fds_;
};

TEST_F(Udp, ARequestOpensOneConnectionAndARepeatOpensNone) {
    core::Connection* server = start_server();
    ASSERT_NE(server, nullptr);
    uint16_t port = listener();
    // A request is the byte 1, the host, a blank and the port. The literal is split because a hex
    // escape takes in every hex digit that follows, so the 127 would become part of it.
    std::string req = "\x01" "127.0.0.5 " + std::to_string(port);
    request(server, "127.0.0.5", req);
    ASSERT_EQ(outgoing(), 1);
    core::Connection* c = core::global.connections[core::global.connection_count - 1];
    EXPECT_EQ(c->peer_addr, inet_addr("127.0.0.5"));
    EXPECT_EQ(c->peer_port, port);
    EXPECT_EQ(c->conn_class, core::CONN_NEW);
    request(server, "127.0.0.5", req);
    request(server, "127.0.0.6", req) ;  // another sender naming the same host and port
    EXPECT_EQ(outgoing(), 1) << "one per host and port while pending";

    // Once accepted (registered under its address) the peer asks in vain too.
    ASSERT_NE(core::user_new(c, "127.0.0.5", nullptr, 1, core::CONN_REMOTE), nullptr);
    // Now the registered address stops the request: the connection is no longer pending, as the
    // count of 0 below shows, but still counts as outgoing.
    request(server, "127.0.0.5", req);
    EXPECT_EQ(outgoing(), 1);
    EXPECT_EQ(protocol::udp_pending_count(), 0);
}

TEST_F(Udp, IgnoredDatagrams) {
    core::Connection* server = start_server();
    ASSERT_NE(server, nullptr);
    uint16_t port = listener();
    core::global.tcp_port = 7000;
    std::string p = std::to_string(port);
    // The cases for the tag, the sender and the refused hosts name the listener's real port, so a
    // request let through would open a connection and be seen. 70000 is refused because ports end
    // at 65535.
    struct Case {
        const char* what;
        const char* from;
        std::string bytes;
    } cases[] = {
        {"empty", "127.0.0.5", ""},
        {"unknown tag", "127.0.0.5", "\x02" "127.0.0.5 " + p},
        {"tag without text", "127.0.0.5", "\x01"},
        {"no port", "127.0.0.5", "\x01" "127.0.0.5"},
        {"bad port", "127.0.0.5", "\x01" "127.0.0.5 70000"},
        {"port with text", "127.0.0.5", "\x01" "127.0.0.5 80x"},
        {"from the agent's own address", "127.0.0.1", "\x01" "127.0.0.5 " + p},
        {"the agent itself", "127.0.0.5", "\x01" "127.0.0.1 " + std::to_string(core::global.tcp_port)},
        {"a host off loopback", "127.0.0.5", "\x01" "10.1.2.3 " + p},
        {"a host name (no lookup on the simulated device)", "127.0.0.5", "\x01" "localhost " + p},
    };
    for (const Case& c : cases) {
        request(server, c.from, c.bytes);
        EXPECT_EQ(outgoing(), 0) << c.what;
    }
    EXPECT_FALSE(server->dead());
}

TEST_F(Udp, AFloodOpensAtMostSixtyFourPendingConnections) {
    core::Connection* server = start_server();
    ASSERT_NE(server, nullptr);
    uint16_t port = listener();
    int before = core::global.connection_count;
    for (int i = 1; i <= 100; ++i) {
        // Each host is new, so the rule of one per host and port never applies and only the limit
        // can stop a request: of 100, 64 open and 36 are dropped.
        std::string host = "127.0.1." + std::to_string(i);
        request(server, "127.0.0.5", "\x01" + host + " " + std::to_string(port));
    }
    EXPECT_EQ(outgoing(), protocol::UDP_MAX_PENDING);
    EXPECT_EQ(core::global.connection_count - before, protocol::UDP_MAX_PENDING);
    // A connection that goes makes room for one more.
    core::destroy_connection(core::global.connections[core::global.connection_count - 1]);
    core::reap_connections();
    request(server, "127.0.0.5", "\x01" "127.0.2.1 " + std::to_string(port));
    EXPECT_EQ(outgoing(), protocol::UDP_MAX_PENDING);
    EXPECT_EQ(protocol::udp_pending_count(), protocol::UDP_MAX_PENDING);
}

TEST_F(Udp, AnnouncementsGoToTheGatewaysFileAndTheBroadcastTargetOnce) {
    uint16_t gw_port = 0, bc_port = 0;
    int gw = keep(udp_bound("127.0.0.9", &gw_port));
    int bc = keep(udp_bound("0.0.0.0", &bc_port));  // broadcasts reach sockets bound to any
    // The broadcast goes to the agent's own UDP port, while a gateway line brings its own, so the
    // two sockets tell the two targets apart.
    core::global.udp_port = bc_port;
    core::global.tcp_port = 8888;
    core::Server_Ip = inet_addr("192.168.3.7");  // only the text: sockets bind to 127.0.0.1
    {
        // The inner block closes the stream, so the lines are written out before
        // udp_broadcast_init reads them. Of the six only the first adds a target.
        std::ofstream f(root_ + "/gateways");
        f << "127.0.0.9 " << gw_port << "\n"
          << "127.0.0.9 " << gw_port << " again\n"  // the same target once
          << "10.0.0.1 4575\n"                        // off loopback: refused
          << "lonely\n"
          << "127.0.0.9 port\n"
          << std::string(300, 'x') << " 1\n";
    }
    const std::string announcement = "\x01" "192.168.3.7 8888";
    // 1 for the tag byte, 11 for the address, 1 for the blank and 4 for the port.
    ASSERT_EQ(announcement.size(), 17u);
    int timers = core::pending_timer_count();

    protocol::udp_broadcast_init();
    EXPECT_EQ(datagrams(gw), (std::vector<std::string>{announcement}));
    EXPECT_EQ(datagrams(bc), (std::vector<std::string>{announcement}));
    EXPECT_EQ(core::list_count(protocol::BList), 2);
    EXPECT_EQ(core::pending_timer_count(), timers + 1);

    // The manager registers again: one round at once, nothing doubled.
    protocol::udp_broadcast_init();
    // Exactly one datagram per target: targets added again on top of the old ones would show here
    // as two.
    EXPECT_EQ(datagrams(gw), (std::vector<std::string>{announcement}));
    EXPECT_EQ(datagrams(bc), (std::vector<std::string>{announcement}));
    EXPECT_EQ(core::list_count(protocol::BList), 2);
    EXPECT_EQ(core::pending_timer_count(), timers + 1);

    // Tag 90 from the local manager: one more round.
    Peer& m = connect(core::CONN_PROXY, "127.0.0.1");
    m.send(90, "");
    EXPECT_EQ(datagrams(gw).size(), 1u);
    EXPECT_EQ(datagrams(bc).size(), 1u);
}

TEST_F(Udp, TheBroadcastTargetStaysOnLoopback) {
    protocol::udp_broadcast_init();  // no gateways file
    EXPECT_STREQ(protocol::udp_broadcast_address(), "127.255.255.255");
    ASSERT_EQ(core::list_count(protocol::BList), 1);
    EXPECT_EQ(protocol::BList->data->address.sin_addr.s_addr, inet_addr("127.255.255.255"));
    // Drops the loopback target, so the list checked after the next init can only come from the
    // variable.
    protocol::udp_broadcast_release();

    core::set_var("udp_broadcast_addr", "192.168.1.255");
    protocol::udp_broadcast_init();
    EXPECT_EQ(protocol::BList, nullptr) << "refused on the simulated device";
    EXPECT_FALSE(protocol::udp_round_timer_active()) << "no targets, no timer";
}

}  // namespace
}  // namespace prototest
