// The user and group commands (240-248) through the command table on a
// logged-in connection; the account files are compared byte for byte before
// and after, and the host's own account files are never touched.
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/account_files.h"
#include "accounts/umngr_auth.h"
#include "accounts_fixture.h"
#include "core/conn.h"
#include "protocol/handler.h"

namespace accountstest {
namespace {

// Other tests lean on these five lines: their number sets where the injected failures fall, and
// bob's line stands right before eve's so that the delete test can cut it out.
const char* const PASSWD =
    "root:x:0:0:root:/root:/bin/sh\n"
    "admin:x:0:0:Administrator:/home/admin:/bin/sh\n"
    "daemon:x:2:100:daemon:/:/bin/false\n"
    "bob:x:1001:100:Bob:/home/bob:/bin/sh\n"
    "eve:x:1002:100:Eve:/home/eve:/bin/sh\n";
// staff holds the highest id, 101, so new groups are expected to count up from 102. users has no
// member list, though bob and eve carry its id in passwd.
const char* const GROUP =
    "root:x:0:admin\n"
    "users:x:100:\n"
    "staff:x:101:\n";

// Reads the host's real path, with no prefix from the test root. A file that cannot be opened
// reads as an empty string, so the comparison before and after still works.
std::string host_file(const char* p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UserCommands : public CommandFixture {
protected:
    void SetUp() override {
        host_passwd_ = host_file("/etc/passwd");
        host_group_ = host_file("/etc/group");
        CommandFixture::SetUp();
        c_->conn_class = core::CONN_LOGGED_IN;
        shadow_ = "root:*:12341:0:99999:7:::\n"
                  "admin:" + make_hash("adminpw", "$6$salt$") + ":12341:0:99999:7:::\n"
                  "bob:" + make_hash("bobpw", "ab") + ":12340:1:90:14:30:20000:\n"
                  "eve:" + make_hash("evepw", "ab") + ":12340:0:99999:7:::\n";
        write_file("/etc/passwd", PASSWD);
        write_file("/etc/shadow", shadow_, 0640);
        write_file("/etc/group", GROUP);
        ASSERT_EQ(mkdir(host_path("/sim").c_str(), 0755), 0);
    }
    void TearDown() override {
        CommandFixture::TearDown();
        EXPECT_EQ(host_file("/etc/passwd"), host_passwd_);
        EXPECT_EQ(host_file("/etc/group"), host_group_);
    }
    void expect_files_unchanged() {
        EXPECT_EQ(read_file("/etc/passwd"), PASSWD);
        EXPECT_EQ(read_file("/etc/shadow"), shadow_);
        EXPECT_EQ(read_file("/etc/group"), GROUP);
    }
    std::string mode_of(const char* p) {
        struct stat st {};
        stat(host_path(p).c_str(), &st);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
        return buf;
    }

    std::string shadow_, host_passwd_, host_group_;
};

using Frames = std::vector<Frame>;
// An empty 240 is no proof of success: three of the refusals below send it too and put the reason
// in a 100 behind it.
const Frame Added{240, ""};

// Every refusal of 240 leaves all three files as they were.
TEST_F(UserCommands, AddRefusals) {
    struct Case {
        std::string payload;
        Frames replies;
    };
    auto fail = [](const std::string& u) { return Frame{100, "fail to add user <" + u + ">"}; };
    auto reason = [](const std::string& u, const std::string& why) {
        return Frame{100, "fail to add user <" + u + ">: " + why};
    };
    const Case cases[] = {
        {"", {}},
        {"abcdefghijklmnopq staff", {fail("abcdefghijklmnopq")}},
        {"al.ice staff", {fail("al.ice")}},
        {"a$b staff", {fail("a$b")}},
        {"\"a\nroot2::0:0::/:/bin/sh\" staff", {fail("a\nroot2::0:0::/:/bin/sh")}},
        {"\"\" staff", {fail("")}},
        {"staff users", {Added, {100, "Others groups have same name."}}},
        {"carol carol", {Added, {100, "Not allow username & groupname same."}}},
        {"bob staff", {Added, {100, "The user is already exit."}}},
        {"carol", {fail("carol")}},
        {"carol nosuchgroup", {fail("carol")}},
        // What the account files, addgroup, shells or terminals would take for syntax.
        {"\"a b\" staff", {reason("a b", "a name holds no blank")}},
        {"\"a\tb\" staff", {reason("a\tb", "a name holds no blank")}},
        {"\"a\rb\" staff", {reason("a\rb", "a name holds only printable ASCII characters")}},
        {"\"a\x1b" "b\x07\" staff", {reason("a\x1b" "b\x07", "a name holds only printable ASCII characters")}},
        {"caf\xc3\xa9 staff", {reason("caf\xc3\xa9", "a name holds only printable ASCII characters")}},
        {"+nis staff", {reason("+nis", "a name does not start with '-', '+' or '#'")}},
        {"#x staff", {reason("#x", "a name does not start with '-', '+' or '#'")}},
        {"a/b staff", {reason("a/b", "a name holds no '/'")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        request(240, c.payload);
        EXPECT_EQ(replies(), c.replies);
        expect_files_unchanged();
    }
}

TEST_F(UserCommands, AddedAccountLogsInWithItsName) {
    request(240, "alice staff");
    EXPECT_EQ(replies(), Frames{Added});
    // 101 is the id of staff in GROUP. The user id is 0, and the comment, home and shell fields
    // match those of root's line.
    EXPECT_EQ(read_file("/etc/passwd"), std::string(PASSWD) + "alice:x:0:101:root:/root:/bin/sh\n");
    // The initial hash's salt, with the name as password.
    EXPECT_EQ(read_file("/etc/shadow"), shadow_ + "alice:" + make_hash("alice", "ov") + ":12341:0:99999:7:::\n");
    EXPECT_EQ(read_file("/etc/group"), GROUP);
    EXPECT_EQ(mode_of("/etc/shadow"), "0640");
    EXPECT_EQ(mode_of("/etc/passwd"), "0644");
    EXPECT_EQ(accounts::umngr_validate_authentication("alice", "alice"), 0);
    EXPECT_NE(accounts::umngr_validate_authentication("alice", "ovek"), 0);

    int peer = -1;
    core::Connection* other = unitsupport::connect_socketpair(&peer, core::CONN_REMOTE, 0x0300007f, 7001);
    ASSERT_NE(other, nullptr);
    // The trailing # lies outside the length of 11 passed below. A handler that read past the
    // length would see the password alice# and refuse the login.
    std::vector<char> login = {'a', 'l', 'i', 'c', 'e', ' ', 'a', 'l', 'i', 'c', 'e', '#'};
    protocol::dispatch_command(other, 25, 11, login.data());
    EXPECT_EQ(other->conn_class, core::CONN_LOGGED_IN);
    close(peer);
}

// Names common systems accept stay accepted (the device's rules refuse '.' and '-').
TEST_F(UserCommands, AddKeepsOrdinaryNames) {
    std::string passwd = PASSWD;
    for (const char* name : {"Op_3", "_svc", "x9"}) {
        SCOPED_TRACE(name);
        request(240, std::string(name) + " staff");
        EXPECT_EQ(replies(), Frames{Added});
        passwd += std::string(name) + ":x:0:101:root:/root:/bin/sh\n";
        EXPECT_EQ(read_file("/etc/passwd"), passwd);
    }
}

// An unterminated last line stays a line of its own.
TEST_F(UserCommands, AddAfterAnUnterminatedLine) {
    std::string passwd = std::string(PASSWD) + "tail:x:1003:100::/:/bin/sh";
    write_file("/etc/passwd", passwd);
    request(240, "alice users");
    EXPECT_EQ(replies(), Frames{Added});
    // The missing newline is added in front of the new line. Without it the account would run on
    // from tail's shell field and be no entry of its own.
    EXPECT_EQ(read_file("/etc/passwd"), passwd + "\nalice:x:0:100:root:/root:/bin/sh\n");
}

// Neither file gets a line when either cannot be changed.
TEST_F(UserCommands, AddIsAllOrNothing) {
    static int calls;
    static int fail_at;
    calls = 0;
    fail_at = 5;  // the first line of /etc/shadow, after the five of /etc/passwd
    // The hook ignores the line number it gets and counts calls across both files: calls 0 to 4
    // pass for passwd, call 5 fails on the first shadow line, and later ones pass again.
    accounts::rewrite_fault_hook = [](int) { return calls++ == fail_at ? 1 : 0; };
    request(240, "alice staff");
    EXPECT_EQ(replies(), (Frames{{100, "fail to add user <alice>"}}));
    expect_files_unchanged();
    EXPECT_FALSE(exists("/etc/.passwd.tmp"));
    EXPECT_FALSE(exists("/etc/.shadow.tmp"));
    accounts::rewrite_fault_hook = nullptr;

    unlink(host_path("/etc/shadow").c_str());
    request(240, "alice staff");
    EXPECT_EQ(replies(), (Frames{{100, "fail to add user <alice>"}}));
    EXPECT_EQ(read_file("/etc/passwd"), PASSWD);
    EXPECT_FALSE(exists("/etc/shadow"));

    write_file("/etc/shadow", shadow_, 0640);
    unlink(host_path("/etc/passwd").c_str());
    request(240, "alice staff");
    EXPECT_EQ(replies(), (Frames{{100, "fail to add user <alice>"}}));
    EXPECT_EQ(read_file("/etc/shadow"), shadow_);
}

TEST_F(UserCommands, DeleteRemovesBothLines) {
    // 241 comes back for a refusal as well as for a deletion; a 100 in front of it tells them
    // apart. An unknown user draws no 100, and an empty payload draws no answer.
    request(241, "root");
    EXPECT_EQ(replies(), (Frames{{100, "Root user must exit."}, {241, ""}}));
    expect_files_unchanged();
    request(241, "nobody");
    EXPECT_EQ(replies(), (Frames{{241, ""}}));
    expect_files_unchanged();
    request(241, "");
    EXPECT_TRUE(replies().empty());

    // Only the first word names the account; the second is ignored.
    request(241, "bob extra");
    EXPECT_EQ(replies(), (Frames{{241, ""}}));
    std::string passwd = PASSWD, shadow = shadow_;
    // Cuts from the start of bob's line to the start of eve's, so it holds only while the two
    // stand next to each other. The first match of each name is the line start, as the home field
    // comes later.
    passwd.erase(passwd.find("bob:"), passwd.find("eve:") - passwd.find("bob:"));
    shadow.erase(shadow.find("bob:"), shadow.find("eve:") - shadow.find("bob:"));
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_EQ(read_file("/etc/shadow"), shadow);
    EXPECT_EQ(read_file("/etc/group"), GROUP);
    EXPECT_EQ(mode_of("/etc/shadow"), "0640");
}

// The device keeps a superuser (user id 0): without one nobody could manage it.
TEST_F(UserCommands, DeleteKeepsTheLastSuperuser) {
    const std::string passwd = "admin:x:0:0:Administrator:/home/admin:/bin/sh\n"
                               "bob:x:1001:100:Bob:/home/bob:/bin/sh\n";
    write_file("/etc/passwd", passwd);
    auto last = [](const std::string& u) {
        return Frame{100, "cannot delete user <" + u + ">: it is the device's last superuser (user id 0)"};
    };
    request(241, "admin");
    EXPECT_EQ(replies(), (Frames{last("admin"), {241, ""}}));
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_EQ(read_file("/etc/shadow"), shadow_);

    request(240, "carol staff");
    EXPECT_EQ(replies(), Frames{Added});
    request(241, "admin");
    EXPECT_EQ(replies(), (Frames{{241, ""}}));
    EXPECT_EQ(read_file("/etc/passwd"), "bob:x:1001:100:Bob:/home/bob:/bin/sh\ncarol:x:0:101:root:/root:/bin/sh\n");
    request(241, "carol");
    EXPECT_EQ(replies(), (Frames{last("carol"), {241, ""}}));
    request(241, "bob");  // not a superuser: no bound
    EXPECT_EQ(replies(), (Frames{{241, ""}}));
    EXPECT_EQ(read_file("/etc/passwd"), "carol:x:0:101:root:/root:/bin/sh\n");
}

TEST_F(UserCommands, DeleteThatFailsChangesNeitherFile) {
    static int calls;
    calls = 0;
    accounts::rewrite_fault_hook = [](int) { return calls++ == 5 ? 1 : 0; };
    request(241, "bob");
    EXPECT_EQ(replies(), (Frames{{100, "fail to delete user <bob>"}, {241, ""}}));
    expect_files_unchanged();
}

TEST_F(UserCommands, ListUsersOfAGroup) {
    // Membership follows the group id in passwd, not the member list in the group file: users has
    // an empty list and still yields eve and bob. Each user comes in a 243, and 244 closes the
    // list.
    request(242, "users");
    // Last to first; daemon (id 2) is not listed.
    EXPECT_EQ(replies(), (Frames{{243, "\"users\" \"eve\""}, {243, "\"users\" \"bob\""}, {244, "users"}}));
    request(242, "root");
    EXPECT_EQ(replies(), (Frames{{243, "\"root\" \"admin\""}, {243, "\"root\" \"root\""}, {244, "root"}}));
    request(242, "staff");
    EXPECT_EQ(replies(), (Frames{{244, "staff"}}));
    unlink(host_path("/etc/passwd").c_str());
    request(242, "users");
    EXPECT_EQ(replies(), (Frames{{244, "users"}}));
}

TEST_F(UserCommands, AssignIsIgnored) {
    request(245, "bob staff");
    EXPECT_TRUE(replies().empty());
    expect_files_unchanged();
}

TEST_F(UserCommands, GroupAddRunsAddgroupWithOneArgument) {
    struct Case {
        std::string name;
        Frames replies;
        std::string group_line;  // appended to /etc/group; empty when nothing is
        std::string logged;      // the command log's new line
    };
    auto fail = [](const std::string& g) { return Frame{100, "fail to add group <" + g + ">"}; };
    auto why = [](const std::string& g, const std::string& reason) {
        return Frame{100, "fail to add group <" + g + ">: " + reason};
    };
    const std::string lead = "a name does not start with '-', '+' or '#'";
    const Case cases[] = {
        {"bob", {{100, "Do not accept same user name & group name."}}, "", ""},
        {"101", {{100, "user name conflict with group id."}}, "", ""},
        {"100abc", {{100, "user name conflict with group id."}}, "", ""},
        {"4294967397", {{246, ""}}, "4294967397:x:102:\n", "addgroup 4294967397\n"},  // would wrap to 101
        // The number test does not apply to 0.
        {"0", {{246, ""}}, "0:x:103:\n", "addgroup 0\n"},
        {"a;c$(reboot)", {{246, ""}}, "a;c$(reboot):x:104:\n", "addgroup 'a;c$(reboot)'\n"},
        {"ops", {{246, ""}}, "ops:x:105:\n", "addgroup ops\n"},
        {"ops", {fail("ops"), {246, ""}}, "", "addgroup ops\n"},
        {"ops-team.2_b", {{246, ""}}, "ops-team.2_b:x:106:\n", "addgroup ops-team.2_b\n"},
        {"x:y", {why("x:y", "':' separates the fields of the account files"), {246, ""}}, "", ""},
        {"a,b", {why("a,b", "',' separates the members of a group"), {246, ""}}, "", ""},
        {"a/b", {why("a/b", "a name holds no '/'"), {246, ""}}, "", ""},
        {"a b", {why("a b", "a name holds no blank"), {246, ""}}, "", ""},
        {"a\nb", {why("a\nb", "a name holds only printable ASCII characters"), {246, ""}}, "", ""},
        {"a\rb", {why("a\rb", "a name holds only printable ASCII characters"), {246, ""}}, "", ""},
        {"\x1b]0;x\x07", {why("\x1b]0;x\x07", "a name holds only printable ASCII characters"), {246, ""}}, "", ""},
        {"a\x7f", {why("a\x7f", "a name holds only printable ASCII characters"), {246, ""}}, "", ""},
        {"", {why("", "a name is not empty"), {246, ""}}, "", ""},
        {"-S", {why("-S", lead), {246, ""}}, "", ""},
        {"+", {why("+", lead), {246, ""}}, "", ""},
        {"#wheel", {why("#wheel", lead), {246, ""}}, "", ""},
    };
    std::string group = GROUP, log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request(246, c.name);
        EXPECT_EQ(replies(), c.replies);
        group += c.group_line;
        log += c.logged;
        EXPECT_EQ(read_file("/etc/group"), group);
        EXPECT_EQ(read_file("/sim/commands.log"), log);
    }
    EXPECT_EQ(mode_of("/etc/group"), "0644");
}

TEST_F(UserCommands, GroupDeleteAndList) {
    // users is in the file but not in the list. The list ends with a 250 that carries one space,
    // which is also all that an empty list consists of.
    request(248, "");
    EXPECT_EQ(replies(), (Frames{{249, "root"}, {249, "staff"}, {250, " "}}));
    request(247, "staff");
    EXPECT_EQ(replies(), (Frames{{247, ""}}));
    EXPECT_EQ(read_file("/etc/group"), "root:x:0:admin\nusers:x:100:\n");
    request(247, "nosuch");
    EXPECT_EQ(replies(), (Frames{{247, ""}}));
    EXPECT_EQ(read_file("/etc/group"), "root:x:0:admin\nusers:x:100:\n");
    request(248, "");
    EXPECT_EQ(replies(), (Frames{{249, "root"}, {250, " "}}));

    // A group that is not in the file is no failure, as nosuch showed, but a missing file is: a
    // 100 comes before the 247. Listing has no such text and just ends.
    unlink(host_path("/etc/group").c_str());
    request(247, "root");
    EXPECT_EQ(replies(), (Frames{{100, "fail to delete group <root>"}, {247, ""}}));
    request(248, "");
    EXPECT_EQ(replies(), (Frames{{250, " "}}));
}

}  // namespace
}  // namespace accountstest
