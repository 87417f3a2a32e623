// ovekctl's process, auto-launch, user and group commands against the real
// agent on a simulated device: what a newcomer does, the files the device
// keeps, and bad arguments refused before connecting. The host's own account
// files and processes are never touched; the only process killed is a child
// of this test.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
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

// Runs the ovekctl binary as a child against an agent that the fixture starts afresh for each
// test, and compares exit status and output with exact texts. Where a command changes the device,
// the tests also read the files below the agent's root directory. Commands within a test build on
// each other: a group has to exist before a user joins it, and list numbers depend on earlier
// additions. The fixture also copies the host's account files before the agent starts and compares
// them after each test.
extern char** environ;

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

using e2e::read_file;

// Reads a file of mode 0111 as its owner.
std::string read_exec_only(const std::string& path) {
    // Mode 0111 gives even the owner no read permission, so it is added for the read and the old
    // mode is put back afterwards. Without that last step a later check of the mode would see the
    // change made here. A missing file yields a text that matches no expected content.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "(missing)";
    chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR);
    std::string text = read_file(path);
    chmod(path.c_str(), st.st_mode & 07777);
    return text;
}

mode_t mode_of(const std::string& path) {
    // The structure starts zeroed, so a missing file gives mode 0, which none of the expected
    // modes equals.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class OvekctlPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // The copies are taken before the agent starts, so a change made during its start-up is
        // noticed too.
        host_passwd_ = read_file("/etc/passwd");
        host_group_ = read_file("/etc/group");
        port_ = agent_.start_on_free_port();
        // A fatal failure here makes gtest skip the test body, so no command runs against port 0.
        ASSERT_NE(port_, 0);
    }
    // Runs even when the test body has failed, so the host's files are compared in every case.
    void TearDown() override {
        EXPECT_EQ(read_file("/etc/passwd"), host_passwd_);
        EXPECT_EQ(read_file("/etc/group"), host_group_);
    }
    // Puts the connection options before the command's own words and passes the password in the
    // environment, so it does not appear among the arguments. The defaults log in as admin; a test
    // that needs another account passes both user and password.
    ToolResult ovekctl(std::vector<std::string> args, const std::string& stdin_text = "",
                       const std::string& user = "admin", const std::string& password = "ovek") {
        std::vector<std::string> full = {"-p", std::to_string(port_override_ ? port_override_ : port_), "-t", "5",
                                         "-u", user};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", password}}, stdin_text);
    }
    // The path must start with a slash, as it is appended directly to the agent's root directory.
    std::string dev(const char* p) { return agent_.root() + p; }

    e2e::Agent agent_;
    uint16_t port_ = 0;
    // Zero means the running agent's port; any other value replaces it in ovekctl().
    uint16_t port_override_ = 0;
    std::string host_passwd_, host_group_;
};

// The simulated device lists its own processes first: the agent, then what
// its parent (this test) started, then the host's. The same list whether the
// device's ps takes "-aux" or, as a BusyBox ps built without options, refuses
// it (then read from the process table, kernel threads after the programs).
TEST_F(OvekctlPrograms, ProcessTableAndJson) {
    const std::string agent = std::to_string(agent_.pid());
    char first[32];
    std::snprintf(first, sizeof first, "%7s ", agent.c_str());
    for (bool plain_only : {false, true}) {
        SCOPED_TRACE(plain_only ? "ps refuses -aux" : "ps takes -aux");
        if (plain_only) std::ofstream(dev("/sim/ps_plain_only")).close();
        ToolResult table = ovekctl({"ps"});
        ASSERT_EQ(table.status, 0) << table.err;
        EXPECT_EQ(table.out.rfind(std::string("    PID STAT  COMMAND\n") + first, 0), 0u) << table.out;
        ToolResult json = ovekctl({"ps", "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json.out.rfind("[\n  {\"line\": 2, \"pid\": " + agent + ", \"state\": \"", 0), 0u) << json.out;
        // This test, the agent's parent, comes before process 1.
        size_t self = json.out.find("\"pid\": " + std::to_string(getpid()) + ","),
               init = json.out.find("\"pid\": 1,");
        EXPECT_NE(self, std::string::npos) << json.out;
        EXPECT_LT(self, init) << json.out;
        ASSERT_GE(json.out.size(), 4u);
        EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n");
        if (!plain_only) {
            EXPECT_NE(json.out.find("\"command\": \"["), std::string::npos) << "no kernel thread listed";
        }
    }
}

// Changes that change nothing exit 1 with the reason, and nothing is sent
// for what the device does not have.
TEST_F(OvekctlPrograms, ChangesThatChangeNothingFail) {
    const std::string group = read_file(dev("/etc/group")), passwd = read_file(dev("/etc/passwd"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"groups", "del", "nosuch"}, "ovekctl: the device has no group nosuch; nothing deleted\n"},
        {{"users", "del", "bob"}, "ovekctl: the device has no user bob; nothing deleted\n"},
        {{"users", "nosuch"},
         "ovekctl: the device has no group nosuch (ovekctl groups lists its groups; ovekctl users lists every "
         "user)\n"},
        // The agent never kills its parent, this test.
        {{"kill", std::to_string(getpid())},
         "ovekctl: process " + std::to_string(getpid()) +
             " is still running: the device did not kill it (a simulated device kills only the agent's own "
             "descendants)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ToolResult r = ovekctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(dev("/etc/group")), group);
    EXPECT_EQ(read_file(dev("/etc/passwd")), passwd);

    // A pid above any pid_max is never a process. The device lists the first
    // 100 lines of its ps: on a busy host the list is cut, and then nothing
    // can tell whether the process existed; either way kill fails.
    ToolResult ps = ovekctl({"ps", "--json"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    bool cut = ps.out.find("{\"line\": 100,") != std::string::npos;
    ToolResult none = ovekctl({"kill", "2147483647"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    std::string log = read_file(dev("/sim/commands.log"));
    if (cut) {
        EXPECT_EQ(none.err, "ovekctl: sent SIGKILL to process 2147483647, which is past the 100 lines of ps the "
                            "device lists: whether it ended cannot be seen\n");
    } else {
        EXPECT_EQ(none.err, "ovekctl: the device has no process 2147483647; nothing was killed\n");
        EXPECT_EQ(log.find("kill -9 2147483647"), std::string::npos) << log;
    }

    // "users list" is "users", as "tz list" and "net list" are.
    ToolResult all = ovekctl({"users", "list"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "admin            root\n");
    // A group that exists but has no member prints nothing, and succeeds.
    ToolResult empty = ovekctl({"users", "list", "users"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    // Groups of ids 1-100 are never listed, but they exist and can be deleted.
    ToolResult hidden = ovekctl({"groups", "del", "users"});
    EXPECT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_EQ(hidden.out, "group users deleted\n");
    EXPECT_EQ(read_file(dev("/etc/group")), "root:x:0:admin\n");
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

// Nine is the one limit: the device rewrites its list into nine slots.
TEST_F(OvekctlPrograms, AutoLaunchKeepsNineAndRemovesByNumber) {
    const std::string boot = dev("/etc/ovekagent.boot");
    for (int n = 1; n <= 9; ++n) {
        ToolResult add = ovekctl({"autolaunch", "add", "/bin/p" + std::to_string(n), "-n", std::to_string(n)});
        ASSERT_EQ(add.status, 0) << n << ": " << add.err;
    }
    const std::string nine = read_exec_only(boot);
    ToolResult tenth = ovekctl({"autolaunch", "add", "/bin/p10"});
    EXPECT_EQ(tenth.status, 1);
    EXPECT_EQ(tenth.err,
              "ovekctl: the device already starts 9 programs at boot, the most it keeps (9); remove one first\n");
    EXPECT_EQ(read_exec_only(boot), nine);

    ToolResult rm = ovekctl({"autolaunch", "remove", "3"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(rm.out,
              "1 /bin/p1 -n 1\n2 /bin/p2 -n 2\n3 /bin/p4 -n 4\n4 /bin/p5 -n 5\n5 /bin/p6 -n 6\n6 /bin/p7 -n 7\n"
              "7 /bin/p8 -n 8\n8 /bin/p9 -n 9\n");
    EXPECT_EQ(read_exec_only(boot).find("/bin/p3"), std::string::npos);
    EXPECT_EQ(mode_of(boot), 0111u);
    // Room for one again.
    ToolResult again = ovekctl({"autolaunch", "add", "/bin/p10"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.substr(again.out.rfind('\n', again.out.size() - 2) + 1), "9 /bin/p10\n");

    ToolResult missing = ovekctl({"autolaunch", "remove", "12"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ovekctl: no boot program 12: the device lists programs 1 to 9 (autolaunch list)\n");
    ASSERT_EQ(ovekctl({"autolaunch", "clear"}).status, 0);
    ToolResult none = ovekctl({"autolaunch", "remove", "1"});
    EXPECT_EQ(none.err, "ovekctl: no boot program 1: the device starts no program at boot (autolaunch list)\n");

    // The help states the rule for each command that meets it.
    for (const char* sub : {"add", "set"}) {
        ToolResult help = run_tool(Ovekctl, {"help", "autolaunch", sub}, {}, "");
        EXPECT_NE(help.out.find("nine"), std::string::npos) << sub << ": " << help.out;
    }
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

    // The arguments are joined with single blanks into one line. The percent sign must come
    // through unchanged, both in the reply and in the file.
    ToolResult add = ovekctl({"autolaunch", "add", "/usr/bin/logger", "-t", "boot", "50%"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "1 /usr/bin/logger -t boot 50%\n");
    ASSERT_EQ(ovekctl({"autolaunch", "add", "/bin/true"}).status, 0);
    ToolResult list = ovekctl({"autolaunch", "list"});
    EXPECT_EQ(list.out, "1 /usr/bin/logger -t boot 50%\n2 /bin/true\n");
    // A program without arguments is stored with a blank after its path, while the list shows it
    // without one.
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n/usr/bin/logger -t boot 50%\n/bin/true \n");

    // The dash makes ovekctl read the list from standard input. The comment and the empty line are
    // skipped, and the two programs replace the old list, numbered from 1 again.
    ToolResult set = ovekctl({"autolaunch", "set", "-"}, "# programs\n/bin/a -x\n\n/bin/b\n");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "1 /bin/a -x\n2 /bin/b\n");
    EXPECT_EQ(read_exec_only(boot), "#!/bin/sh\n/bin/a -x\n/bin/b \n");
    // Rewriting the file must not change its mode, or it would no longer be executable.
    EXPECT_EQ(mode_of(boot), 0111u);

    ToolResult clear = ovekctl({"autolaunch", "clear"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    // Clearing removes the programs but keeps the interpreter line, as in the file made at
    // start-up.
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
    // The simulated device has no root account (its superuser is admin).
    ToolResult root = ovekctl({"users", "del", "root"});
    EXPECT_EQ(root.err, "ovekctl: the device has no user root; nothing deleted\n");
    ToolResult nogroup = ovekctl({"users", "add", "bob", "nosuch"});
    EXPECT_EQ(nogroup.err, "ovekctl: fail to add user <bob>\n");

    ToolResult del = ovekctl({"users", "del", "alice"});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, "user alice deleted\n");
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
    // The prompt appears only on a terminal, so the fixture's helper, which gives the tool a pipe,
    // cannot be used. Answering "n" must still end with status 0, since the user has been added by
    // then.
    ToolResult r = e2e_manager::run_on_terminal(
        Ovekctl, {"-p", std::to_string(port_), "-u", "admin", "users", "add", "carol", "ops"},
        {{"OVEK_PASSWORD", "ovek"}}, "Change carol's password now? [y/N] ", "n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The terminal mixes stdout and stderr and may change line ends, so the test looks for pieces
    // within one line.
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
        {{"autolaunch"},
         "ovekctl: autolaunch needs one of: list, add, set, remove, clear (see ovekctl help autolaunch)\n"},
        {{"autolaunch", "remove", "0"}, "ovekctl: bad program number 0: a number of autolaunch list\n"},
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
