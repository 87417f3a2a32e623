// ovekctl's process, auto-launch, user and group commands against the real
// agent on a simulated device: what a newcomer does, the files the device
// keeps, and bad arguments refused before connecting. The host's own account
// files and processes are never touched; the only process killed is a child
// of this test.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "manager/address.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

extern char** environ;

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

using e2e::read_file;

// Reads a file of mode 0111 as its owner.
std::string read_exec_only(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "(missing)";
    chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR);
    std::string text = read_file(path);
    chmod(path.c_str(), st.st_mode & 07777);
    return text;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class OvekctlPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        host_passwd_ = read_file("/etc/passwd");
        host_group_ = read_file("/etc/group");
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        EXPECT_EQ(read_file("/etc/passwd"), host_passwd_);
        EXPECT_EQ(read_file("/etc/group"), host_group_);
    }
    ToolResult ovekctl(std::vector<std::string> args, const std::string& stdin_text = "",
                       const std::string& user = "admin", const std::string& password = "ovek") {
        std::vector<std::string> full = {"-p", std::to_string(port_override_ ? port_override_ : port_), "-t", "5",
                                         "-u", user};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", password}}, stdin_text);
    }
    std::string dev(const char* p) { return agent_.root() + p; }

    e2e::Agent agent_;
    uint16_t port_ = 0;
    uint16_t port_override_ = 0;
    std::string host_passwd_, host_group_;
};

// The same list whether the device's ps takes "-aux" or, as a BusyBox ps
// built without options, refuses it.
TEST_F(OvekctlPrograms, ProcessTableAndJson) {
    for (bool plain_only : {false, true}) {
        SCOPED_TRACE(plain_only ? "ps refuses -aux" : "ps takes -aux");
        if (plain_only) std::ofstream(dev("/sim/ps_plain_only")).close();
        ToolResult table = ovekctl({"ps"});
        ASSERT_EQ(table.status, 0) << table.err;
        EXPECT_EQ(table.out.rfind("    PID STAT  COMMAND\n      1 ", 0), 0u) << table.out;
        ToolResult json = ovekctl({"ps", "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json.out.rfind("[\n  {\"line\": 2, \"pid\": 1, \"state\": \"", 0), 0u) << json.out;
        ASSERT_GE(json.out.size(), 4u);
        EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n");
        EXPECT_NE(json.out.find("\"command\": \"["), std::string::npos) << "no kernel thread listed";
    }
}

// The simulated device kills only the agent's own descendants: the agent's
// sibling, a child of this test of the same user, survives, and so does
// process 1; each request is logged instead.
TEST_F(OvekctlPrograms, KillSparesProcessesOutsideTheAgentsTree) {
    pid_t sibling = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawnp(&sibling, "sleep", nullptr, nullptr, argv, environ), 0);
    // (ovekctl's own verdict on the sibling is not looked at: the device lists
    // only its first 100 processes, and a busy host has more before it.)
    ovekctl({"kill", std::to_string(sibling)});
    EXPECT_NE(read_file(dev("/sim/commands.log")).find("kill -9 " + std::to_string(sibling) + "\n"),
              std::string::npos);
    ToolResult one = ovekctl({"kill", "1"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err,
              "ovekctl: process 1 is still running: the device did not kill it (a simulated device kills only "
              "the agent's own descendants)\n");
    EXPECT_NE(read_file(dev("/sim/commands.log")).find("kill -9 1\n"), std::string::npos);
    int status = 0;
    EXPECT_EQ(waitpid(sibling, &status, WNOHANG), 0) << "the agent killed a process outside its own tree";
    kill(sibling, SIGKILL);
    waitpid(sibling, &status, 0);
}

// Two managers editing the list at once each write only their own lines,
// and a manager that leaves before its 575 leaves nothing behind.
TEST_F(OvekctlPrograms, EachManagerEditsTheAutoLaunchListOnItsOwn) {
    using namespace manager;
    auto open = [&] {
        Options o;
        o.port = port_;
        o.source = ipv4_text(random_loopback_source());
        Result<Session> s = Session::open(o);
        if (s) {
            Result<LoginResult> l = s->login("admin", "ovek");
            if (!l) return Result<Session>(l.error());
        }
        return s;
    };
    auto end_edit = [](Session& s) {
        Collect how;
        how.until_tag = 575;
        return s.command(575, "", how).end == Replies::End::closing_tag;
    };
    const std::string boot = dev("/etc/ovekagent.boot");
    Result<Session> a = open(), b = open();
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->send(574, "1 \"/bin/from_a\" #a").ok());
    ASSERT_TRUE(a->send(574, "3 \"/bin/from_a3\" #").ok());  // slot 2 stays empty: not written
    ASSERT_TRUE(b->send(574, "1 \"/bin/from_b\" #b").ok());
    ASSERT_TRUE(b->send(574, "2 \"/bin/from_b2\" #").ok());
    ASSERT_TRUE(end_edit(*b));
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n/bin/from_b b\n/bin/from_b2 \n");
    ASSERT_TRUE(end_edit(*a));
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n/bin/from_a a\n");

    ASSERT_TRUE(a->send(574, "1 \"/bin/left_behind\" #").ok());
    // Answered: the agent has read the line before a goes.
    ASSERT_EQ(ovekctl({"autolaunch", "list"}).out, "1 /bin/from_a a\n");
    a->close();
    agent_.wait_idle();
    ASSERT_TRUE(end_edit(*b));
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n");
}

TEST_F(OvekctlPrograms, EditTheAutoLaunchList) {
    const std::string boot = dev("/etc/ovekagent.boot");
    // The agent creates the empty list at start-up; an answer shows it has started.
    EXPECT_EQ(ovekctl({"autolaunch", "list"}).out, "");
    // Both functions are in the menu, in the order their modules start.
    // (the serial ports' module starts between them).
    EXPECT_NE(ovekctl({"login"}).out.find("29 Controls/Auto Launch\n28 Serial Port\n24 Programs/Processes\n"),
              std::string::npos);
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(boot), 0111u);

    ToolResult add = ovekctl({"autolaunch", "add", "/usr/bin/logger", "-t", "boot", "50%"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "1 /usr/bin/logger -t boot 50%\n");
    ASSERT_EQ(ovekctl({"autolaunch", "add", "/bin/true"}).status, 0);
    ToolResult list = ovekctl({"autolaunch", "list"});
    EXPECT_EQ(list.out, "1 /usr/bin/logger -t boot 50%\n2 /bin/true\n");
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n/usr/bin/logger -t boot 50%\n/bin/true \n");

    ToolResult set = ovekctl({"autolaunch", "set", "-"}, "# programs\n/bin/a -x\n\n/bin/b\n");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "1 /bin/a -x\n2 /bin/b\n");
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n/bin/a -x\n/bin/b \n");
    EXPECT_EQ(mode_of(boot), 0111u);

    ToolResult clear = ovekctl({"autolaunch", "clear"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n");
    EXPECT_EQ(ovekctl({"autolaunch", "list"}).out, "");
}

TEST_F(OvekctlPrograms, ManageUsersAndGroups) {
    const std::string passwd = read_file(dev("/etc/passwd")), shadow = read_file(dev("/etc/shadow")),
                      group = read_file(dev("/etc/group"));
    EXPECT_EQ(ovekctl({"groups"}).out, "root\n");
    ToolResult g = ovekctl({"groups", "add", "ops-team"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out, "group ops-team added\n");
    EXPECT_EQ(ovekctl({"groups"}).out, "root\nops-team\n");

    ToolResult u = ovekctl({"users", "add", "alice", "ops-team"});
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out,
              "user alice added to group ops-team; it is a superuser (user id 0) and its password is its name, "
              "\"alice\"\nchange it with: ovekctl -u USER passwd alice\n");
    EXPECT_EQ(ovekctl({"users", "ops-team"}).out, "alice\n");
    EXPECT_EQ(ovekctl({"users"}).out, "admin            root\nalice            ops-team\n");
    ToolResult login = ovekctl({"login"}, "", "alice", "alice");
    EXPECT_EQ(login.status, 0) << login.err;

    ToolResult again = ovekctl({"users", "add", "alice", "ops-team"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "ovekctl: The user is already exit.\n");
    ToolResult root = ovekctl({"users", "del", "root"});
    EXPECT_EQ(root.err, "ovekctl: Root user must exit.\n");
    ToolResult nogroup = ovekctl({"users", "add", "bob", "nosuch"});
    EXPECT_EQ(nogroup.err, "ovekctl: fail to add user <bob>\n");

    EXPECT_EQ(ovekctl({"users", "del", "alice"}).status, 0);
    EXPECT_EQ(ovekctl({"login"}, "", "alice", "alice").status, 1);
    ToolResult last = ovekctl({"users", "del", "admin"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, "ovekctl: cannot delete user <admin>: it is the device's last superuser (user id 0)\n");
    EXPECT_EQ(ovekctl({"groups", "del", "ops-team"}).status, 0);
    EXPECT_EQ(read_file(dev("/etc/passwd")), passwd);
    EXPECT_EQ(read_file(dev("/etc/shadow")), shadow);
    EXPECT_EQ(read_file(dev("/etc/group")), group);
    EXPECT_EQ(mode_of(dev("/etc/shadow")), 0600u);
    EXPECT_EQ(read_file(dev("/sim/commands.log")), "addgroup ops-team\n");
}

TEST_F(OvekctlPrograms, NewUserIsOfferedAPasswordChangeOnATerminal) {
    ASSERT_EQ(ovekctl({"groups", "add", "ops"}).status, 0);
    ToolResult r = e2e_manager::run_on_terminal(
        Ovekctl, {"-p", std::to_string(port_), "-u", "admin", "users", "add", "carol", "ops"},
        {{"OVEK_PASSWORD", "ovek"}}, "Change carol's password now? [y/N] ", "n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("its password is its name, \"carol\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("change it later with: ovekctl -u USER passwd carol"), std::string::npos) << r.out;
}

// Nothing listens on the port: argument errors come before any connection attempt.
TEST_F(OvekctlPrograms, BadArgumentsAreRefusedBeforeConnecting) {
    port_override_ = e2e::free_port();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"kill", "abc"}, "ovekctl: bad process id abc: a positive number\n"},
        {{"kill", "0"}, "ovekctl: bad process id 0: a positive number\n"},
        {{"ps", "--yaml"}, "ovekctl: unknown option --yaml (ps takes --json)\n"},
        {{"autolaunch"}, "ovekctl: autolaunch needs one of: list, add, set, clear (see ovekctl help autolaunch)\n"},
        {{"autolaunch", "add", "/my prog"},
         "ovekctl: the program path \"/my prog\" holds a blank, a double quote or a control character, which the "
         "auto-launch file cannot hold\n"},
        {{"autolaunch", "add", "/bin/a", "x\nreboot"},
         "ovekctl: the arguments hold a line break or NUL; one program is one line\n"},
        {{"users", "add", "al.ice", "ops"},
         "ovekctl: the user name al.ice holds a character the device refuses (any of -;,!~@$%^&*()=[]{}\"'<>.: or a "
         "control character)\n"},
        {{"users", "add", "abcdefghijklmnopq", "ops"},
         "ovekctl: the user name abcdefghijklmnopq is longer than 16 characters\n"},
        {{"users", "add", "alice"}, "ovekctl: usage: ovekctl [options] -u USER users add NAME GROUP (see ovekctl help "
                                    "users add)\n"},
        {{"groups", "add", "a:b"}, "ovekctl: the group name a:b holds ':', ',' or '/'\n"},
        {{"groups", "add", "-S"}, "ovekctl: the group name -S must not start with '-', '+' or '#'\n"},
        {{"groups", "add", "a b"}, "ovekctl: the group name a b holds a blank, a control character or a byte outside ASCII\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolResult r = ovekctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
