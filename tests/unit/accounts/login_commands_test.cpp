// Tags 25 (login) and 251 (password change) through the command table, on a
// connection whose peer reads what the agent sends.
#include <arpa/inet.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/account_files.h"
#include "accounts/login_guard.h"
#include "accounts_fixture.h"
#include "core/conn.h"
#include "core/loop.h"
#include "core/timer.h"
#include "core/vars.h"
#include "platform/platform.h"

namespace accountstest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_NEW;
using core::CONN_REMOTE;
using core::FLAG_FAILED_LOGINS;

const char* const PASSWD =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:100:Bob:/home/bob:/bin/sh\n";

class LoginCommands : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        write_file("/etc/passwd", PASSWD);
        write_shadow("$6$saltsalt$");
    }

    // Keeps the written text in shadow_, against which later checks compare the file byte for
    // byte. Bob's setting is fixed while alice's varies, so two schemes can stand in one file.
    void write_shadow(const std::string& alice_setting) {
        shadow_ = "root:*:12341:0:99999:7:::\n"
                  "alice:" + make_hash("s3cret", alice_setting.c_str()) + ":12341:0:99999:7:::\n"
                  "bob:" + make_hash("bobpw", "ab") + ":12340:1:90:14:30:20000:\n";
        write_file("/etc/shadow", shadow_, 0640);
    }

    std::string shadow_;
};

std::string failed(int times) { return "Failed to login! Incorrect ID/Pwd. Times: " + std::to_string(times); }

TEST_F(LoginCommands, ThirdWrongPasswordClosesTheConnection) {
    for (int times = 1; times <= 3; ++times) {
        SCOPED_TRACE(times);
        request(25, "alice wrong");
        auto frames = replies();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].tag, 27);
        EXPECT_EQ(frames[0].payload, failed(times));
        // The count sits in the lowest bits of the flags, so the masked value equals the number
        // itself: 1, 2, then 3.
        EXPECT_EQ(c_->flags & FLAG_FAILED_LOGINS, times);
        EXPECT_EQ(c_->dead(), times == 3);
    }
    EXPECT_TRUE(peer_closed_);
    EXPECT_EQ(c_->conn_class, CONN_REMOTE);
}

TEST_F(LoginCommands, RightPasswordLogsInWithoutFailureReply) {
    request(25, "alice s3cret");
    EXPECT_EQ(c_->conn_class, CONN_LOGGED_IN);
    // The accepted login brings the function menu, with this module's entry.
    bool menu_entry = false;
    for (const Frame& f : replies()) {
        EXPECT_NE(f.tag, 27);
        if (f.tag == 211 && f.payload == "26 \"Controls/User Management\"") menu_entry = true;
    }
    EXPECT_TRUE(menu_entry);
    EXPECT_EQ(c_->flags & FLAG_FAILED_LOGINS, 0);
    EXPECT_FALSE(c_->dead());
}

// The count survives a successful login: the third failure still closes.
TEST_F(LoginCommands, FailureCountIsNeverReset) {
    // The count goes to 1, stays there through the login, then reaches 2 with bob's failure and 3
    // with alice's, so it belongs to the connection and not to the account.
    request(25, "alice wrong");
    request(25, "alice s3cret");
    ASSERT_EQ(c_->conn_class, CONN_LOGGED_IN);
    request(25, "bob wrong");
    replies();
    request(25, "alice wrong");
    auto frames = replies();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().payload, failed(3));
    EXPECT_TRUE(c_->dead());
}

TEST_F(LoginCommands, ArgumentsFollowTheSplittingRules) {
    write_file("/etc/shadow", "alice:" + make_hash("two words", "$6$saltsalt$") + ":12341:0:99999:7:::\n", 0600);
    // Quotes join two words into one password. What follows the second argument has no effect, not
    // even a quote that is never closed.
    request(25, "\"alice\" \"two words\" ignored \"and more");
    EXPECT_EQ(c_->conn_class, CONN_LOGGED_IN);
}

// No or one argument, or a quote never closed: not a login attempt at all.
TEST_F(LoginCommands, IncompleteRequestIsIgnoredAndNotCounted) {
    for (const char* payload : {"", "   ", "alice", "\"alice s3cret", "alice \"s3cret"}) {
        SCOPED_TRACE(payload);
        request(25, payload);
        EXPECT_TRUE(replies().empty());
        EXPECT_EQ(c_->flags & FLAG_FAILED_LOGINS, 0);
        EXPECT_EQ(c_->conn_class, CONN_REMOTE);
    }
}

// Two of these requests carry a wrong password, one below the third failure that closes the
// connection, so all five reach a live one. The logged-in class is set by hand because tag 251 is
// refused without it.
TEST_F(LoginCommands, PasswordsDoNotStayInTheInputBuffer) {
    c_->conn_class = CONN_LOGGED_IN;
    struct Case {
        uint16_t tag;
        const char* payload;
    } cases[] = {
        {25, "alice s3cret"},
        {25, "alice wrongpass"},
        {25, "alice"},
        {251, "alice s3cret n3w-pass"},
        {251, "alice wrongpass n3w-pass"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        request(k.tag, k.payload);
        // Leaves out the extra byte from request(). Building from iterators keeps zero bytes
        // inside the text, so the search goes on past any terminator the splitting wrote.
        std::string left(last_payload_.begin(), last_payload_.end() - 1);
        for (const char* secret : {"s3cret", "wrongpass", "n3w-pass"}) EXPECT_EQ(left.find(secret), std::string::npos);
    }
}

// Tag 25 does nothing on a connection of class CONN_NEW, and tag 251 nothing on one of class
// CONN_REMOTE, even with the right password.
TEST_F(LoginCommands, ClassMasksGuardBothCommands) {
    c_->conn_class = CONN_NEW;
    request(25, "alice s3cret");
    EXPECT_EQ(c_->conn_class, CONN_NEW);
    c_->conn_class = CONN_REMOTE;
    request(251, "alice s3cret new");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(read_file("/etc/shadow"), shadow_);
}

// Everything but alice's line is kept byte for byte; the file keeps its mode
// and owner; the new hash has the old one's scheme and salt.
struct Salted {
    const char* label;
    const char* setting;
    const char* prefix;
};
void PrintTo(const Salted& k, std::ostream* os) { *os << k.label; }

class PasswordChange : public LoginCommands, public ::testing::WithParamInterface<Salted> {};

TEST_P(PasswordChange, ReplacesOnlyTheHashKeepingItsSalt) {
    write_shadow(GetParam().setting);
    std::string path = host_path("/etc/shadow");
    // Root in the test container can give the file a foreign owner to keep.
    bool foreign = geteuid() == 0 && chown(path.c_str(), 1234, 4321) == 0;
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    c_->conn_class = CONN_LOGGED_IN;
    request(251, "alice s3cret n3w-pass");
    auto frames = replies();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].tag, 251);
    EXPECT_EQ(frames[0].payload, "");

    std::string now = read_file("/etc/shadow");
    std::string new_hash = make_hash("n3w-pass", GetParam().setting);
    EXPECT_EQ(new_hash.rfind(GetParam().prefix, 0), 0u);
    // The expected file is the old text with one hash swapped, so a change to any other byte, such
    // as in the date field, fails the comparison.
    std::string expected = shadow_;
    std::string old_hash = make_hash("s3cret", GetParam().setting);
    expected.replace(expected.find(old_hash), old_hash.size(), new_hash);
    EXPECT_EQ(now, expected);

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (foreign) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 4321u);
    }
    EXPECT_NE(after.st_ino, before.st_ino) << "the file must be replaced, not written in place";
    EXPECT_FALSE(exists("/etc/.shadow.tmp"));
    EXPECT_EQ(read_file("/etc/passwd"), PASSWD);

    // The change works for logins at once.
    c_->conn_class = CONN_REMOTE;
    // The class was put back first because a login shows here only as its change to
    // CONN_LOGGED_IN.
    request(25, "alice n3w-pass");
    EXPECT_EQ(c_->conn_class, CONN_LOGGED_IN);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PasswordChange,
                         ::testing::Values(Salted{"des", "xy", "xy"}, Salted{"sha512", "$6$pepper$", "$6$pepper$"}),
                         [](const ::testing::TestParamInfo<Salted>& i) { return std::string(i.param.label); });

// Just two of the requests name a wrong login, so the connection is still open for the last one. A
// fourth argument makes the request invalid, unlike tag 25, which ignores extra words. Malformed
// requests get no reply, wrong credentials get tag 100.
TEST_F(LoginCommands, PasswordChangeRefusals) {
    c_->conn_class = CONN_LOGGED_IN;
    struct Case {
        const char* payload;
        bool replied;
        const char* text;
    } cases[] = {
        {"alice wrong new", true, "invalid password for alice"},
        {"nobody s3cret new", true, "invalid password for nobody"},
        {"alice s3cret", false, nullptr},
        {"alice s3cret new extra", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        request(251, k.payload);
        auto frames = replies();
        if (!k.replied) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].tag, 100);
            EXPECT_EQ(frames[0].payload, k.text);
        }
        EXPECT_EQ(read_file("/etc/shadow"), shadow_);
    }
}

// Wrong old passwords are guesses too: they share the login's counter.
TEST_F(LoginCommands, PasswordChangeFailuresCountWithTheLogins) {
    request(25, "alice wrong");
    request(25, "alice s3cret");
    ASSERT_EQ(c_->conn_class, CONN_LOGGED_IN);
    replies();
    request(251, "bob wrong new");
    EXPECT_FALSE(c_->dead());
    replies();
    request(251, "alice wrong new");
    auto frames = replies();
    ASSERT_FALSE(frames.empty());
    // The count reaches 3 here, after one failed login and two failed changes. The refusal is
    // still sent before the connection ends, so the peer can read it.
    EXPECT_EQ(frames[0].payload, "invalid password for alice");
    EXPECT_TRUE(c_->dead());
    EXPECT_EQ(read_file("/etc/shadow"), shadow_);
}

// The answer is the same for a right and a wrong old password, and neither request moves the
// counter.
TEST_F(LoginCommands, EmptyNewPasswordIsRefusedAndNotCounted) {
    c_->conn_class = CONN_LOGGED_IN;
    for (const char* payload : {"alice s3cret \"\"", "alice wrong \"\""}) {
        SCOPED_TRACE(payload);
        request(251, payload);
        auto frames = replies();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, "fail to change password for alice");
        EXPECT_EQ(read_file("/etc/shadow"), shadow_);
        EXPECT_EQ(c_->flags & FLAG_FAILED_LOGINS, 0);
    }
}

// The agent's clock, moved by the test; timers read it too.
time_t FakeNow;
struct FakeClock {
    FakeClock() {
        FakeNow = 1'000'000;
        core::global.now = FakeNow;
        platform::set_mono_source([] { return FakeNow; });
    }
    ~FakeClock() { platform::set_mono_source(nullptr); }
    void advance(int seconds) {
        FakeNow += seconds;
        core::global.now = FakeNow;
        core::exec_timers(FakeNow);
    }
};

// Past 20 failures from one address within a minute, its answers come a
// second later each, up to 30; other addresses are answered at once, and the
// loop is never held (the answer comes from a timer).
TEST_F(LoginCommands, GuessingSourceIsAnsweredLater) {
    FakeClock clock;
    const uint32_t guesser = c_->peer_addr, other = htonl(0x7f000063);
    auto guess = [&](const char* payload) {
        c_->flags &= static_cast<uint8_t>(~FLAG_FAILED_LOGINS);  // as if on a new connection
        request(25, payload);
    };
    for (int k = 0; k < 20; ++k) {
        guess("alice wrong");
        ASSERT_EQ(replies().size(), 1u) << k;
    }
    const struct {
        int wait;  // seconds until the answer
        const char* payload;
    } held[] = {{1, "alice wrong"}, {2, "alice wrong"}, {3, "alice s3cret"}};
    for (const auto& h : held) {
        SCOPED_TRACE(h.payload);
        guess(h.payload);
        EXPECT_TRUE(replies().empty()) << "answered at once";
        c_->peer_addr = other;
        guess("bob wrong");
        EXPECT_EQ(replies().size(), 1u) << "another address waits too";
        c_->peer_addr = guesser;
        clock.advance(h.wait - 1);
        EXPECT_TRUE(replies().empty());
        clock.advance(1);
        EXPECT_EQ(replies().size(), h.wait == 3 ? 3u : 1u);  // a login brings the menu and clock
    }
    EXPECT_EQ(c_->conn_class, CONN_LOGGED_IN);
    for (int k = 0; k < 40; ++k) accounts::login_failed(guesser, "carol");
    EXPECT_EQ(accounts::login_delay(guesser, "dave"), accounts::GUESS_MAX_DELAY);
    clock.advance(accounts::GUESS_WINDOW);
    EXPECT_EQ(accounts::login_delay(guesser, "carol"), 0) << "a new minute starts afresh";
}

uint32_t loopback(uint32_t n) { return htonl(0x7f000000u | (n & 0xffffffu)); }

// Guesses at one account from a new address each are slowed as from one
// address; the account's owner waits like the guesser, never longer than the
// bound; other accounts are answered at once.
TEST_F(LoginCommands, GuessingAnAccountFromManyAddressesIsAnsweredLater) {
    FakeClock clock;
    uint32_t next = 0x010000;
    auto guess = [&](const char* payload) {
        c_->flags &= static_cast<uint8_t>(~FLAG_FAILED_LOGINS);
        c_->peer_addr = loopback(next++);
        request(25, payload);
    };
    for (int k = 0; k < 20; ++k) {
        guess("alice wrong");
        ASSERT_EQ(replies().size(), 1u) << k;
    }
    const struct {
        int wait;
        const char* payload;
    } held[] = {{1, "alice wrong"}, {2, "alice wrong"}, {3, "alice s3cret"}};
    for (const auto& h : held) {
        SCOPED_TRACE(h.payload);
        guess(h.payload);
        EXPECT_TRUE(replies().empty()) << "answered at once from a new address";
        guess("bob wrong");
        EXPECT_EQ(replies().size(), 1u) << "another account waits too";
        clock.advance(h.wait - 1);
        EXPECT_TRUE(replies().empty());
        clock.advance(1);
        EXPECT_EQ(replies().size(), h.wait == 3 ? 3u : 1u);
    }
    EXPECT_EQ(c_->conn_class, CONN_LOGGED_IN) << "the owner's login waits; it is not refused";
    for (int k = 0; k < 100; ++k) accounts::login_failed(loopback(next++), "alice");
    EXPECT_EQ(accounts::login_delay(loopback(next++), "alice"), accounts::GUESS_MAX_DELAY);
    clock.advance(accounts::GUESS_WINDOW);
    EXPECT_EQ(accounts::login_delay(loopback(next++), "alice"), 0);
    // Names are bounded like sources.
    for (int k = 0; k < accounts::GUESS_SOURCES + 100; ++k) accounts::login_failed(1, "u" + std::to_string(k));
    EXPECT_LE(accounts::tracked_accounts(), accounts::GUESS_SOURCES);
}

// Guesses spread over accounts and addresses slow every login, by at most
// login_total_max_delay: a right password of another account comes through then.
TEST_F(LoginCommands, GuessingInAllDelaysEveryLoginBoundedly) {
    FakeClock clock;
    ASSERT_EQ(core::set_var("login_failures_total", "50"), 0);
    ASSERT_EQ(core::set_var("login_total_max_delay", "4"), 0);
    uint32_t next = 0x020000;
    for (int k = 0; k < 49; ++k) accounts::login_failed(loopback(next++), "u" + std::to_string(k));
    EXPECT_EQ(accounts::login_delay(loopback(next++), "bob"), 0);
    accounts::login_failed(loopback(next++), "u49");
    EXPECT_EQ(accounts::login_delay(loopback(next++), "bob"), 1);
    for (int k = 0; k < 500; ++k) accounts::login_failed(loopback(next++), "v" + std::to_string(k));
    EXPECT_EQ(accounts::login_delay(loopback(next++), "bob"), 4);
    c_->peer_addr = loopback(next++);
    request(25, "bob bobpw");
    EXPECT_TRUE(replies().empty());
    clock.advance(3);
    EXPECT_TRUE(replies().empty());
    clock.advance(1);
    EXPECT_EQ(replies().size(), 3u);
    EXPECT_EQ(c_->conn_class, CONN_LOGGED_IN);
    clock.advance(accounts::GUESS_WINDOW);
    EXPECT_EQ(accounts::login_delay(loopback(next++), "bob"), 0);
}

TEST_F(LoginCommands, HeldRequestsEndWithTheirConnectionAndAreBounded) {
    FakeClock clock;
    for (int k = 0; k < 25; ++k) accounts::login_failed(c_->peer_addr, "alice");
    for (int k = 0; k < 5; ++k) request(25, "alice s3cret");
    EXPECT_EQ(accounts::held_count(), 3);
    core::destroy_connection(c_);
    core::reap_connections();
    EXPECT_EQ(accounts::held_count(), 0);
    clock.advance(60);  // the cancelled timers run nothing
    c_ = nullptr;
    // Sources are bounded: the table never holds more than it may.
    for (uint32_t a = 0; a < static_cast<uint32_t>(accounts::GUESS_SOURCES) + 100; ++a) accounts::login_failed(a, "x");
    EXPECT_LE(accounts::tracked_sources(), accounts::GUESS_SOURCES);
}

// Fails just at line number 2, which counted from 0 is bob's entry. By then alice's line has been
// passed, so the failure comes in the middle of the rewrite.
int fail_at_third_line(int line) { return line == 2; }

TEST_F(LoginCommands, FailedRewriteIsReportedAndChangesNothing) {
    c_->conn_class = CONN_LOGGED_IN;
    accounts::rewrite_fault_hook = fail_at_third_line;
    request(251, "alice s3cret new");
    auto frames = replies();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].tag, 100);
    EXPECT_EQ(frames[0].payload, "fail to change password for alice");
    EXPECT_EQ(read_file("/etc/shadow"), shadow_);
    EXPECT_FALSE(exists("/etc/.shadow.tmp"));
}

}  // namespace
}  // namespace accountstest
