// ovekctl's conventions against the real agent: options anywhere and "--",
// the client configuration file and the environment with their precedence,
// --json documents, the help pages of every command, and the shell
// completion of commands and device paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

// OVEKCTL_BINARY must expand to a string: it is the program path handed to run_tool, and
// BashCompletion also places it as the first word of the command line it completes.
const char* const Ovekctl = OVEKCTL_BINARY;
const char* const Completion = OVEKCTL_COMPLETION;

using Env = std::map<std::string, std::optional<std::string>>;

// Each test gets a fresh fixture from gtest, so a setting changed on the agent or a config file
// written by one test does not reach the next. The run helper points the tool at the directory
// made here.
class OvekctlConventions : public ::testing::Test {
protected:
    // An ASSERT that fails here keeps the test body from running, so the tests can rely on port_
    // and xdg_. The two mkdir calls go from outer to inner because mkdir creates one level only.
    // The config file itself is not created, so a test that never calls config() runs without one.
    void SetUp() override {
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
        xdg_ = agent_.dir() + "/xdg";
        ASSERT_EQ(mkdir(xdg_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((xdg_ + "/ovekctl").c_str(), 0700), 0);
    }
    // Opening truncates, so each call replaces the whole file. The stream is a temporary that is
    // closed at the end of the statement, which puts the text on disk before the next run of the
    // tool.
    void config(const std::string& text) { std::ofstream(xdg_ + "/ovekctl/config") << text; }
    // env is a copy, and the two entries are written last, so they win over the same keys in a
    // test's own map. Without XDG_CONFIG_HOME the tool could read the configuration of whoever
    // runs the tests.
    ToolResult run(const std::vector<std::string>& args, Env env = {}) {
        env["OVEK_PASSWORD"] = "ovek";
        env["XDG_CONFIG_HOME"] = xdg_;
        return run_tool(Ovekctl, args, env, "");
    }
    std::string port() const { return std::to_string(port_); }
    e2e::Agent agent_;
    // Stays 0 until SetUp has run; SetUp also takes 0 as the sign that the agent did not start.
    uint16_t port_ = 0;
    std::string xdg_;
};

TEST_F(OvekctlConventions, OptionsAnywhereAndDashDashEndsThem) {
    const std::string listing = "0 eth0\n1 eth1\n";
    // One request in four spellings: options after the words, options between them, long options
    // with "=" or a separate value, and short options with the value joined on, as in -uadmin.
    // Each must print the same list.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"net", "list", "-u", "admin", "-p", port()},
             {"-p", port(), "net", "-u", "admin", "list"},
             {"--user=admin", "--port", port(), "net", "list"},
             {"-uadmin", "-p" + port(), "net", "list", "--timeout", "5"}}) {
        ToolResult r = run(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, listing) << args[0];
    }
    // After the command, a word that is no option of ovekctl is the command's
    // own; before it, it is refused.
    ToolResult own = run({"-u", "admin", "-p", port(), "send", "504", "-5"});
    // Success shows that -5 was handed to send as a word and was not looked up as an option. The
    // next run moves the same -5 before the command and must fail.
    EXPECT_EQ(own.status, 0) << own.err;
    ToolResult option = run({"-5", "-u", "admin", "-p", port(), "send", "504"});
    EXPECT_EQ(option.status, 1);
    EXPECT_EQ(option.err, "ovekctl: option -5 is unknown (see ovekctl --help)\n");
    // Here -q 300 stands before the command and is read by ovekctl, while "--" makes 504 and -5
    // plain words. The empty stderr checked below shows that no complaint was made about -5.
    ToolResult word = run({"-u", "admin", "-p", port(), "-q", "300", "send", "--", "504", "-5"});
    EXPECT_EQ(word.status, 0) << word.err;
    EXPECT_EQ(word.err, "");

    struct Bad {
        std::vector<std::string> args;
        std::string err;
    };
    // The agent's port is in none of these argument lists, so each message has to come from
    // reading the command line. Together they cover a missing value, a value too many, an unknown
    // name, an option that does not fit the command, and a port out of range.
    for (const Bad& b : std::vector<Bad>{
             {{"login", "-u"}, "ovekctl: option -u needs an argument (see ovekctl --help)\n"},
             {{"--json=yes", "ls"}, "ovekctl: option --json takes no value (see ovekctl --help)\n"},
             {{"--colour", "ls"}, "ovekctl: unknown option --colour (see ovekctl --help)\n"},
             {{"-u", "admin", "--json", "login"},
              "ovekctl: --json: login lists or shows nothing, so it has no JSON output\n"},
             {{"-p", "0", "-u", "admin", "login"}, "ovekctl: bad port 0\n"}}) {
        ToolResult r = run(b.args);
        EXPECT_EQ(r.status, 1) << b.err;
        EXPECT_EQ(r.err, b.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(OvekctlConventions, ConfigurationFileAndEnvironment) {
    uint16_t closed = e2e::free_port();
    config("# defaults\nuser admin\nport " + std::to_string(closed) + "\n\n[sim]\nhost 127.0.0.1\nport " + port() +
           "\n\n[elsewhere]\nport " + std::to_string(closed) + "\n");
    const std::string refused = "ovekctl: connection refused by 127.0.0.1:" + std::to_string(closed) + "\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::string err;  // "" for success
    };
    const Case cases[] = {
        {"the device's port and the defaults' user", {"-d", "sim", "net", "list"}, {}, ""},
        {"OVEK_DEVICE chooses the device", {"net", "list"}, {{"OVEK_DEVICE", "sim"}}, ""},
        {"the defaults alone", {"net", "list"}, {}, refused},
        {"the command line over the device", {"-d", "sim", "-p", std::to_string(closed), "net", "list"}, {}, refused},
        {"the environment over the device", {"-d", "sim", "net", "list"}, {{"OVEK_PORT", std::to_string(closed)}},
         refused},
        {"the command line over the environment", {"-p", port(), "net", "list"},
         {{"OVEK_PORT", std::to_string(closed)}}, ""},
        {"OVEK_HOST and OVEK_USER", {"-p", port(), "net", "list"},
         {{"OVEK_HOST", "127.0.0.1"}, {"OVEK_USER", "admin"}}, ""},
        {"an unknown device", {"-d", "nope", "net", "list"}, {}, "ovekctl: no device nope in " + xdg_ + "/ovekctl/config\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = run(c.args, c.env);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        if (c.err.empty()) {
            EXPECT_EQ(r.out, "0 eth0\n1 eth1\n");
        }
    }

    // The user may come from nowhere at all: then it is asked for.
    config("");
    ToolResult no_user = run({"-p", port(), "net", "list"});
    EXPECT_EQ(no_user.status, 1);
    EXPECT_EQ(no_user.err, "ovekctl: no user given: -u USER, OVEK_USER or user in " + xdg_ + "/ovekctl/config\n");

    struct BadFile {
        std::string text, err;
    };
    for (const BadFile& b : std::vector<BadFile>{
             {"user admin\npassword ovek\n",
              "2: passwords are never kept in this file; use OVEK_PASSWORD or the prompt"},
             {"colour red\n", "1: unknown key colour (host, port, user, bind or gateway)"},
             {"[sim\n", "1: a device line is [NAME]"},
             {"[a]\n[a]\n", "2: device a given twice"},
             {"host\n", "1: host has no value"}}) {
        config(b.text);
        ToolResult r = run({"-p", port(), "-u", "admin", "net", "list"});
        EXPECT_EQ(r.status, 1) << b.text;
        EXPECT_EQ(r.err, "ovekctl: " + xdg_ + "/ovekctl/config:" + b.err + "\n");
    }
}

TEST_F(OvekctlConventions, JsonDocuments) {
    // Gives dns show a known list to print in the table below.
    ASSERT_EQ(run({"-u", "admin", "-p", port(), "dns", "set", "10.0.0.53", "10.0.1.53"}).status, 0);
    ASSERT_EQ(mkdir((agent_.root() + "/tmp/j").c_str(), 0755), 0);
    // The quotes in the name test the escaping: a "b".txt must appear in the document as a
    // \"b\".txt. The five bytes of hello are the size 5 expected there.
    std::ofstream(agent_.root() + "/tmp/j/a \"b\".txt") << "hello";
    struct Case {
        std::vector<std::string> args;
        std::string out_start;  // the document starts with this
        // The text between out_start and out_end is not compared, which leaves room for the
        // gateway and the modification time. An empty out_end matches every output, so those cases
        // rest on out_start alone.
        std::string out_end;
    };
    const Case cases[] = {
        {{"net", "list"}, "{\"interfaces\": [{\"index\": 0, \"name\": \"eth0\"}, {\"index\": 1, \"name\": \"eth1\"}]}\n",
         ""},
        {{"net", "show", "1"},
         "{\"index\": 1, \"name\": \"eth1\", \"address\": \"192.168.126.254\", \"netmask\": \"255.255.255.0\", "
         "\"gateway\": ",
         ", \"dhcp\": false}\n"},
        {{"dns", "show"}, "{\"servers\": [\"10.0.0.53\", \"10.0.1.53\"]}\n", ""},
        {{"ls", "/tmp/j"}, "{\"path\": \"/tmp/j\", \"entries\": [{\"name\": \"a \\\"b\\\".txt\", \"directory\": false, "
                           "\"size\": 5, \"modified\": \"",
         "\"}]}\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-u", "admin", "-p", port(), "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = run(args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, 0) << r.err;
        // rfind with position 0 can match only at the very start, so the result is 0 exactly when
        // the output begins with out_start.
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        // The size is tested first because the subtraction is unsigned: with output shorter than
        // out_end it would wrap to a huge position and compare would throw.
        EXPECT_TRUE(r.out.size() >= c.out_end.size() && r.out.compare(r.out.size() - c.out_end.size(),
                                                                         c.out_end.size(), c.out_end) == 0)
            << r.out;
    }
    // A failure prints no document.
    ToolResult missing = run({"-u", "admin", "-p", port(), "--json", "ls", "/tmp/none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

// Every command of the table, and help itself, has a page with its usage,
// an example and the exit status.
TEST_F(OvekctlConventions, HelpPageOfEveryCommand) {
    // The tool prints its own command table, so a command added to it is checked here without
    // changing the test.
    ToolResult table = run({"__commands"});
    ASSERT_EQ(table.status, 0);
    std::istringstream in(table.out);
    int pages = 0;
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(0, line.find('\t'));
        // Each line is the command, a tab, its second word or "-", and further text. A line
        // starting with net, tab, list leads to "help net list"; with "-" only the command is
        // passed. A line without a tab would make this substr throw.
        std::string rest = line.substr(name.size() + 1);
        std::string sub = rest.substr(0, rest.find('\t'));
        std::vector<std::string> args = {"help", name};
        if (sub != "-") args.push_back(sub);
        ToolResult page = run(args);
        SCOPED_TRACE(line);
        EXPECT_EQ(page.status, 0);
        EXPECT_EQ(page.out.rfind("usage: ovekctl [options] ", 0), 0u) << page.out;
        EXPECT_NE(page.out.find("\nexample:\n  ovekctl "), std::string::npos) << page.out;
        EXPECT_NE(page.out.find("\nexit status: 0 on success"), std::string::npos) << page.out;
        ++pages;
    }
    // Without this, an empty or cut-off table would pass, since the loop would have little or
    // nothing to check.
    EXPECT_GT(pages, 10);
    EXPECT_NE(run({"help", "help"}).out.find("usage: ovekctl [options] help [COMMAND [WORD]]\n"), std::string::npos);
    // Both spellings must give the same page, and --help has to win although ls is given no user
    // or port.
    EXPECT_EQ(run({"ls", "--help"}).out, run({"help", "ls"}).out);
    ToolResult unknown = run({"help", "nope"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "ovekctl: unknown command nope (see ovekctl --help)\n");
    ToolResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // The macro must be a string literal, as it is joined to "ovekctl " at compile time. Only the
    // start is compared, so more text may follow the version.
    EXPECT_EQ(version.out.rfind("ovekctl " OVEK_PROJECT_VERSION, 0), 0u) << version.out;
}

// The completion script in a real bash, with the words of a command line.
TEST_F(OvekctlConventions, BashCompletion) {
    ASSERT_EQ(mkdir((agent_.root() + "/tmp/c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((agent_.root() + "/tmp/c/logs").c_str(), 0755), 0);
    std::ofstream(agent_.root() + "/tmp/c/log.txt") << "x";
    config("[sim]\nport " + port() + "\nuser admin\n[lab]\nhost 10.0.0.1\n");
    auto complete = [&](const std::string& words, Env env = {}) {
        std::string script = std::string("source ") + Completion +
                             "\ncomplete() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _ovekctl;"
                             " printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '; }\ncomplete " +
                             Ovekctl + " " + words + "\n";
        env["XDG_CONFIG_HOME"] = xdg_;
        ToolResult r = run_tool("/bin/bash", {"--norc", "-c", script}, env, "");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(complete("''"), "autolaunch devices dns get groups help hostname kill login ls mkdir mv net passwd ps put "
                              "reboot rm rmdir rollout rtc send serial sysinfo time tz upgrade users ");
    EXPECT_EQ(complete("net ''"), "list set show ");
    EXPECT_EQ(complete("-u admin dns s"), "set show ");
    EXPECT_EQ(complete("--js"), "--json ");
    EXPECT_EQ(complete("-d ''"), "lab sim ");
    EXPECT_EQ(complete("help net s"), "set show ");
    // Device paths need the password in the environment: never a prompt.
    EXPECT_EQ(complete("-d sim ls /tmp/c/lo"), " ");
    Env with = {{"OVEK_PASSWORD", "ovek"}};
    EXPECT_EQ(complete("-d sim ls /tmp/c/lo", with), "/tmp/c/log.txt /tmp/c/logs/ ");
    EXPECT_EQ(complete("-d sim mv /tmp/c/log.txt /tmp/c/logs/", with), " ");
    EXPECT_EQ(complete("-d sim -- rm /tmp/c/l", with), "/tmp/c/log.txt /tmp/c/logs/ ");
}

}  // namespace
