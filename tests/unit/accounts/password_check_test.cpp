// Password checks against the device's passwd and shadow files, in every hash
// scheme libcrypt offers, with hashes made here under fixed salts.
#include <string>

#include "accounts/umngr_auth.h"
#include "accounts_fixture.h"

namespace accountstest {
namespace {

using accounts::umngr_validate_authentication;

const char* const PASSWORD = "s3cret";
const char* const ALICE_PASSWD = "alice:x:1000:100:Alice:/home/alice:/bin/sh\n";

struct Scheme {
    const char* label;
    std::string setting;
};
void PrintTo(const Scheme& k, std::ostream* os) { *os << k.label; }

const Scheme Schemes[] = {
    {"des", "ab"},
    {"md5", "$1$saltsalt$"},
    {"sha512", "$6$saltsalt$"},
    {"yescrypt", yescrypt_setting()},
};

class PasswordCheck : public DeviceRoot, public ::testing::WithParamInterface<Scheme> {
protected:
    // Empty when the scheme has no setting or libcrypt refuses it. The skip itself is left to the
    // test body, because GTEST_SKIP returns from the function it stands in and so would not end
    // the test from here.
    std::string hash_or_skip() {
        std::string h = GetParam().setting.empty() ? std::string() : make_hash(PASSWORD, GetParam().setting.c_str());
        return h;
    }
};

TEST_P(PasswordCheck, RightPasswordOnlyMatchesTheWholeHash) {
    std::string hash = hash_or_skip();
    if (hash.empty()) GTEST_SKIP() << "libcrypt cannot make " << GetParam().label << " hashes";
    write_file("/etc/passwd", ALICE_PASSWD);
    write_file("/etc/shadow", "root:*:12341:0:99999:7:::\nalice:" + hash + ":12341:0:99999:7:::\n", 0600);

    // 0 means accepted and 1 refused. The second password differs in the case of one letter, and
    // bob has no entry in either file.
    EXPECT_EQ(umngr_validate_authentication("alice", PASSWORD), 0);
    EXPECT_EQ(umngr_validate_authentication("alice", "s3creT"), 1);
    EXPECT_EQ(umngr_validate_authentication("alice", ""), 1);
    EXPECT_EQ(umngr_validate_authentication("bob", PASSWORD), 1);
}

// A stored hash that is only the start of the right one must not match: a
// comparison over the shorter length, or a computed hash cut short, would.
TEST_P(PasswordCheck, StoredHashCutShortNeverMatches) {
    std::string hash = hash_or_skip();
    if (hash.empty()) GTEST_SKIP() << "libcrypt cannot make " << GetParam().label << " hashes";
    write_file("/etc/passwd", ALICE_PASSWD);
    // The sha512 hash has 98 characters and is tried at 97 and 51. The DES hash has 13 and the MD5
    // one 34, so for them the cut at 51 is left out by the check below.
    for (size_t cut : {hash.size() - 1, size_t{51}}) {
        if (cut >= hash.size()) continue;
        write_file("/etc/shadow", "alice:" + hash.substr(0, cut) + ":12341:0:99999:7:::\n", 0600);
        EXPECT_EQ(umngr_validate_authentication("alice", PASSWORD), 1) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, PasswordCheck, ::testing::ValuesIn(Schemes),
                         [](const ::testing::TestParamInfo<Scheme>& i) { return std::string(i.param.label); });

using StoredHash = DeviceRoot;

TEST_F(StoredHash, WithoutShadowEntryThePasswdFieldServes) {
    std::string hash = make_hash(PASSWORD, "$6$saltsalt$");
    write_file("/etc/passwd", "alice:" + hash + ":1000:100::/home/alice:/bin/sh\n");
    write_file("/etc/shadow", "root:*:12341:0:99999:7:::\n", 0600);
    EXPECT_EQ(umngr_validate_authentication("alice", PASSWORD), 0);
    EXPECT_EQ(umngr_validate_authentication("alice", "wrong"), 1);

    // No shadow file at all: the same.
    unlink(host_path("/etc/shadow").c_str());
    EXPECT_EQ(umngr_validate_authentication("alice", PASSWORD), 0);
}

// Both files hold a usable hash for alice, but the passwd one must not serve as a second chance:
// its password is refused.
TEST_F(StoredHash, ShadowEntryTakesPrecedenceOverThePasswdField) {
    write_file("/etc/passwd", "alice:" + make_hash("other", "$6$saltsalt$") + ":1000:100::/home/alice:/bin/sh\n");
    write_file("/etc/shadow", "alice:" + make_hash(PASSWORD, "$6$saltsalt$") + ":12341:0:99999:7:::\n", 0600);
    EXPECT_EQ(umngr_validate_authentication("alice", PASSWORD), 0);
    EXPECT_EQ(umngr_validate_authentication("alice", "other"), 1);
}

// An empty passwd text means that the file is absent, while an empty shadow text is written as an
// empty file.
struct Refusal {
    const char* label;
    std::string passwd;
    std::string shadow;
    const char* password;
};

// Stored values that are no hash of any password.
TEST_F(StoredHash, EmptyLockedOrPlaceholderNeverMatches) {
    const std::string good = make_hash(PASSWORD, "$6$saltsalt$");
    // In several cases the password equals the stored text itself, such as x against x, so a plain
    // comparison would accept it. The locked entry holds the right hash behind an exclamation
    // mark, which has to spoil the match.
    const Refusal cases[] = {
        {"empty shadow hash", ALICE_PASSWD, "alice::12341:0:99999:7:::\n", ""},
        {"empty passwd field, no shadow entry", "alice::1000:100::/:/bin/sh\n", "", ""},
        {"placeholder x, no shadow entry", ALICE_PASSWD, "", "x"},
        {"locked hash", ALICE_PASSWD, "alice:!" + good + ":12341:0:99999:7:::\n", PASSWORD},
        {"star", ALICE_PASSWD, "alice:*:12341:0:99999:7:::\n", "*"},
        {"shadow entry without passwd account", "bob:x:1:1::/:/bin/sh\n",
         "alice:" + good + ":12341:0:99999:7:::\n", PASSWORD},
        {"no passwd file", "", "alice:" + good + ":12341:0:99999:7:::\n", PASSWORD},
    };
    for (const Refusal& k : cases) {
        SCOPED_TRACE(k.label);
        // The cases share one root, so the file from the round before must be removed here.
        if (k.passwd.empty())
            unlink(host_path("/etc/passwd").c_str());
        else
            write_file("/etc/passwd", k.passwd);
        write_file("/etc/shadow", k.shadow, 0600);
        EXPECT_EQ(umngr_validate_authentication("alice", k.password), 1);
    }
}

// Covers a difference in the first and in the last character and a longer text on either side,
// since a prefix must not count as equal.
TEST(HashEqual, WholeTextsOnly) {
    EXPECT_TRUE(accounts::hash_equal("abc", "abc"));
    EXPECT_TRUE(accounts::hash_equal("", ""));
    EXPECT_FALSE(accounts::hash_equal("abc", "abd"));
    EXPECT_FALSE(accounts::hash_equal("abc", "abcd"));
    EXPECT_FALSE(accounts::hash_equal("abcd", "abc"));
    EXPECT_FALSE(accounts::hash_equal("xbc", "abc"));
}

// A whole hash works as a setting because crypt reads the scheme and salt from its start, so the
// result is the same hash again. One character is too short for a DES salt, and like an empty
// setting or a null password it gives an empty string.
TEST(PwEncrypt, KeepsSchemeAndSaltOfAWholeHashAndIsNeverCut) {
    std::string sha = make_hash(PASSWORD, "$6$saltsalt$");
    ASSERT_GT(sha.size(), 51u);
    EXPECT_EQ(accounts::pw_encrypt(PASSWORD, sha.c_str()), sha);
    EXPECT_EQ(accounts::pw_encrypt(PASSWORD, "ab"), make_hash(PASSWORD, "ab"));
    EXPECT_EQ(accounts::pw_encrypt(PASSWORD, "x"), "");
    EXPECT_EQ(accounts::pw_encrypt(PASSWORD, ""), "");
    EXPECT_EQ(accounts::pw_encrypt(nullptr, "ab"), "");
}

}  // namespace
}  // namespace accountstest
