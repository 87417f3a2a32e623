// ovekctl through a gateway agent against ovekctl direct: every command the
// help offers with --via runs on one device through a real gateway and on a
// twin device directly, and both give the same exit status and output. The
// commands that do not run through a gateway are refused at once, and the
// help lists exactly those.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

struct Node {
    std::string addr;
    uint16_t udp = 0, tcp = 0;
    std::unique_ptr<e2e::Agent> agent = std::make_unique<e2e::Agent>();
};

// How two outputs of one command must agree.
enum class Same {
    exactly,
    shape,       // but for digits (clocks, process ids, seconds)
    first_line,  // the first line, but for digits (lists of the host's processes and memory)
};

std::string mask_digits(std::string s) {
    for (char& c : s)
        if (std::isdigit(static_cast<unsigned char>(c))) c = '9';
    return s;
}

std::string compared(const std::string& text, Same how) {
    if (how == Same::exactly) return text;
    if (how == Same::shape) return mask_digits(text);
    return mask_digits(text.substr(0, text.find('\n')));
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

class ViaTable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string net = std::to_string(240 + getpid() % 15);
        for (auto [n, host] : {std::pair{&via_dev_, 11}, std::pair{&direct_dev_, 12}}) {
            n->addr = "127." + net + ".1." + std::to_string(host);
            n->udp = e2e::free_port();
            n->tcp = n->agent->start_node(n->addr, n->udp, {});
            ASSERT_NE(n->tcp, 0);
        }
        gateway_.addr = "127." + net + ".1.10";
        gateway_.udp = e2e::free_port();
        gateway_.tcp = gateway_.agent->start_node(gateway_.addr, gateway_.udp, {{via_dev_.addr, via_dev_.udp}});
        ASSERT_NE(gateway_.tcp, 0);
    }
    void TearDown() override {
        for (Node* n : {&gateway_, &via_dev_, &direct_dev_})
            if (n->agent->running()) n->agent->stop();
    }

    ToolResult tool(std::vector<std::string> args, const std::string& input = "") {
        return run_tool(Ovekctl, args, {{"OVEK_PASSWORD", "ovek"}, {"OVEK_USER", "admin"}}, input, 60000);
    }
    ToolResult direct(const std::vector<std::string>& command) {
        std::vector<std::string> a = {"-H", direct_dev_.addr, "-p", std::to_string(direct_dev_.tcp)};
        a.insert(a.end(), command.begin(), command.end());
        ToolResult r = tool(a);
        // What names the agent it spoke to is the only difference allowed.
        r.err = replace_all(r.err, direct_dev_.addr + ":" + std::to_string(direct_dev_.tcp), "AGENT");
        return r;
    }
    // The gateway takes a new local manager once it has reaped the last one.
    ToolResult via(const std::vector<std::string>& command, int64_t* ms = nullptr) {
        std::vector<std::string> a = {"--via", gateway_.addr, "-p", std::to_string(gateway_.tcp), "-H", via_dev_.addr};
        a.insert(a.end(), command.begin(), command.end());
        ToolResult r;
        for (int i = 0; i < 50; ++i) {
            int64_t start = e2e::now_ms();
            r = tool(a);
            if (ms) *ms = e2e::now_ms() - start;
            if (r.err.find("another local manager") == std::string::npos) break;
            e2e::sleep_ms(50);
        }
        r.err = replace_all(r.err, gateway_.addr + ":" + std::to_string(gateway_.tcp), "AGENT");
        return r;
    }

    Node gateway_, via_dev_, direct_dev_;
};

// A child of this test for kill to end: the simulated device signals only
// processes of its own user.
pid_t sleeper() {
    pid_t p = fork();
    if (p == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    return p;
}

TEST_F(ViaTable, EveryCommandOfferedThroughAGatewayAnswersAsDirect) {
    for (Node* n : {&via_dev_, &direct_dev_}) {
        std::ofstream(n->agent->root() + "/home/old.log") << "x\n";
    }
    std::string programs = via_dev_.agent->dir() + "/programs";
    std::ofstream(programs) << "/bin/true\n/bin/echo hello\n";
    pid_t victims[2] = {sleeper(), sleeper()};

    struct Row {
        std::vector<std::string> command;
        Same same;
        std::vector<std::string> via_command;  // when it differs (a pid of its own)
    };
    const std::vector<Row> rows = {
        {{"login"}, Same::exactly, {}},
        {{"-q", "300", "send", "430"}, Same::first_line, {}},
        {{"ls", "/etc"}, Same::shape, {}},
        {{"mkdir", "/home/t"}, Same::exactly, {}},
        {{"mkdir", "/home/t"}, Same::exactly, {}},  // refused: it exists
        {{"mv", "/home/t", "/home/u"}, Same::exactly, {}},
        {{"rmdir", "/home/u"}, Same::exactly, {}},
        {{"rm", "/home/old.log"}, Same::exactly, {}},
        {{"rm", "/home/old.log"}, Same::exactly, {}},  // refused: gone
        {{"net", "list"}, Same::exactly, {}},
        {{"net", "show", "1"}, Same::exactly, {}},
        {{"net", "set", "1", "address", "192.168.126.77"}, Same::exactly, {}},
        {{"dns", "set", "127.0.0.53", "127.0.0.54"}, Same::exactly, {}},
        {{"dns", "show"}, Same::exactly, {}},
        {{"ps"}, Same::first_line, {}},
        {{"kill", std::to_string(victims[0])}, Same::shape, {"kill", std::to_string(victims[1])}},
        {{"autolaunch", "add", "/bin/true"}, Same::exactly, {}},
        {{"autolaunch", "list"}, Same::exactly, {}},
        {{"autolaunch", "set", programs}, Same::exactly, {}},
        {{"autolaunch", "clear"}, Same::exactly, {}},
        {{"users"}, Same::exactly, {}},
        {{"users", "add", "bob", "root"}, Same::exactly, {}},
        {{"users", "del", "bob"}, Same::exactly, {}},
        {{"groups"}, Same::exactly, {}},
        {{"groups", "add", "ops"}, Same::exactly, {}},
        {{"groups", "del", "ops"}, Same::exactly, {}},
        {{"serial", "show", "0"}, Same::exactly, {}},
        {{"serial", "set", "0", "baud=19200", "parity=even"}, Same::exactly, {}},
        {{"time"}, Same::shape, {}},
        {{"time", "set", "2027-01-04T08:00:00"}, Same::shape, {}},
        {{"time", "sync-rtc"}, Same::shape, {}},
        {{"rtc"}, Same::shape, {}},
        {{"tz", "list"}, Same::exactly, {}},
        {{"tz", "set", "8"}, Same::exactly, {}},
        {{"tz", "show"}, Same::exactly, {}},
        {{"hostname", "lab-dev1"}, Same::exactly, {}},
        {{"hostname"}, Same::exactly, {}},
        {{"sysinfo"}, Same::first_line, {}},
        {{"reboot", "--yes"}, Same::shape, {}},
        {{"hostname"}, Same::exactly, {}},  // the device is back, under its name
    };
    std::set<std::string> covered;
    for (const Row& r : rows) {
        ToolResult d = direct(r.command);
        ToolResult v = via(r.via_command.empty() ? r.command : r.via_command);
        std::string line;
        for (const std::string& w : r.command) line += w + " ";
        EXPECT_EQ(v.status, d.status) << line << "\ndirect: " << d.err << "\nvia: " << v.err;
        EXPECT_EQ(compared(v.out, r.same), compared(d.out, r.same)) << line;
        EXPECT_EQ(compared(v.err, r.same), compared(d.err, r.same)) << line;
        size_t w = r.command[0] == "-q" ? 2 : 0;
        covered.insert(r.command[w]);
        if (r.command.size() > w + 1) covered.insert(r.command[w] + " " + r.command[w + 1]);
    }
    for (pid_t p : victims) {
        kill(p, SIGKILL);  // in case a kill did not reach it
        waitpid(p, nullptr, 0);
    }
    // The rows cover every command that runs through a gateway.
    ToolResult help = tool({"--help"});
    size_t at = help.out.find("Not for ");
    ASSERT_NE(at, std::string::npos) << help.out;
    std::string refused = help.out.substr(at + 8, help.out.find('\n', at) - at - 8);
    std::set<std::string> not_via;
    std::istringstream names(replace_all(refused, ",", " "));
    for (std::string n; names >> n;) not_via.insert(n);
    EXPECT_EQ(not_via, (std::set<std::string>{"passwd", "get", "put", "upgrade"}));
    std::istringstream table(tool({"__commands"}).out);
    for (std::string row; std::getline(table, row);) {
        std::string name = row.substr(0, row.find('\t'));
        std::string sub = row.substr(name.size() + 1, row.find('\t', name.size() + 1) - name.size() - 1);
        // devices and rollout read the gateway's own list; rollout then
        // reaches each device directly.
        if (name == "help" || name == "devices" || name == "rollout" || not_via.count(name)) continue;
        EXPECT_TRUE(covered.count(sub == "-" ? name : name + " " + sub) || covered.count(name))
            << name << " " << sub << " runs through a gateway but has no row";
    }
}

// What cannot run through a gateway says so at once, before any connection.
TEST_F(ViaTable, WhatDoesNotRunThroughAGatewayIsRefusedAtOnce) {
    std::string image = via_dev_.agent->dir() + "/image";
    std::ofstream(image) << "not empty";
    for (std::vector<std::string> c : std::vector<std::vector<std::string>>{
             {"passwd", "admin"}, {"get", "/etc/group"}, {"put", image, "/home/x"}, {"upgrade", image}}) {
        int64_t ms = 0;
        ToolResult r = via(c, &ms);
        EXPECT_EQ(r.status, 1) << c[0];
        EXPECT_NE(r.err.find(c[0] + " does not run through a gateway"), std::string::npos) << r.err;
        EXPECT_LT(ms, 1000) << c[0];
    }
    // Nothing reached the device: it was not even logged in to.
    EXPECT_EQ(via_dev_.agent->count_log("admin"), 0) << via_dev_.agent->log_text();
}

// A command through the gateway costs one relay hop more than direct, not a
// fixed wait for the device's row in the gateway's registry.
TEST_F(ViaTable, ACommandThroughTheGatewayTakesLittleMoreThanDirect) {
    ASSERT_EQ(via({"time"}).status, 0);  // the device has connected to the gateway
    std::vector<int64_t> times;
    for (int i = 0; i < 5; ++i) {
        int64_t ms = 0;
        ToolResult r = via({"time"}, &ms);
        ASSERT_EQ(r.status, 0) << r.err;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[2], 500) << "median of five runs, in ms";
}

}  // namespace
