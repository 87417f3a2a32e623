// ovekctl never writes a device's control characters to the terminal: a
// simulated device whose host name, file names, boot programs and notices
// hold escape sequences, CR and BEL, and what ovekctl prints of them (tables,
// lists, notices) holds none of those bytes; --json stays valid JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

// Clears the screen, turns red, rings, and returns to the line's start.
const std::string Hostile = "\x1b[2J\x1b[31mowned\x07\rx";
const std::string Shown = "\\x1b[2J\\x1b[31mowned\\x07\\rx";

class TerminalSafety : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
    }
    ToolResult ovekctl(std::vector<std::string> args) {
        std::vector<std::string> full = {"-p", std::to_string(port_), "-t", "5", "-u", "admin"};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(OVEKCTL_BINARY, full, {{"OVEK_PASSWORD", std::string("ovek")}}, "");
    }
    std::string dev(const std::string& p) { return agent_.root() + p; }

    e2e::Agent agent_;
    uint16_t port_ = 0;
};

// The line of text holding what, for failure messages.
std::string around(const std::string& text, const std::string& what) {
    size_t at = text.find(what);
    if (at == std::string::npos) return text.substr(0, 300);
    size_t from = text.rfind('\n', at), to = text.find('\n', at);
    return text.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - from);
}

void expect_terminal_safe(const ToolResult& r, const std::string& what) {
    for (const std::string* text : {&r.out, &r.err})
        for (unsigned char c : *text)
            if ((c < 0x20 && c != '\n') || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
                ADD_FAILURE() << what << " printed byte " << static_cast<int>(c) << ":\n" << *text;
                return;
            }
}

TEST_F(TerminalSafety, DeviceTextsAreEscaped) {
    // The host name the store keeps, as hostname reads it back.
    std::string conf;
    size_t at = std::string::npos;
    for (int k = 0; k < 100 && at == std::string::npos; ++k, usleep(50 * 1000)) {
        conf = e2e::read_file(dev("/etc/ovekagent.conf"));
        at = conf.find("\nhostname ");
    }
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at + 1, conf.find('\n', at + 1) - at - 1, "hostname = " + Hostile);
    std::ofstream(dev("/etc/ovekagent.conf")) << conf;
    std::ofstream(dev("/home/" + Hostile)) << "x";
    // A boot program whose command line is hostile (C1 CSI too).
    std::ofstream(dev("/etc/ovekagent.boot")) << "#!/bin/sh\n/bin/echo " << Hostile << "\x9b" "31m\n";
    const struct {
        std::vector<std::string> args;
        std::string shows;  // in its output, escaped
    } cases[] = {
        {{"hostname"}, Shown},
        {{"ls", "/home"}, Shown},
        {{"autolaunch", "list"}, "/bin/echo " + Shown + "\\x9b31m"},
        // The device's notice quotes the path it refuses.
        {{"rmdir", "/home/" + Hostile}, Shown},
        {{"ls", "/nonexistent" + Hostile}, Shown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolResult r = ovekctl(c.args);
        expect_terminal_safe(r, c.args[0]);
        EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << around(r.out + r.err, "owned");
    }

    // JSON escapes them as JSON does.
    ToolResult json = ovekctl({"ls", "--json", "/home"});
    ASSERT_EQ(json.status, 0) << json.err;
    expect_terminal_safe(json, "ls --json");
    EXPECT_NE(json.out.find("\\u001b[2J\\u001b[31mowned\\u0007\\rx"), std::string::npos) << json.out;
}

}  // namespace
