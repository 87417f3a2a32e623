// Replacing a file whole: a crash at any point leaves the old or the new
// content, never a cut or empty file.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devconf/config_store.h"
#include "devconf_fixture.h"
#include "platform/crash_point.h"
#include "platform/file_writer.h"

namespace {

using devtest::DeviceRootTest;
using devtest::read_file;

// Set only in the forked child, which alone installs the hook; the parent's copy stays null.
const char* CrashAt = nullptr;

void crash_hook(const char* stage) {
    // _exit ends the process at once, without stdio flushes or exit handlers, much as a crash
    // would; 42 tells this exit from the child's plain 0.
    if (std::strcmp(stage, CrashAt) == 0) _exit(42);
}

struct CrashCase {
    const char* stage;
    bool new_content;
};

class InterruptedRewrite : public DeviceRootTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(InterruptedRewrite, LeavesOldOrNewStore) {
    devtest::capture_output([] { ASSERT_EQ(devconf::main_init(), 0); });
    const std::string conf = dev("/etc/ovekagent.conf");
    const std::string before = read_file(conf);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CrashAt = GetParam().stage;
        platform::set_crash_hook(crash_hook);
        devconf::ini_setstr("eth0:ipaddress", "10.20.30.40");
        devconf::store_rewrite();
        _exit(0);  // the hook did not fire
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the rewrite never reached " << GetParam().stage;

    std::string after = read_file(conf);
    if (GetParam().new_content) {
        std::string want = before;
        want.replace(want.find("192.168.3.127"), 13, "10.20.30.40");
        EXPECT_EQ(after, want);
    } else {
        EXPECT_EQ(after, before);
    }
    // The next rewrite in this process replaces the file and the leftover.
    devconf::ini_setstr("eth0:ipaddress", "10.1.1.1");
    EXPECT_EQ(devconf::store_rewrite(), 0);
    EXPECT_NE(read_file(conf).find("10.1.1.1\n"), std::string::npos);
    EXPECT_FALSE(devtest::file_exists(platform::replace_temp_path(conf)));
}

// The rename is the dividing line: a stop after writing or syncing leaves the old store, one after
// renaming leaves the new.
INSTANTIATE_TEST_SUITE_P(Stages, InterruptedRewrite,
                         ::testing::Values(CrashCase{"written", false}, CrashCase{"synced", false},
                                           CrashCase{"renamed", true}),
                         [](const auto& info) { return std::string(info.param.stage); });

class FileReplaceTest : public DeviceRootTest {};

TEST_F(FileReplaceTest, FailedReplacementKeepsTheOldFile) {
    const std::string p = dev("/etc/target");
    devtest::write_file(p, "old content\n");
    // The temporary name is taken by a folder that cannot be removed.
    devtest::write_file(platform::replace_temp_path(p) + "/blocker", "");
    EXPECT_EQ(platform::replace_file(p, "new content\n"), -1);
    EXPECT_EQ(read_file(p), "old content\n");
}

TEST_F(FileReplaceTest, ModeIsGivenKeptOrDefault) {
    const std::string given = dev("/etc/given"), kept = dev("/etc/kept"), fresh = dev("/etc/fresh");
    ASSERT_EQ(platform::replace_file(given, "a", {.mode = 0111}), 0);
    EXPECT_EQ(devtest::file_mode(given), 0111u);

    devtest::write_file(kept, "old");
    ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
    ASSERT_EQ(platform::replace_file(kept, "new"), 0);
    EXPECT_EQ(devtest::file_mode(kept), 0604u);
    EXPECT_EQ(read_file(kept), "new");

    mode_t mask = umask(022);
    ASSERT_EQ(platform::replace_file(fresh, "x"), 0);
    umask(mask);
    EXPECT_EQ(devtest::file_mode(fresh), 0644u);
}

}  // namespace
