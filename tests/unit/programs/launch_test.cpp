// The auto-launch list: listing (571), rebuilding (574 ... 575) and adding
// (576), the file replaced whole through a temporary file and kept at 0111.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vars.h"
#include "core/loop.h"
#include "platform/crash_point.h"
#include "platform/file_writer.h"
#include "programs/launchmgr.h"
#include "protocol/handler.h"
#include "support/state.h"
#include "programs_fixture.h"
#include "protocol/handler.h"
#include "support/wire.h"

namespace programstest {
namespace {

const char* const BOOT = "/etc/ovekagent.boot";
const char* const BOOT_TMP = "/etc/.ovekagent.boot.new";

class AutoLaunch : public ProgramsFixture {
protected:
    void SetUp() override {
        ProgramsFixture::SetUp();
        programs::autolch_init(1);
        replies();
    }
    void update(std::initializer_list<std::string> lines) {
        for (const std::string& l : lines) request(574, l);
        request(575, "");
    }
};

TEST_F(AutoLaunch, InitCreatesTheEmptyFileOnlyWhenMissing) {
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(BOOT), 0111u);
    write_file(BOOT, "#!/bin/sh\n/bin/a x\n", 0755);
    programs::autolch_init(1);
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/a x\n");
    EXPECT_EQ(mode_of(BOOT), 0111u);
}

TEST_F(AutoLaunch, ListShowsEachProgramLine) {
    write_file(BOOT, "#!/bin/sh\n/bin/a -x  y\n\n/bin/only\n/bin/b \n/bin/last 50%s", 0111);
    request(571, "");
    std::vector<Frame> expected = {
        {572, "1 \"/bin/a\" #-x  y"},
        {572, "3 \"/bin/only\" #"},  // the empty line keeps its number
        {572, "4 \"/bin/b\" #"},
        {572, "5 \"/bin/last\" #50%s"},
        {573, ""},
    };
    EXPECT_EQ(replies(), expected);
    EXPECT_EQ(mode_of(BOOT), 0111u);  // read and left as it was
}

TEST_F(AutoLaunch, ListRepairsAMissingOrDamagedFile) {
    for (const char* content : {"", "#!/bin/bash\n/bin/a\n", "/bin/a\n"}) {
        SCOPED_TRACE(content);
        if (*content)
            write_file(BOOT, content, 0111);
        else
            unlink(host_path(BOOT).c_str());
        request(571, "");
        EXPECT_EQ(replies(), (std::vector<Frame>{{573, ""}}));
        EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n");
        EXPECT_EQ(mode_of(BOOT), 0111u);
    }
}

TEST_F(AutoLaunch, UpdateWritesSlotsUpToTheFirstEmptyOne) {
    struct Case {
        std::vector<std::string> lines;
        std::string file;
    };
    const Case cases[] = {
        {{}, "#!/bin/sh\n"},
        {{"1 \"/bin/a\" #-x y", "2 \"/bin/b\" #"}, "#!/bin/sh\n/bin/a -x y\n/bin/b \n"},
        // Slot 2 is empty and ends the list.
        {{"1 \"/bin/a\" #x", "3 \"/bin/c\" #z"}, "#!/bin/sh\n/bin/a x\n"},
        {{"0 \"/bin/zero\" #", "10 \"/bin/ten\" #", "1 \"/bin/a\" #"}, "#!/bin/sh\n/bin/a \n"},
        // A later line for a slot replaces the earlier one; arrival order is not slot order.
        {{"2 \"/bin/b\" #2", "1 \"/bin/a\" #1", "1 \"/bin/a2\" #1b"}, "#!/bin/sh\n/bin/a2 1b\n/bin/b 2\n"},
        {{"1 /bin/plain"}, "#!/bin/sh\n/bin/plain \n"},
        {{"1 \"/bin/a\"    #spaced  args"}, "#!/bin/sh\n/bin/a spaced  args\n"},
        {{"1 \"/bin/" + std::string(1100, 'p') + "\" #a"}, "#!/bin/sh\n/bin/" + std::string(1018, 'p') + " a\n"},
        {{"1 \"/bin/b\" #" + std::string(1100, 'a')}, "#!/bin/sh\n/bin/b " + std::string(1023, 'a') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const std::string& l : c.lines) request(574, l);
        EXPECT_TRUE(replies().empty());
        request(575, "");
        EXPECT_EQ(replies(), (std::vector<Frame>{{575, ""}}));
        EXPECT_EQ(read_file(BOOT), c.file);
        EXPECT_EQ(mode_of(BOOT), 0111u);
        EXPECT_EQ(programs::pending_lines(c_), 0u);
    }
}

// No request can add a second line to the script: the whole update is refused.
TEST_F(AutoLaunch, UpdateWithALineBreakWritesNothing) {
    update({"1 \"/bin/a\" #x"});
    replies();
    const std::string before = read_file(BOOT);
    for (std::string bad : {std::string("1 \"/bin/a\" #x\nreboot"), std::string("2 \"/bin/a\nreboot\" #"),
                            std::string("1 \"/bin/a\" #x\rreboot"), std::string("1 \"/bin/a\" #x\0reboot", 19)}) {
        update({"1 \"/bin/ok\" #", bad});
        EXPECT_EQ(replies(), (std::vector<Frame>{{575, ""}}));
        EXPECT_EQ(read_file(BOOT), before);
        EXPECT_EQ(programs::pending_lines(c_), 0u);
    }
    // A bad line for a slot that is ignored anyway does not matter.
    update({"0 \"/bin/x\" #a\nb", "1 \"/bin/c\" #"});
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/c \n");
}

// Each connection edits on its own: its lines wait for its own 575, and a
// connection that closes takes its pending lines with it.
TEST_F(AutoLaunch, PendingLinesBelongToTheirConnection) {
    int other_peer = -1;
    core::Connection* other = unitsupport::connect_socketpair(&other_peer, core::CONN_LOGGED_IN, htonl(0x7f000003), 7001);
    ASSERT_NE(other, nullptr);
    auto send = [](core::Connection* c, uint16_t tag, std::string line) {
        line.push_back('#');
        protocol::dispatch_command(c, tag, static_cast<uint16_t>(line.size() - 1), line.data());
    };
    request(574, "1 \"/bin/mine\" #");
    send(other, 574, "1 \"/bin/theirs\" #t");
    send(other, 574, "2 \"/bin/theirs2\" #");
    EXPECT_EQ(programs::pending_lines(c_), 1u);
    EXPECT_EQ(programs::pending_lines(other), 2u);
    send(other, 575, "");
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/theirs t\n/bin/theirs2 \n");
    request(575, "");
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/mine \n");

    // Lines of a connection that closes before its 575 are dropped with it.
    send(other, 574, "1 \"/bin/orphan\" #");
    core::destroy_connection(other);
    core::reap_connections();
    close(other_peer);
    request(575, "");
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n");
}

// Past the bound, the connection's edit is refused whole and the file kept.
TEST_F(AutoLaunch, TooManyPendingLinesRefuseTheEdit) {
    update({"1 \"/bin/kept\" #"});
    replies();
    for (size_t i = 0; i <= static_cast<size_t>(core::Max_Pending_Launch_Rows); ++i) request(574, "1 \"/bin/x\" #");
    EXPECT_EQ(programs::pending_lines(c_), static_cast<size_t>(core::Max_Pending_Launch_Rows));
    request(575, "");
    EXPECT_EQ(replies(), (std::vector<Frame>{{575, ""}}));
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/kept \n");
    EXPECT_EQ(programs::pending_lines(c_), 0u);
    // The next edit starts afresh.
    update({"1 \"/bin/next\" #"});
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/next \n");
}

TEST_F(AutoLaunch, CrashBeforeTheRenameKeepsTheOldList) {
    update({"1 \"/bin/a\" #x", "2 \"/bin/b\" #y"});
    const std::string before = read_file(BOOT);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The agent ends once the new list is complete and synced, before the rename.
        platform::set_crash_hook([](const char* point) {
            if (std::strcmp(point, "synced") == 0) _exit(0);
        });
        update({"1 \"/bin/new\" #"});
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the rewrite never reached its sync";
    EXPECT_EQ(read_file(BOOT), before);
    EXPECT_EQ(mode_of(BOOT), 0111u);
    EXPECT_EQ(read_file(BOOT_TMP), "#!/bin/sh\n/bin/new \n");  // what the crash left behind

    // The next write after the restart replaces the stale temporary file.
    update({"1 \"/bin/new\" #"});
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/new \n");
    EXPECT_FALSE(exists(BOOT_TMP));
    replies();
}

// On a full disk nothing is stored, and the manager is told so.
TEST_F(AutoLaunch, AddOnAFullDiskSaysNothingWasStored) {
    update({"1 \"/bin/a\" #x"});
    replies();
    const std::string before = read_file(BOOT);
    platform::set_write_fault(ENOSPC);
    request(576, "0 \"/bin/c\" #z");
    platform::set_write_fault(0);
    EXPECT_EQ(replies(),
              (std::vector<Frame>{{100, "/bin/c not added: /etc/ovekagent.boot cannot be written (No space left on device)"}}));
    EXPECT_EQ(read_file(BOOT), before);
    EXPECT_EQ(mode_of(BOOT), 0111u);
    request(576, "0 \"/bin/c\" #z");
    EXPECT_EQ(replies(), (std::vector<Frame>{{576, "#z"}}));
    EXPECT_EQ(read_file(BOOT), before + "/bin/c z\n");
}

TEST_F(AutoLaunch, AddAppendsOneNormalisedProgram) {
    struct Case {
        std::string payload;
        std::string reply;
        std::string line;  // appended; empty when nothing is
    };
    const Case cases[] = {
        {"0 \"/bin/a\" #-x y", "#-x y", "/bin/a -x y\n"},
        {"7 \"C:\\prog\\dir\\\" #arg", "#arg", "C:/prog/dir arg\n"},
        {"0 \"/bin/b\"", "", "/bin/b \n"},
        {"0 \"/bin/p\"   #100%d%s%n", "#100%d%s%n", "/bin/p 100%d%s%n\n"},
        {"0 /bin/q xyz", "xyz", "/bin/q yz\n"},
        {"0", "", ""},
        {"0 \"/bin/a\" #x\nreboot", "#x\nreboot", ""},
        {"0 \"/bin/a\nreboot\" #x", "#x", ""},
        {"0 \"/bin/a\" #x\rreboot", "#x\rreboot", ""},
    };
    std::string file = read_file(BOOT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        request(576, c.payload);
        EXPECT_EQ(replies(), (std::vector<Frame>{{576, c.reply}}));
        file += c.line;
        EXPECT_EQ(read_file(BOOT), file);
        EXPECT_EQ(mode_of(BOOT), 0111u);
    }
    // A NUL inside the payload: nothing written.
    request(576, std::string("0 \"/bin/a\" #x\0y", 15));
    EXPECT_EQ(replies(), (std::vector<Frame>{{576, "#x"}}));
    EXPECT_EQ(read_file(BOOT), file);
}

// The header is not examined, but no line is glued onto an unterminated last one.
TEST_F(AutoLaunch, AddKeepsLinesApart) {
    write_file(BOOT, "#!/bin/sh\n/bin/a x", 0111);
    request(576, "0 \"/bin/b\" #y");
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/a x\n/bin/b y\n");
    unlink(host_path(BOOT).c_str());
    request(576, "0 \"/bin/c\" #");
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/c \n");
    replies();
}

// An agent that is not root cannot open its own 0111 file: it adds its read
// bit for the open only. Run as root, the test plays such an agent in a child
// that has given up root; run as another user, every test above does this.
TEST_F(AutoLaunch, AgentThatIsNotRootReadsItsOwnFile) {
    if (geteuid() != 0) GTEST_SKIP() << "every read of the file above already runs as an ordinary user";
    const uid_t nobody = 65534;
    for (const char* d : {"", "/etc", "/sim"}) ASSERT_EQ(chown((root_ + d).c_str(), nobody, nobody), 0);
    unlink(host_path(BOOT).c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        if (programs::launch_file_replace("#!/bin/sh\n/bin/a x\n") != 0) _exit(3);
        request(571, "");
        struct stat st {};
        bool ok = replies() == std::vector<Frame>{{572, "1 \"/bin/a\" #x"}, {573, ""}} &&
                  stat(host_path(BOOT).c_str(), &st) == 0 && (st.st_mode & 07777) == 0111 && st.st_uid == nobody;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace programstest
