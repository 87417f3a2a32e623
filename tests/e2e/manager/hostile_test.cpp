// Hostile input against the real agent: unidentified connections from one
// address, descriptors run out, peers that never read, transfer sessions,
// a crash in a receive, and local parties of other users. Through each, a new manager still logs in; how long it took is
// printed (a figure, not a check of speed).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "manager/address.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"

namespace {

using namespace manager;
using namespace std::chrono_literals;

class Hostile : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& settings = {}) {
        if (!settings.empty()) agent_.settings(settings);
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
    }
    Options options() const {
        Options o;
        o.port = port_;
        o.source = ipv4_text(random_loopback_source());
        o.reply_timeout = 10000ms;
        o.connect_timeout = 10000ms;
        return o;
    }
    // A fresh manager's key agreement and login; the milliseconds it took, or -1.
    long login_ms() {
        auto t0 = std::chrono::steady_clock::now();
        Result<Session> s = Session::open(options());
        if (!s.ok()) {
            ADD_FAILURE() << s.error().text << "\n" << agent_.log_text();
            return -1;
        }
        Result<LoginResult> r = s->login("admin", "ovek");
        if (!r.ok()) {
            ADD_FAILURE() << r.error().text;
            return -1;
        }
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    // Seconds of processor time the agent has used.
    double cpu_seconds() {
        std::ifstream in("/proc/" + std::to_string(agent_.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream f(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && f >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    long rss_kb() {
        std::ifstream in("/proc/" + std::to_string(agent_.pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    e2e::Agent agent_;
    uint16_t port_ = 0;
};

TEST_F(Hostile, UnidentifiedConnectionsFromOneAddressLeaveRoomForOthers) {
    start({"login_timeout 600"});
    const int baseline = agent_.settled_descriptors();
    std::vector<e2e::Client> flood(300);
    for (auto& c : flood) ASSERT_TRUE(c.connect(port_, "127.0.0.9"));
    // The refused ones are closed at once; look until all are seen (or 5 s).
    std::vector<bool> seen(flood.size(), false);
    int closed = 0;
    for (int64_t until = e2e::now_ms() + 5000; closed < 300 - 64 && e2e::now_ms() < until;)
        for (size_t k = 0; k < flood.size(); ++k)
            if (!seen[k] && flood[k].closed_within(1)) {
                seen[k] = true;
                ++closed;
            }
    EXPECT_GE(closed, 300 - 64) << "connections past the limit are closed at once";
    EXPECT_LE(agent_.settled_descriptors(), baseline + 64 + 2);
    EXPECT_GE(agent_.count_log("accept: refused 127.0.0.9"), 300 - 64);
    long ms = login_ms();
    EXPECT_GE(ms, 0);
    std::printf("login during a one-address flood of 300: %ld ms\n", ms);
}

TEST_F(Hostile, OutOfDescriptorsTheAgentWaitsInsteadOfSpinningAndRecovers) {
    start({"login_timeout 600"});
    const int baseline = agent_.settled_descriptors();
    rlimit low{static_cast<rlim_t>(baseline + 24), static_cast<rlim_t>(baseline + 24)};
    ASSERT_EQ(prlimit(agent_.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    // From many addresses, so that the per-address limit is not what stops them.
    std::vector<e2e::Client> flood(60);
    for (size_t k = 0; k < flood.size(); ++k) {
        std::string source = "127.0.1." + std::to_string(k + 1);
        flood[k].connect(port_, source.c_str(), 500);  // the backlog takes what the agent does not
    }
    ASSERT_TRUE(agent_.wait_log("out of descriptors", 5000)) << agent_.log_text();
    double before = cpu_seconds();
    e2e::sleep_ms(1500);
    double used = cpu_seconds() - before;
    EXPECT_LT(used, 0.5) << "the agent spins while it cannot accept";
    for (auto& c : flood) c.close();
    long ms = login_ms();
    EXPECT_GE(ms, 0);
    std::printf("login after descriptors ran out and were freed: %ld ms (agent cpu while waiting %.2f s)\n", ms,
                used);
}

TEST_F(Hostile, PeerThatNeverReadsIsClosedAtItsQueueLimit) {
    start({"max_output_queue 65536"});
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    const long rss_before = rss_kb();
    // Many listings requested, none read: the replies pile up at the agent.
    Status sent;
    for (int k = 0; k < 20000 && sent.ok(); ++k) sent = s->queue(300, "/etc");
    if (sent.ok()) sent = s->flush();
    ASSERT_TRUE(agent_.wait_log("output queue of fd", 10000)) << agent_.log_text();
    long ms = login_ms();
    EXPECT_GE(ms, 0);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory resident
    EXPECT_LT(rss_kb() - rss_before, 32 * 1024) << "the agent kept what its peer never read";
#else
    (void)rss_before;
#endif
    std::printf("login while a peer never read its replies: %ld ms\n", ms);
}

TEST_F(Hostile, TransferSessionsPerConnectionAreBounded) {
    start();
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    for (int k = 1; k <= 40; ++k)
        ASSERT_TRUE(s->queue(334, std::to_string(k) + " 100 \"/tmp/up" + std::to_string(k) + "\"").ok());
    ASSERT_TRUE(s->flush().ok());
    Replies r = s->collect(Collect{std::nullopt, 1000ms, 10000ms});
    int accepted = 0, refused = 0;
    for (const Message& m : r.messages) {
        accepted += m.tag == 335;
        refused += m.tag == 330 && m.payload.find("too many open transfers") != std::string::npos;
    }
    EXPECT_EQ(accepted, 16);
    EXPECT_EQ(refused, 24);
    EXPECT_GE(agent_.count_log("qrftp: refused a transfer"), 24);
}

// A receive cut by a crash leaves a hidden temporary file; the next start removes it.
TEST_F(Hostile, StartAfterACrashRemovesWhatAnInterruptedReceiveLeft) {
    start({"login_timeout 60"});
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    ASSERT_TRUE(s->send(334, "7 5000 \"/home/admin/up.bin\"").ok());
    Result<Message> accepted = s->receive(5000ms);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->tag, 335);
    ASSERT_TRUE(s->send(339, "7 " + std::string(1000, 'x')).ok());
    const std::string folder = agent_.root() + "/home/admin";
    auto hidden = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(folder)) n += e.path().filename().string()[0] == '.';
        return n;
    };
    for (int k = 0; k < 100 && hidden() == 0; ++k) e2e::sleep_ms(20);
    ASSERT_EQ(hidden(), 1);
    ASSERT_TRUE(agent_.signal(SIGKILL));
    ASSERT_TRUE(agent_.wait_exit(5000).has_value());
    s->close();
    start();
    // The listeners open before the modules start: wait for the removal itself.
    EXPECT_TRUE(agent_.wait_log("left by an interrupted receive", 5000)) << agent_.log_text();
    EXPECT_EQ(hidden(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/up.bin"));
}

// Only root, the agent's own user and users the settings list may be a local party.
TEST_F(Hostile, LocalPartyOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        e2e::Agent agent;
        if (listed) agent.settings({"local_party_users nobody"});
        uint16_t port = agent.start_on_free_port();
        ASSERT_NE(port, 0);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipefd[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            e2e::Client c;
            if (!c.connect(port)) _exit(3);
            c.send(e2e::frame_bytes(201, "MNGR"));
            e2e::Frame f;
            std::string got = c.read_frame(f, 5000) == e2e::Client::Read::frame
                                  ? std::to_string(f.tag) + " " + f.payload.substr(0, 13)
                                  : "none";
            ssize_t n = write(pipefd[1], got.data(), got.size());
            _exit(n > 0 ? 0 : 4);
        }
        close(pipefd[1]);
        int status = 0;
        waitpid(child, &status, 0);
        char buf[64] = {};
        ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
        close(pipefd[0]);
        ASSERT_EQ(e2e::exit_code(status), 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf), listed ? "202 MNGR" : "100 invalid agent");
        if (!listed) {
            EXPECT_EQ(agent.count_log("local party on port"), 1) << agent.log_text();
        }
    }
}

// Auto-launch lines wait for their own connection's 575: another manager's
// 575 does not write them, they go with their connection, and a peer that
// sends more than it may keep is closed with nothing written.
TEST_F(Hostile, PendingAutoLaunchLinesAreTheSendersOwnAndBounded) {
    start({"max_pending_launch_rows 16"});
    const std::string boot = agent_.root() + "/etc/ovekagent.boot";
    Result<Session> a = Session::open(options());
    Result<Session> b = Session::open(options());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->login("admin", "ovek").ok());
    ASSERT_TRUE(b->login("admin", "ovek").ok());
    const std::string before = e2e::read_file(boot);
    ASSERT_TRUE(a->send(574, "1 \"/bin/intruded\" #").ok());
    Replies r = b->command(575, "", Collect{575, 1000ms, 5000ms});
    ASSERT_EQ(r.end, Replies::End::closing_tag);
    EXPECT_EQ(e2e::read_file(boot), before) << "another connection's 575 wrote its lines";
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(a->queue(574, "2 \"/bin/x\" #").ok());
    ASSERT_TRUE(a->flush().ok());
    ASSERT_TRUE(agent_.wait_log("auto-launch lines from", 5000)) << agent_.log_text();
    r = b->command(575, "", Collect{575, 1000ms, 5000ms});
    ASSERT_EQ(r.end, Replies::End::closing_tag);
    EXPECT_EQ(e2e::read_file(boot), before);
    // Past the bound the sender's own edit is refused whole: its 575 writes nothing.
    r = a->command(575, "", Collect{575, 1000ms, 5000ms});
    ASSERT_EQ(r.end, Replies::End::closing_tag);
    EXPECT_EQ(e2e::read_file(boot), before);
}

}  // namespace
