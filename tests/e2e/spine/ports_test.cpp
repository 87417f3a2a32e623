// Which TCP ports the agent opens, in which order, and how it fails when it cannot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

// "{A}", "{B}", "{C}" stand for the test's free ports.
std::string with_ports(std::string s, const std::vector<uint16_t>& p) {
    const char* keys[] = {"{A}", "{B}", "{C}"};
    for (size_t i = 0; i < 3 && i < p.size(); ++i)
        for (size_t at; (at = s.find(keys[i])) != std::string::npos;) s.replace(at, 3, std::to_string(p[i]));
    return s;
}
std::vector<std::string> with_ports(const std::vector<std::string>& v, const std::vector<uint16_t>& p) {
    std::vector<std::string> out;
    for (const std::string& s : v) out.push_back(with_ports(s, p));
    return out;
}

struct PortOrderCase {
    const char* name;
    std::vector<std::string> settings;
    std::vector<std::string> args;
    friend void PrintTo(const PortOrderCase& c, std::ostream* os) { *os << c.name; }
};

class PortOrder : public ::testing::TestWithParam<PortOrderCase> {};

// Both lists hold their ports in the reverse of the written order, so B (written
// last) is opened first and A last; -p replaces the setting entirely.
TEST_P(PortOrder, OpensLastWrittenFirstAndServesBoth) {
    const PortOrderCase& tc = GetParam();
    std::vector<uint16_t> p = free_ports(3);
    ASSERT_EQ(p.size(), 3u);
    Agent agent;
    agent.settings(with_ports(tc.settings, p));
    ASSERT_TRUE(agent.start(with_ports(tc.args, p), p[0]));

    std::vector<std::string> lines = agent.log_lines();
    EXPECT_NE(line_index(lines, "args: listening on 2 sockets"), -1);
    int first = line_index(lines, listening_line(p[1]));
    int second = line_index(lines, listening_line(p[0]));
    ASSERT_NE(first, -1) << agent.log_text();
    ASSERT_NE(second, -1) << agent.log_text();
    EXPECT_LT(first, second) << "port " << p[1] << " must be opened before " << p[0];
    EXPECT_EQ(line_index(lines, listening_line(p[2])), -1);

    for (int i : {0, 1}) {
        Client c;
        EXPECT_TRUE(c.connect(p[i])) << "port " << p[i];
    }
    Client unused;
    EXPECT_FALSE(unused.connect(p[2])) << "port " << p[2] << " was never asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Spine, PortOrder,
    ::testing::Values(PortOrderCase{"command_line", {}, {"-p", "{A}", "-p", "{B}"}},
                      PortOrderCase{"setting", {"server_ports {A} {B}"}, {}},
                      PortOrderCase{"command_line_over_setting", {"server_ports {C}"}, {"-p", "{A}", "-p", "{B}"}}),
    [](const ::testing::TestParamInfo<PortOrderCase>& i) { return std::string(i.param.name); });

// The default port may be in use on this machine: then the agent must have tried
// that port and failed; otherwise it serves it.
TEST(Ports, DefaultIs7000) {
    Agent agent;
    ASSERT_TRUE(agent.spawn({}));
    ASSERT_TRUE(agent.wait_log("port 7000", 10000)) << agent.log_text();
    if (agent.count_log(fail_line(7000)) > 0) {
        std::optional<int> st = agent.wait_exit(5000);
        ASSERT_TRUE(st);
        EXPECT_EQ(exit_code(*st), 1);
        GTEST_SKIP() << "port 7000 is in use here; the agent tried it and exited with status 1";
    }
    EXPECT_EQ(agent.count_log(listening_line(7000)), 1) << agent.log_text();
    EXPECT_EQ(agent.count_log("args: listening on 1 sockets"), 1);
    ASSERT_TRUE(agent.wait_listening(7000));
    std::optional<int> st = agent.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0);
}

// A listening socket that holds the port, on loopback only.
int hold_port(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A is opened first and B fails: the process ends before its loop, so A, which it
// had already opened, is not left serving.
TEST(Ports, TakenPortEndsWithStatus1AndServesNothing) {
    std::vector<uint16_t> p = free_ports(2);
    ASSERT_EQ(p.size(), 2u);
    int holder = hold_port(p[1]);
    ASSERT_GE(holder, 0);
    Agent agent;
    ASSERT_TRUE(agent.spawn({"-p", std::to_string(p[1]), "-p", std::to_string(p[0])}));
    std::optional<int> st = agent.wait_exit(10000);
    close(holder);
    ASSERT_TRUE(st) << "the agent kept running; stderr:\n" << agent.log_text();
    EXPECT_EQ(exit_code(*st), 1);
    std::vector<std::string> lines = agent.log_lines();
    int opened = line_index(lines, listening_line(p[0]));
    int failed = line_index(lines, fail_line(p[1]));
    ASSERT_NE(opened, -1) << agent.log_text();
    ASSERT_NE(failed, -1) << agent.log_text();
    EXPECT_LT(opened, failed);
    Client c;
    EXPECT_FALSE(c.connect(p[0])) << "port " << p[0] << " still accepts connections after the agent exited";
}

TEST(Ports, UnclosedQuoteLeavesNoPort) {
    uint16_t port = free_port();
    Agent agent;
    agent.settings({"server_ports \"" + std::to_string(port) + " 7000"});
    ASSERT_TRUE(agent.spawn({}));
    std::optional<int> st = agent.wait_exit(10000);
    ASSERT_TRUE(st) << agent.log_text();
    EXPECT_EQ(exit_code(*st), 1);
    EXPECT_EQ(agent.count_log("args: no server ports defined"), 1) << agent.log_text();
    EXPECT_EQ(agent.count_log("args: listening on 0.0.0.0"), 0);
}

}  // namespace
}  // namespace e2e
