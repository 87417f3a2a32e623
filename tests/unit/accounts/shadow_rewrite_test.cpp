// Password change through a rewrite of /etc/shadow: the file is replaced whole
// or not at all, keeps its owner and mode, and every other line as it was.
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/account_files.h"
#include "accounts/umngr_auth.h"
#include "accounts_fixture.h"

namespace accountstest {
namespace {

using accounts::umngr_change_password;
using accounts::umngr_validate_authentication;

const char* const PASSWD =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:100:Bob:/home/bob:/bin/sh\n"
    "carol:$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1:1002:100::/:/bin/sh\n";

class ShadowRewrite : public DeviceRoot {
protected:
    void SetUp() override {
        DeviceRoot::SetUp();
        write_file("/etc/passwd", PASSWD);
        shadow_ = "root:*:12341:0:99999:7:::\n"
                  "alice:" + make_hash("old", "$6$saltsalt$") + ":12341:0:99999:7:::\n"
                  "bob:" + make_hash("bobpw", "ab") + ":12341:0:99999:7:::\n";
        write_file("/etc/shadow", shadow_, 0600);
    }

    void expect_unchanged() {
        EXPECT_EQ(read_file("/etc/shadow"), shadow_);
        EXPECT_EQ(read_file("/etc/passwd"), PASSWD);
        EXPECT_FALSE(exists("/etc/.shadow.tmp"));
    }

    std::string shadow_;
};

TEST_F(ShadowRewrite, WrongOldPasswordWritesNothing) {
    EXPECT_EQ(umngr_change_password("alice", "wrong", "new"), -1);
    EXPECT_EQ(umngr_change_password("nobody", "old", "new"), -1);
    expect_unchanged();
}

int fail_at_second_line(int line) { return line == 1; }

TEST_F(ShadowRewrite, WriteFailingMidwayLeavesTheOldFileAndNoTemporary) {
    accounts::rewrite_fault_hook = fail_at_second_line;
    EXPECT_EQ(umngr_change_password("alice", "old", "new"), 1);
    expect_unchanged();
    struct stat st {};
    ASSERT_EQ(stat(host_path("/etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(umngr_validate_authentication("alice", "old"), 0);
}

// carol logs in through her passwd field; nothing in the shadow file can take
// her new password, and saying "done" would be a lie.
TEST_F(ShadowRewrite, AccountWithoutShadowEntryIsReportedAsNotChanged) {
    EXPECT_EQ(umngr_validate_authentication("carol", "pw"), 0);
    EXPECT_EQ(umngr_change_password("carol", "pw", "new"), 1);
    expect_unchanged();
}

TEST_F(ShadowRewrite, MissingShadowFileIsAFailure) {
    unlink(host_path("/etc/shadow").c_str());
    EXPECT_EQ(umngr_change_password("carol", "pw", "new"), 1);
    EXPECT_FALSE(exists("/etc/shadow"));
    EXPECT_FALSE(exists("/etc/.shadow.tmp"));
}

// A temporary file left by an interrupted rewrite, world-readable: it is not
// reused, and the new shadow file does not inherit its mode.
TEST_F(ShadowRewrite, LeftoverTemporaryFileIsReplaced) {
    write_file("/etc/.shadow.tmp", "stale content\n", 0644);
    ASSERT_EQ(umngr_change_password("alice", "old", "new"), 0);
    EXPECT_FALSE(exists("/etc/.shadow.tmp"));
    struct stat st {};
    ASSERT_EQ(stat(host_path("/etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file("/etc/shadow").find("stale"), std::string::npos);
    EXPECT_EQ(umngr_validate_authentication("alice", "new"), 0);
}

TEST_F(ShadowRewrite, WorldAccessIsNeverCarriedOver) {
    write_file("/etc/shadow", shadow_, 0644);
    ASSERT_EQ(umngr_change_password("alice", "old", "new"), 0);
    struct stat st {};
    ASSERT_EQ(stat(host_path("/etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Lines the shadow parser does not take as entries are copied, not dropped.
TEST_F(ShadowRewrite, LinesThatAreNoEntriesSurvive) {
    shadow_ = "# local accounts\n\nroot:*:12341:0:99999:7:::\n"
              "odd:line:with:text:in:number:fields:x:y\n"
              "alice:" + make_hash("old", "ab") + ":12341:0:99999:7:::\n"
              "last:*:1:2:3:4:::";  // no newline
    write_file("/etc/shadow", shadow_, 0600);
    ASSERT_EQ(umngr_change_password("alice", "old", "new"), 0);
    std::string now = read_file("/etc/shadow");
    std::string alice = "alice:" + make_hash("new", "ab") + ":12341:0:99999:7:::\n";
    EXPECT_EQ(now, "# local accounts\n\nroot:*:12341:0:99999:7:::\n"
                   "odd:line:with:text:in:number:fields:x:y\n" + alice + "last:*:1:2:3:4:::");
}

}  // namespace
}  // namespace accountstest
