// The agent's own /etc/passwd reader: which lines are accounts, and what
// their fields are.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "accounts/account_files.h"
#include "accounts_fixture.h"

namespace accountstest {
namespace {

using accounts::tlg_getpwent;
using accounts::tlg_getpwnam;

// A line of exactly `length` characters before its newline, named name, uid 1
// and gid `gid`; the comment field pads it.
std::string line_of(size_t length, const char* name, int gid) {
    // The padding takes what head and tail leave: for length 255, alice and gid 3 these are 12 and
    // 14 characters, so 229 are added. A length below head plus tail would make the unsigned
    // subtraction wrap to a huge count.
    std::string head = std::string(name) + ":x:1:" + std::to_string(gid) + ":";
    std::string tail = ":/home:/bin/sh";
    return head + std::string(length - head.size() - tail.size(), 'g') + tail + "\n";
}

// A line longer than a chunk whose bytes from 256 on read as alice's account
// with uid 9: a reader that resumed in the middle of the line would find it.
std::string long_line_hiding_alice(size_t length) {
    std::string hidden = "alice:x:9:9:hidden:/h:/bin/sh";
    // Head and padding fill exactly 256 bytes, so the hidden entry starts at offset 256. It has 29
    // characters, which makes 285 the shortest line this can return; a length of 300 appends 15
    // more to the shell field.
    std::string head = "bob:x:1:1:";
    std::string line = head + std::string(256 - head.size(), 'g') + hidden;
    if (line.size() < length) line += std::string(length - line.size(), 'g');
    return line + "\n";
}

// Where found is false, the fields after it are not checked. A null gecos or shell means that the
// case makes no claim about that field, unlike an empty string, which must match.
struct PasswdCase {
    const char* label;
    std::string content;
    const char* name;
    bool found;
    unsigned uid = 0;
    unsigned gid = 0;
    const char* gecos = nullptr;
    const char* shell = nullptr;
};
void PrintTo(const PasswdCase& k, std::ostream* os) { *os << k.label; }

const char* const ALICE = "alice:x:1000:100:Alice A:/home/alice:/bin/sh\n";

// Each content is a whole passwd file, so a case can also show that a skipped line does not end
// the search. With its newline a line of 255 characters takes 256 bytes and is read; one more
// character and it is skipped. Ids go up to 4294967295, the largest 32-bit value; 4294967296 makes
// the line unusable instead of wrapping to 0.
const PasswdCase Cases[] = {
    {"plain", ALICE, "alice", true, 1000, 100, "Alice A", "/bin/sh"},
    {"after_other_accounts", std::string("root:x:0:0:root:/root:/bin/sh\nbob:x:5:5::/:/bin/sh\n") + ALICE, "alice",
     true, 1000, 100, "Alice A", "/bin/sh"},
    {"first_of_two_wins", std::string(ALICE) + "alice:x:2000:200:Second:/h:/bin/sh\n", "alice", true, 1000, 100},
    {"shell_keeps_colons", "alice:x:1:2:g:/h:/bin/sh:-l:x\n", "alice", true, 1, 2, "g", "/bin/sh:-l:x"},
    {"empty_ids_are_zero", "alice:x:::g:/h:/bin/sh\n", "alice", true, 0, 0, "g", "/bin/sh"},
    {"empty_fields_allowed", "alice::1:2:::\n", "alice", true, 1, 2, "", ""},
    {"line_of_255_characters", line_of(255, "alice", 3), "alice", true, 1, 3},
    {"line_of_256_characters_skipped", line_of(256, "alice", 3), "alice", false},
    {"long_line_skipped_whole", long_line_hiding_alice(300) + line_of(40, "alice", 7), "alice", true, 1, 7},
    {"line_over_two_chunks_skipped_whole", long_line_hiding_alice(700) + line_of(40, "alice", 7), "alice", true, 1,
     7},
    {"long_last_line_without_newline", "bob:x:1:1:" + std::string(600, 'g'), "alice", false},
    {"final_line_without_newline_ignored", "bob:x:1:1::/:/bin/sh\nalice:x:1:2:g:/h:/bin/sh", "alice", false},
    {"comment_line", "#alice:x:1:2:g:/h:/bin/sh\n", "#alice", false},
    {"blank_first", " alice:x:1:2:g:/h:/bin/sh\n", " alice", false},
    {"tab_first", "\talice:x:1:2:g:/h:/bin/sh\n", "\talice", false},
    {"empty_lines_skipped", std::string("\n\n") + ALICE, "alice", true, 1000, 100},
    {"six_fields_skipped", "alice:x:1:2:g:/h\n", "alice", false},
    {"non_numeric_gid_then_good_line", "alice:x:1:abc:g:/h:/bin/sh\nalice:x:1:5:g:/h:/bin/sh\n", "alice", true, 1, 5},
    {"uid_with_trailing_text", "alice:x:12abc:2:g:/h:/bin/sh\n", "alice", false},
    {"uid_beyond_32_bits", "alice:x:4294967296:2:g:/h:/bin/sh\n", "alice", false},
    {"largest_uid", "alice:x:4294967295:2:g:/h:/bin/sh\n", "alice", true, 4294967295u, 2},
    {"name_case_matters", "Alice:x:1:2:g:/h:/bin/sh\n", "alice", false},
    {"name_prefix_is_not_a_match", "alicia:x:1:2:g:/h:/bin/sh\nali:x:1:2:g:/h:/bin/sh\n", "alice", false},
    {"wanted_name_longer", "alice:x:1:2:g:/h:/bin/sh\n", "alice2", false},
    {"empty_file", "", "alice", false},
};

class PasswdReader : public DeviceRoot, public ::testing::WithParamInterface<PasswdCase> {};

TEST_P(PasswdReader, FindsTheAccountByTheReadingRules) {
    const PasswdCase& k = GetParam();
    write_file("/etc/passwd", k.content);
    struct passwd* pw = tlg_getpwnam(k.name);
    if (!k.found) {
        EXPECT_EQ(pw, nullptr) << "found uid " << (pw ? pw->pw_uid : 0);
        return;
    }
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, k.name);
    EXPECT_EQ(pw->pw_uid, k.uid);
    EXPECT_EQ(pw->pw_gid, k.gid);
    if (k.gecos) {
        EXPECT_STREQ(pw->pw_gecos, k.gecos);
    }
    if (k.shell) {
        EXPECT_STREQ(pw->pw_shell, k.shell);
    }
}

// The labels become part of the test names, so they must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, PasswdReader, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<PasswdCase>& i) { return std::string(i.param.label); });

using PasswdLookup = DeviceRoot;

// Adds the password and home fields, which the table of cases leaves out.
TEST_F(PasswdLookup, AllSevenFieldsOfTheAccount) {
    write_file("/etc/passwd", ALICE);
    struct passwd* pw = tlg_getpwnam("alice");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_passwd, "x");
    EXPECT_STREQ(pw->pw_dir, "/home/alice");
}

TEST_F(PasswdLookup, NoNameOrNoFileFindsNothing) {
    // Cleared first, so that EINVAL can come just from the lookup without a name.
    errno = 0;
    EXPECT_EQ(tlg_getpwnam(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tlg_getpwnam("alice"), nullptr);  // no /etc/passwd under the root
}

TEST_F(PasswdLookup, HostAccountsAreNeverConsulted) {
    // root exists in every host's /etc/passwd, not in this device's.
    write_file("/etc/passwd", ALICE);
    EXPECT_EQ(tlg_getpwnam("root"), nullptr);
}

// Iterating an open file: each call resumes right after the line it returned,
// whether that line filled its chunk or not.
TEST_F(PasswdLookup, IterationReturnsUsableLinesInOrder) {
    // Of the six lines three are returned: the comment and the 400-character line are skipped, and
    // fourth has no newline. The lines first and third fill 256 bytes with their newline, so the
    // reader must neither lose nor reread the byte after them.
    std::string content = line_of(255, "first", 1) + "# comment\n" + long_line_hiding_alice(400) +
                          "second:x:2:2::/:/bin/sh\n" + line_of(255, "third", 3) + "fourth:x:4:4::/:/bin/sh";
    write_file("/etc/passwd", content);
    int fd = open(host_path("/etc/passwd").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The names are copied at every step, so the check does not depend on how long a returned
    // entry lives.
    std::vector<std::string> names;
    while (struct passwd* pw = tlg_getpwent(fd)) names.emplace_back(pw->pw_name);
    close(fd);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace accountstest
