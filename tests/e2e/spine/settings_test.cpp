// The settings file: every bad line is logged and skipped, and the agent starts
// with what was valid.
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

TEST(SettingsFile, BadLinesAreLoggedAndSkipped) {
    std::vector<uint16_t> p = free_ports(2);
    ASSERT_EQ(p.size(), 2u);
    Agent agent;
    // Line 1 of the file is the fixture's "log_target stderr".
    agent.settings({
        "login_timeout 60s",                                 // 2
        "login_timeout 1s",                                  // 3: must not be read as 1
        "server_name",                                       // 4
        "Login_Timeout 1",                                   // 5: names are case-sensitive
        "   server_ports   " + std::to_string(p[0]) + "  ",  // 6: blanks around are no part of it
        "# server_ports " + std::to_string(p[1]),            // 7
        "",                                                  // 8
        "   \t",                                             // 9
    });
    ASSERT_TRUE(agent.start({}, p[0]));
    const std::string path = agent.settings_path();
    const std::vector<std::string> expected = {
        "set_var: invalid integer value: 60s",
        "config: error in " + path + ", line 2",
        "set_var: invalid integer value: 1s",
        "config: error in " + path + ", line 3",
        "config: error in " + path + ":4: missing value",
        "set_var: unknown variable Login_Timeout",
        "config: error in " + path + ", line 5",
    };
    std::vector<std::string> lines = agent.log_lines();
    std::vector<std::string> errors;
    for (const std::string& l : lines)
        if (l.rfind("set_var:", 0) == 0 || l.rfind("config: error", 0) == 0) errors.push_back(l);
    EXPECT_EQ(errors, expected);

    EXPECT_EQ(agent.count_log("args: listening on 1 sockets"), 1) << agent.log_text();
    Client commented_out;
    EXPECT_FALSE(commented_out.connect(p[1]));

    // The login timeout is still the default 60 seconds: none of the lines that
    // named it took effect.
    Client c;
    ASSERT_TRUE(c.connect(p[0]));
    EXPECT_TRUE(stays_open_while_busy(c, 4000));
}

TEST(SettingsFile, LastLineWinsAndListsAreReplaced) {
    std::vector<uint16_t> p = free_ports(3);
    ASSERT_EQ(p.size(), 3u);
    Agent agent;
    agent.settings({
        "server_ports " + std::to_string(p[1]) + " " + std::to_string(p[2]),
        "login_timeout 30",
        "server_ports " + std::to_string(p[0]),
        "login_timeout 1",
    });
    ASSERT_TRUE(agent.start({}, p[0]));
    EXPECT_EQ(agent.count_log("args: listening on 1 sockets"), 1) << agent.log_text();
    for (int i : {1, 2}) {
        Client c;
        EXPECT_FALSE(c.connect(p[i])) << "port " << p[i] << " of the replaced list";
    }
    Client c;
    ASSERT_TRUE(c.connect(p[0]));
    EXPECT_FALSE(stays_open_while_busy(c, 6000)) << "login_timeout 1 did not take effect";
    Frame f;
    ASSERT_EQ(c.read_frame(f, 0), Client::Read::frame);
    EXPECT_EQ(f.tag, 100);
    EXPECT_EQ(f.payload, "Idle timeout 1");
}

}  // namespace
}  // namespace e2e
