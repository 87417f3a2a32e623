// The process from the outside: how it ends on signals, its usage text, and the
// simulated device it prepares on first start.
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Termination : public ::testing::TestWithParam<int> {};

// The agent is stopped with connections open, one of them halfway through a
// frame: shutdown closes and frees them (the sanitizer build checks the frees).
TEST_P(Termination, EndsWithStatus0) {
    const int sig = GetParam();
    uint16_t port = free_port();
    Agent agent;
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));
    Client idle, partial;
    ASSERT_TRUE(idle.connect(port));
    ASSERT_TRUE(partial.connect(port));
    ASSERT_TRUE(partial.send(frame_bytes(7, "hello").substr(0, 6)));
    ASSERT_TRUE(agent.wait_idle());  // both accepted, the first bytes read

    ASSERT_TRUE(agent.signal(sig));
    std::optional<int> st = agent.wait_exit(5000);
    ASSERT_TRUE(st) << "still running after signal " << sig;
    EXPECT_EQ(exit_code(*st), 0);
    EXPECT_EQ(agent.count_log(caught_signal(sig)), 1) << agent.log_text();
    EXPECT_TRUE(idle.closed_within(2000));
    EXPECT_TRUE(partial.closed_within(2000));
}

INSTANTIATE_TEST_SUITE_P(Spine, Termination, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// A busy agent spends its time in passes, not in its wait: four connections
// each queue 65536 empty frames (256 KiB, several reads of the reader's 64 KiB
// each), every one of them logged. A termination signal that arrives during a pass must still be
// logged, and the pass completes before the process ends.
// Disabled until the loop logs a signal that arrives during its last pass: the
// handler only records it and the loop logs it after the next wait, which
// never comes once SigCaught is set.
TEST(Signals, TerminationDuringAPassIsLogged) {
    uint16_t port = free_port();
    Agent agent;
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));
    std::string flood;
    constexpr int frames = 65536;
    for (int i = 0; i < frames; ++i) flood += header_bytes(0, 7);
    std::vector<Client> clients(4);
    for (Client& c : clients) ASSERT_TRUE(c.connect(port));
    for (Client& c : clients) ASSERT_TRUE(c.send(flood));
    ASSERT_TRUE(agent.wait_log(invalid_command(7, 0), 3000, 1000));

    ASSERT_TRUE(agent.signal(SIGTERM));
    std::optional<int> st = agent.wait_exit(10000);
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
    EXPECT_LT(agent.count_log(invalid_command(7, 0)), 4 * frames) << "the agent was not busy when signalled";
    EXPECT_EQ(agent.count_log(caught_signal(SIGTERM)), 1);
}

// Each SIGHUP interrupts the wait; five failed waits in a row end the loop. Each
// signal is sent while the agent is blocked in its wait (one that arrives during
// a pass only shows after the next successful wait) and after the previous one
// is logged, so that none is merged with another.
class Hangups : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        ASSERT_TRUE(agent_.start({"-p", std::to_string(port_)}, port_));
    }
    void hangups(int n) {
        for (int i = 0; i < n; ++i) {
            sent_ += 1;
            ASSERT_TRUE(agent_.wait_idle());
            ASSERT_TRUE(agent_.signal(SIGHUP));
            ASSERT_TRUE(agent_.wait_log(caught_signal(SIGHUP), 3000, sent_)) << agent_.log_text();
            sleep_ms(200);
        }
    }
    Agent agent_;
    uint16_t port_ = 0;
    int sent_ = 0;
};

TEST_F(Hangups, FiveInARowEndTheLoop) {
    hangups(4);
    ASSERT_TRUE(agent_.wait_idle());
    ASSERT_TRUE(agent_.signal(SIGHUP));
    std::optional<int> st = agent_.wait_exit(5000);
    ASSERT_TRUE(st) << agent_.log_text();
    EXPECT_EQ(exit_code(*st), 0);
    EXPECT_EQ(agent_.count_log("selectErrors"), 1) << agent_.log_text();
    EXPECT_EQ(agent_.count_log("loop: the wait failed five times in a row: Interrupted system call"), 1)
        << agent_.log_text();
    EXPECT_EQ(agent_.count_log(caught_signal(SIGHUP)), 5);
}

// A successful wait (here: a new connection) starts the count again.
TEST_F(Hangups, FourDoNotAndTheCountRestarts) {
    hangups(4);
    sleep_ms(1000);
    ASSERT_TRUE(agent_.running());
    Client c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.send(header_bytes(0, 7)));
    ASSERT_TRUE(agent_.wait_log(invalid_command(7, 0), 3000));
    sleep_ms(200);
    hangups(4);
    sleep_ms(500);
    EXPECT_TRUE(agent_.running());
    EXPECT_EQ(agent_.count_log("selectErrors"), 0);
    EXPECT_TRUE(c.quiet_for(100)) << "the connection did not survive the signals";
    std::optional<int> st = agent_.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;  // 0 for -h; 2 for a bad command line
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// The usage text ends the process at once: the device root is not even
// prepared. -h succeeds; a bad option or a missing argument is a failure.
TEST_P(Usage, PrintsUsageAndEnds) {
    Agent agent;
    ASSERT_TRUE(agent.spawn(GetParam().args));
    std::optional<int> st = agent.wait_exit(5000);
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), GetParam().status);
    const std::string usage =
        std::string("usage: ") + Agent::binary() + " [ -h ] [ -c DIR ] [ -p PORT ] [ -l IP ] [ -r ROOT ]";
    std::vector<std::string> lines = agent.log_lines();
    int at = line_index(lines, usage);
    ASSERT_NE(at, -1) << agent.log_text();
    if (GetParam().args == std::vector<std::string>{"-h"}) {
        EXPECT_EQ(at, 0) << agent.log_text();
    }
    ASSERT_GE(lines.size(), static_cast<size_t>(at) + 3);
    EXPECT_EQ(lines[at + 1], "  -c DIR\t\t read config files from DIR (default: .)");
    EXPECT_EQ(lines[at + 2], "  -h\t\t print this help message");
    EXPECT_FALSE(exists(agent.root() + "/etc"));
    EXPECT_EQ(agent.count_log("args: listening"), 0);
}

INSTANTIATE_TEST_SUITE_P(Spine, Usage,
                         ::testing::Values(UsageCase{"help", {"-h"}, 0}, UsageCase{"unknown_option", {"-x"}, 2},
                                           UsageCase{"missing_option_argument", {"-p"}, 2},
                                           UsageCase{"help_after_port", {"-p", "1", "-h"}, 0}),
                         [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

// A new root is seeded with what a device has; a second start changes nothing.
TEST(SimulatedDevice, FirstStartSeedsSecondKeeps) {
    uint16_t port = free_port();
    Agent agent;
    agent.settings({"user_initial_password e2e-secret"});
    const std::string root = agent.root();
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));

    struct stat st;
    ASSERT_EQ(stat((root + "/etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(exists(root + "/etc/passwd"));
    EXPECT_TRUE(exists(root + "/sim/commands.log"));
    EXPECT_NE(slurp(root + "/etc/passwd").find("admin:x:0:0:"), std::string::npos);
    EXPECT_EQ(slurp(root + "/etc/shadow").rfind("admin:$6$", 0), 0u);
    EXPECT_NE(agent.stdout_text().find("with password \"e2e-secret\""), std::string::npos) << agent.stdout_text();
    std::optional<int> first = agent.stop();
    ASSERT_TRUE(first);
    EXPECT_EQ(exit_code(*first), 0);

    const std::string passwd = slurp(root + "/etc/passwd") + "guest:x:100:100:Guest:/home/guest:/bin/sh\n";
    {
        std::ofstream out(root + "/etc/passwd", std::ios::trunc);
        out << passwd;
    }
    const std::string shadow = slurp(root + "/etc/shadow");
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));
    EXPECT_EQ(slurp(root + "/etc/passwd"), passwd);
    EXPECT_EQ(slurp(root + "/etc/shadow"), shadow);
    EXPECT_EQ(agent.stdout_text().find("seeded"), std::string::npos) << agent.stdout_text();
}

}  // namespace
}  // namespace e2e
