// Ten thousand connections at once, far beyond the 1024 descriptors of select():
// every one is accepted, watched, timed out, written to and closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

constexpr int Count = 10000;
constexpr int InFlight = 128;  // connects not yet completed, about the agent's listen backlog

enum class State { connecting, open, closed, failed };

struct Peer {
    int fd = -1;
    State state = State::connecting;
    std::string received;
};

int ephemeral_ports() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    in >> lo >> hi;
    return hi - lo + 1;
}

int start_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ManyConnections, TenThousandAcceptedAndTimedOut) {
    const uint64_t limit = raise_nofile_limit();
    if (limit < Count + 100)
        GTEST_SKIP() << "the descriptor limit is " << limit << "; this test needs " << Count + 100
                     << " (raise the hard limit of RLIMIT_NOFILE)";
    if (ephemeral_ports() < Count + 1000)
        GTEST_SKIP() << "only " << ephemeral_ports() << " ephemeral ports for " << Count << " connections";

    uint16_t port = free_port();
    Agent agent;
    // All from one address: the per-source limit is lifted for this load.
    // The sanitizers' agent accepts ten thousand more slowly: a longer timeout
    // keeps the first notices behind the last accept there too.
#ifdef __SANITIZE_ADDRESS__
    const int timeout = 6;
#else
    const int timeout = 2;
#endif
    agent.settings({"login_timeout " + std::to_string(timeout),
                    "max_unidentified_per_source " + std::to_string(Count + 100)});
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));
    sleep_ms(100);  // the readiness probe is reaped
    const int baseline = agent.open_descriptors();
    ASSERT_GT(baseline, 0);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    std::vector<Peer> peers(Count);
    const std::string expected = frame_bytes(100, "Idle timeout " + std::to_string(timeout));
    const std::string hello = header_bytes(0, 7);
    int started = 0, in_flight = 0, open = 0, done = 0;
    bool any_reply_before_all_open = false;
    int peak = 0;  // connections the agent held at once, as far as seen
    int64_t t0 = now_ms(), t_open = 0, last_sample = 0;
    const int64_t deadline = t0 + 60000;

    std::vector<epoll_event> events(1024);
    while (done < Count && now_ms() < deadline) {
        while (started < Count && in_flight < InFlight) {
            Peer& p = peers[static_cast<size_t>(started)];
            p.fd = start_connect(port);
            ASSERT_GE(p.fd, 0) << "connect " << started << ": " << std::strerror(errno);
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(started);
            ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev), 0);
            ++started;
            ++in_flight;
        }
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        for (int i = 0; i < n; ++i) {
            Peer& p = peers[events[i].data.u32];
            if (p.state == State::connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                --in_flight;
                if (err) {
                    p.state = State::failed;
                    p.received = std::strerror(err);
                    epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                    ++done;
                    continue;
                }
                // Under a burst the kernel may answer with SYN cookies and then drop
                // the handshake's last ACK while the accept queue is full: the client
                // counts as connected, the agent never hears of it. A first frame is
                // retransmitted until the agent's kernel takes it, which completes
                // the connection. Unknown and empty, it leaves the connection unidentified.
                if (write(p.fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
                    p.state = State::failed;
                    p.received = "first frame not written";
                    epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                    ++done;
                    continue;
                }
                p.state = State::open;
                ++open;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = events[i].data.u32;
                epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
                if (open == Count) t_open = now_ms();
                continue;
            }
            if (p.state != State::open) continue;
            char buf[256];
            ssize_t r = read(p.fd, buf, sizeof buf);
            if (r > 0) {
                p.received.append(buf, static_cast<size_t>(r));
                if (open < Count) any_reply_before_all_open = true;
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            p.state = State::closed;  // end of stream, or reset; the descriptor stays open until the end
            epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
            ++done;
        }
        // Until the first is closed the agent's count only grows: see how far.
        if (done == 0 && peak < Count && now_ms() - last_sample >= 50) {
            int held = agent.open_descriptors() - baseline;
            if (held > peak) peak = held;
            last_sample = now_ms();
        }
    }
    const int64_t t_end = now_ms();
    close(ep);

    int ok = 0;
    std::string first_bad;
    for (int i = 0; i < Count; ++i) {
        Peer& p = peers[static_cast<size_t>(i)];
        if (p.state == State::closed && p.received == expected)
            ++ok;
        else if (first_bad.empty())
            first_bad = "connection " + std::to_string(i) + ": state " + std::to_string(static_cast<int>(p.state)) +
                        ", received " + std::to_string(p.received.size()) + " bytes";
        if (p.fd >= 0) close(p.fd);
    }
    std::cout << Count << " connections: all open after " << (t_open ? t_open - t0 : -1) << " ms, all answered after "
              << t_end - t0 << " ms; the agent held " << peak << " at once\n";
    ::testing::Test::RecordProperty("open_ms", static_cast<int>(t_open ? t_open - t0 : -1));
    ::testing::Test::RecordProperty("total_ms", static_cast<int>(t_end - t0));
    ::testing::Test::RecordProperty("held_at_once", peak);
    EXPECT_EQ(ok, Count) << first_bad;
    // Held at once can only be seen when every connect completed before the first
    // notice; on a machine too slow for that the figure is only reported.
    if (!any_reply_before_all_open && t_open)
        EXPECT_GE(peak, Count);
    else
        std::cout << "the first notices came before the last connect completed; not checked at once\n";

    EXPECT_EQ(agent.count_log(invalid_command(7, 0)), Count);

    // The agent is still serving afterwards.
    Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(header_bytes(0, 8)));
    EXPECT_TRUE(agent.wait_log(invalid_command(8, 0), 5000));
    std::optional<int> st = agent.stop(20000);
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
}

}  // namespace
}  // namespace e2e
