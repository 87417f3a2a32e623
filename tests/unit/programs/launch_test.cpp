// The auto-launch list: listing (571), rebuilding (574 ... 575) and adding
// (576), the file replaced whole through a temporary file and kept at 0111.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/crash_point.h"
#include "platform/file_writer.h"
#include "programs/launchmgr.h"
#include "programs_fixture.h"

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
        EXPECT_TRUE(programs::LaunchList.empty());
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
        EXPECT_TRUE(programs::LaunchList.empty());
    }
    // A bad line for a slot that is ignored anyway does not matter.
    update({"0 \"/bin/x\" #a\nb", "1 \"/bin/c\" #"});
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/c \n");
}

// Lines wait for the next 575 from any connection.
TEST_F(AutoLaunch, PendingLinesAreSharedUntilTheNextEnd) {
    request(574, "1 \"/bin/a\" #");
    request(571, "");
    replies();
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n");
    request(575, "");
    EXPECT_EQ(read_file(BOOT), "#!/bin/sh\n/bin/a \n");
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
