// The process list (401) over the simulated ps, on process tables the tests
// build and on a child of the test, and killing (404) under the simulated
// device's rule: only the test's own child is ever signalled.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "programs/pexecute.h"
#include "programs_fixture.h"

extern char** environ;

namespace programstest {
namespace {

struct FakeProcess {
    long pid;
    std::string comm;
    char state;
    unsigned long flags;
    long nice;
    unsigned long long vsize;
    std::string cmdline;  // NUL-separated arguments; empty for a kernel thread
};

constexpr unsigned long USER_FLAGS = 0x400100, KTHREAD_FLAGS = 0x208040;

void add_process(const std::string& dir, const FakeProcess& p) {
    std::string d = dir + "/" + std::to_string(p.pid);
    std::filesystem::create_directories(d);
    std::ofstream(d + "/stat") << p.pid << " (" << p.comm << ") " << p.state << " 0 1 1 0 -1 " << p.flags
                               << " 0 0 0 0 0 0 0 0 20 " << p.nice << " 1 0 100 " << p.vsize << " 0\n";
    std::ofstream(d + "/status") << "Name:\t" << p.comm << "\nUid:\t0\t0\t0\t0\n";
    std::ofstream(d + "/cmdline", std::ios::binary) << p.cmdline;
}

class ProcessList : public ProgramsFixture {
protected:
    std::string proc_dir() { return root_ + "/fakeproc"; }
};

TEST_F(ProcessList, SimulatedPsPrintsBusyBoxColumns) {
    add_process(proc_dir(), {1, "init", 'S', USER_FLAGS, 0, 1536 * 1024, std::string("init\0", 5)});
    add_process(proc_dir(), {2, "kthreadd", 'S', KTHREAD_FLAGS, 0, 0, ""});
    add_process(proc_dir(), {3, "ksoftirqd/0", 'S', KTHREAD_FLAGS, -5, 0, ""});
    add_process(proc_dir(), {10, "sh", 'R', USER_FLAGS, 5, 2048 * 1024, std::string("/bin/sh\0-c\0sleep 5\0", 19)});
    std::filesystem::create_directories(proc_dir() + "/self");  // not a process id
    platform::set_proc_dir(proc_dir());
    EXPECT_EQ(platform::process_table(),
              "  PID USER        VSZ STAT COMMAND\n"
              "    1 root       1536 S    init\n"
              "    2 root            SW   [kthreadd]\n"
              "    3 root            SW<  [ksoftirqd/0]\n"
              "   10 root       2048 RN   /bin/sh -c sleep 5\n");

    request(401, "");
    std::vector<Frame> expected = {
        {402, "2 1 1 \"init\" \"S\""},
        {402, "3 2 1 \"[kthreadd]\" \"SW\""},
        {402, "4 3 1 \"[ksoftirqd/0]\" \"SW<\""},
        {402, "5 10 1 \"/bin/sh\" \"RN\""},
        {403, ""},
    };
    EXPECT_EQ(replies(), expected);
}

// A BusyBox ps built without options refuses "-aux" and prints nothing: the
// list then comes from the process table itself, in the same rows.
TEST_F(ProcessList, ListedAlsoWhenPsRefusesItsOptions) {
    add_process(proc_dir(), {1, "init", 'S', USER_FLAGS, 0, 1536 * 1024, std::string("init\0", 5)});
    add_process(proc_dir(), {2, "kthreadd", 'S', KTHREAD_FLAGS, 0, 0, ""});
    add_process(proc_dir(), {10, "sh", 'R', USER_FLAGS, 0, 2048 * 1024, std::string("/bin/sh\0", 8)});
    platform::set_proc_dir(proc_dir());
    // The same rows; read from the table, kernel threads come last.
    const std::vector<Frame> from_ps = {
        {402, "2 1 1 \"init\" \"S\""},
        {402, "3 2 1 \"[kthreadd]\" \"SW\""},
        {402, "4 10 1 \"/bin/sh\" \"R\""},
        {403, ""},
    };
    const std::vector<Frame> from_table = {
        {402, "2 1 1 \"init\" \"S\""},
        {402, "3 10 1 \"/bin/sh\" \"R\""},
        {402, "4 2 1 \"[kthreadd]\" \"SW\""},
        {403, ""},
    };
    for (bool plain_only : {false, true}) {
        const std::vector<Frame>& expected = plain_only ? from_table : from_ps;
        SCOPED_TRACE(plain_only ? "ps refuses -aux" : "ps takes -aux");
        if (plain_only) write_file("/sim/ps_plain_only", "");
        std::vector<std::string> lines;
        EXPECT_EQ(programs::pexecute("r", "ps -aux", lines, 10), plain_only ? 0 : 4);
        EXPECT_EQ(programs::pexecute("r", "ps", lines, 10), 4);
        request(401, "");
        EXPECT_EQ(replies(), expected);
    }
    EXPECT_EQ(command_log(), "(missing)");
}

// A board has a hundred or more kernel threads before its first program: the
// list read from the process table puts them after the programs, so that the
// hundred lines it may hold still show what a manager can act on.
TEST_F(ProcessList, ProgramsComeBeforeKernelThreadsWhenPsRefusesItsOptions) {
    add_process(proc_dir(), {1, "init", 'S', USER_FLAGS, 0, 1536 * 1024, std::string("init\0", 5)});
    for (long pid = 2; pid <= 150; ++pid) add_process(proc_dir(), {pid, "kworker", 'I', KTHREAD_FLAGS, 0, 0, ""});
    add_process(proc_dir(), {216, "sleep", 'S', USER_FLAGS, 0, 2048 * 1024, std::string("sleep\0" "4321\0", 11)});
    platform::set_proc_dir(proc_dir());
    write_file("/sim/ps_plain_only", "");
    request(401, "");
    std::vector<Frame> got = replies();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got[0], (Frame{402, "2 1 1 \"init\" \"S\""}));
    EXPECT_EQ(got[1], (Frame{402, "3 216 1 \"sleep\" \"S\""}));
    EXPECT_EQ(got[2], (Frame{402, "4 2 1 \"[kworker]\" \"IW\""}));
    EXPECT_EQ(got.back(), (Frame{403, ""}));
}

TEST_F(ProcessList, OnlyTheFirstHundredLinesAreListed) {
    for (long pid = 1; pid <= 150; ++pid)
        add_process(proc_dir(), {pid, "p", 'S', USER_FLAGS, 0, 4096, std::string("/bin/p\0", 7)});
    platform::set_proc_dir(proc_dir());
    request(401, "anything");
    std::vector<Frame> got = replies();
    ASSERT_EQ(got.size(), 100u);  // 99 processes after the heading, then the end
    EXPECT_EQ(got.front(), (Frame{402, "2 1 1 \"/bin/p\" \"S\""}));
    EXPECT_EQ(got[98], (Frame{402, "100 99 1 \"/bin/p\" \"S\""}));
    EXPECT_EQ(got.back(), (Frame{403, ""}));
}

TEST_F(ProcessList, EmptyOrMissingTableGivesOnlyTheEnd) {
    platform::set_proc_dir(root_ + "/nothing-here");
    request(401, "");
    EXPECT_EQ(replies(), (std::vector<Frame>{{403, ""}}));
}

// Over-long words are cut, and their rest is never taken for the next column.
TEST_F(ProcessList, LongWordsAreCutNotSplit) {
    std::string longcmd(80, 'x');
    add_process(proc_dir(), {7, "x", 'S', USER_FLAGS, 0, 4096, longcmd + std::string("\0-y\0", 4)});
    platform::set_proc_dir(proc_dir());
    request(401, "");
    std::vector<Frame> got = replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Frame{402, "2 7 1 \"" + std::string(49, 'x') + "\" \"S\""}));
}

// Any command but ps is logged on the simulated device, never run.
TEST_F(ProcessList, OtherCommandsAreLoggedNotRun) {
    std::vector<std::string> lines;
    EXPECT_EQ(programs::pexecute("r", "touch /tmp/ovek-never-made; uptime", lines, 10), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(command_log(), "touch /tmp/ovek-never-made; uptime\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/ovek-never-made"));
}

// A child of the test: sleeps until killed.
class Child {
public:
    Child() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Until the new program's arguments are in place: the spawn returns while
    // the child may still be in execve, when its command line reads empty.
    bool wait_exec(int ms) const {
        for (int waited = 0; waited <= ms; waited += 5) {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
            std::string line;
            if (std::getline(in, line, '\0') && line == "sleep") return true;
            usleep(5000);
        }
        return false;
    }
    // The wait status once it has ended within the time.
    std::optional<int> ended_within(int ms) {
        for (int waited = 0; waited <= ms; waited += 5) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            usleep(5000);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST_F(ProcessList, ListsTheTestsOwnChildFromTheRealTable) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.wait_exec(2000));
    // Only this process, read from the host's real table through a link.
    std::filesystem::create_directories(proc_dir());
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(child.pid()),
                                              proc_dir() + "/" + std::to_string(child.pid()));
    platform::set_proc_dir(proc_dir());
    request(401, "");
    std::vector<Frame> got = replies();
    ASSERT_EQ(got.size(), 2u);
    std::string head = "2 " + std::to_string(child.pid()) + " 1 \"sleep\" \"";
    EXPECT_EQ(got[0].tag, 402);
    EXPECT_EQ(got[0].payload.rfind(head, 0), 0u) << got[0].payload;
}

// On the host's own table the simulated device's processes come first: the
// agent (here the test itself) and what it started, before process 1 and the
// kernel threads. A test's table is listed in pid order (above).
TEST_F(ProcessList, TheDevicesOwnProcessesComeFirst) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.wait_exec(2000));
    platform::set_proc_dir("");
    std::istringstream ps(platform::process_table());
    std::vector<long> pids;
    std::string line;
    std::getline(ps, line);  // the heading
    while (std::getline(ps, line)) pids.push_back(std::strtol(line.c_str(), nullptr, 10));
    ASSERT_GE(pids.size(), 2u);
    EXPECT_EQ(pids[0], getpid());
    auto child_at = std::find(pids.begin(), pids.end(), child.pid());
    auto init_at = std::find(pids.begin(), pids.end(), 1L);
    ASSERT_NE(child_at, pids.end());
    EXPECT_LT(child_at, init_at);
}

TEST_F(ProcessList, KillEndsTheTestsOwnChild) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    std::string pid = std::to_string(child.pid());
    request(404, pid + " ignored");
    EXPECT_EQ(replies(), (std::vector<Frame>{{405, pid}}));
    std::optional<int> status = child.ended_within(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_EQ(command_log(), "(missing)");
}

TEST_F(ProcessList, KillOfNoNumberSignalsNothing) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    // 4294967297 would wrap to 1 through atoi; 12abc is no whole number.
    for (const char* arg : {"0", "word", "%d%s%n", "-5", "4294967297", "12abc"}) {
        SCOPED_TRACE(arg);
        request(404, arg);
        EXPECT_EQ(replies(), (std::vector<Frame>{{405, arg}}));
    }
    request(404, "");
    EXPECT_TRUE(replies().empty());
    EXPECT_FALSE(child.ended_within(0).has_value());
    EXPECT_EQ(command_log(), "(missing)");
}

// Process 1, the agent and its parent are never signalled; the request is logged.
TEST_F(ProcessList, KillOutsideTheRuleIsLoggedOnly) {
    std::string self = std::to_string(getpid()), parent = std::to_string(getppid());
    for (const std::string& arg : {std::string("1"), self, parent}) {
        request(404, arg);
        EXPECT_EQ(replies(), (std::vector<Frame>{{405, arg}}));
    }
    EXPECT_EQ(command_log(), "kill -9 1\nkill -9 " + self + "\nkill -9 " + parent + "\n");
}

// The simulated device must not reach the host's other processes: one of
// the agent's own user outside the agent's tree (here: one the test starts and
// lets go, so that process 1 or a subreaper adopts it; it ends by itself) is
// left alone.
TEST_F(ProcessList, ProcessesOutsideTheAgentsTreeAreLeftAlone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t orphan = fork();
        if (orphan == 0) {
            setsid();
            close(fds[0]);
            close(fds[1]);
            sleep(3);
            _exit(0);
        }
        ssize_t n = write(fds[1], &orphan, sizeof orphan);
        _exit(n == sizeof orphan ? 0 : 1);
    }
    close(fds[1]);
    pid_t orphan = -1;
    ASSERT_EQ(read(fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    close(fds[0]);
    int status = 0;
    waitpid(middle, &status, 0);
    request(404, std::to_string(orphan));
    EXPECT_EQ(replies(), (std::vector<Frame>{{405, std::to_string(orphan)}}));
    EXPECT_EQ(kill(orphan, 0), 0) << "a host process outside the agent's tree was killed";
    EXPECT_EQ(command_log(), "kill -9 " + std::to_string(orphan) + "\n");
}

}  // namespace
}  // namespace programstest
