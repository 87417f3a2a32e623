// The agent's command line: help (on standard error, as always) and the
// version (on standard output) succeed; a bad option, a missing argument or
// a stray word is a failure (status 2) after the usage; a port it cannot
// listen on is reported with the system's reason.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_has;  // "" when stdout must be empty
    std::string err_has;  // "" when stderr must be empty
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, StatusAndOutput) {
    const CommandLineCase& c = GetParam();
    Agent agent;
    ASSERT_TRUE(agent.spawn(c.args));
    std::optional<int> st = agent.wait_exit(10000);
    ASSERT_TRUE(st) << agent.log_text();
    EXPECT_EQ(exit_code(*st), c.status);
    std::string out = agent.stdout_text(), err = agent.log_text();
    if (c.out_has.empty())
        EXPECT_EQ(out, "");
    else
        EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    if (c.err_has.empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Spine, CommandLine,
    ::testing::Values(
        CommandLineCase{"help", {"-h"}, 0, "", "usage: "},
        CommandLineCase{"long_help", {"--help"}, 0, "", "  --version"},
        CommandLineCase{"version", {"--version"}, 0, "ovekagent " OVEK_PROJECT_VERSION, ""},
        CommandLineCase{"unknown_option", {"-x"}, 2, "", "usage: "},
        CommandLineCase{"unknown_long_option", {"--verbose"}, 2, "", "usage: "},
        CommandLineCase{"missing_argument", {"-p"}, 2, "", "usage: "},
        CommandLineCase{"stray_word", {"start"}, 2, "", "unexpected argument start\n"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& i) { return std::string(i.param.name); });

// With logging off the failure still reaches stderr; with it on, the log
// keeps its line and the reason follows it.
TEST(CommandLine, TakenPortIsReportedWithTheReason) {
    uint16_t port = free_port();
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    const std::string reason = "cannot listen on 0.0.0.0 port " + std::to_string(port) + ": Address already in use";
    for (const char* target : {"none", "stderr"}) {
        SCOPED_TRACE(target);
        Agent agent;
        agent.settings({std::string("log_target ") + target});
        ASSERT_TRUE(agent.spawn({"-p", std::to_string(port)}));
        std::optional<int> st = agent.wait_exit(10000);
        ASSERT_TRUE(st);
        EXPECT_EQ(exit_code(*st), 1);
        std::vector<std::string> lines = agent.log_lines();
        if (std::string(target) == "none") {
            EXPECT_EQ(agent.log_text(), "ovekagent: " + reason + "\n");
        } else {
            int failed = line_index(lines, fail_line(port));
            ASSERT_NE(failed, -1) << agent.log_text();
            ASSERT_LT(failed + 1, static_cast<int>(lines.size()));
            EXPECT_EQ(lines[static_cast<size_t>(failed) + 1], "args: " + reason);
        }
    }
    close(holder);
}

}  // namespace
}  // namespace e2e
