// The manager library and ovekctl against the real agent on a simulated
// device: key agreement, login and its failure count, password change, the
// name layer, dropped records, one connection per address, local parties,
// and ovekctl's exit status and messages.
#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "manager/address.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using namespace manager;
using namespace std::chrono_literals;
using e2e_manager::run_tool;
using e2e_manager::ToolResult;

// Runs the manager library and ovekctl against a real agent that the fixture starts afresh for
// each test on a free port. Library tests open a Session, log in or send raw commands, and check
// the replies or the error code and text; tool tests run the binary and compare exit status,
// stdout and stderr. Failed logins are counted per connection and a source address holds one
// manager at a time, so helpers take a new random loopback source unless a test names one.
// Settings and account files must be in place before the agent starts.
const char* const Ovekctl = OVEKCTL_BINARY;
const char* const AdminPassword = "ovek";  // user_initial_password's default

// The agent's refusal with its running count, as the library passes it on. ovekctl's stderr shows
// the same sentence without the "Times: n" part, so the tool tests spell out their own text.
std::string failed_text(int n) { return "Failed to login! Incorrect ID/Pwd. Times: " + std::to_string(n); }

// "YYYY MM DD HH :MM" "free/total free/total buffers/shared" in kilobytes.
// In the shape, D is one digit and 9 a run of digits.
bool is_clock_report(const std::string& text) {
    // Walks the shape and the text side by side. "2026 12 21 14 :05" "1/2 3/4 5/6" with its quotes
    // matches; "2026 12 21 14:05" fails at the colon, where the shape wants a space first.
    static const std::string shape = "\"DDDD DD DD DD :DD\" \"9/9 9/9 9/9\"";
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    // Position in the text, kept apart from the shape because a 9 may take several characters: for
    // 9/9 against 1024/2048, four digits go to each 9.
    size_t i = 0;
    for (char want : shape) {
        if (want == 'D') {
            if (!digit(i)) return false;
            ++i;
        } else if (want == '9') {
            // At least one digit is needed. Taking the whole run is right because no 9 in the
            // shape is followed by another digit mark.
            if (!digit(i)) return false;
            while (digit(i)) ++i;
        } else {
            if (i >= text.size() || text[i] != want) return false;
            ++i;
        }
    }
    // The whole text must be used up, so a report with anything after the closing quote is
    // rejected.
    return i == text.size();
}

// Shared fixture: one agent per test, plus helpers that open sessions or run the tool against its
// port. Derived fixtures add account files through before_start or take parameters.
class ManagerE2E : public ::testing::Test {
protected:
    // The order matters: before_start prepares the device's files, the agent then reads them at
    // its start, and the descriptor baseline is taken before the test opens a connection, so that
    // TearDown can wait for the count to come back to it.
    void SetUp() override {
        before_start();
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
        baseline_fds_ = agent_.settled_descriptors();
    }
    // Every connection of the test is closed by now; let the agent reap them
    // before it is stopped, so its sanitizer report covers the close path and
    // not connections still open at shutdown.
    void TearDown() override { agent_.wait_descriptors_at_most(baseline_fds_); }
    // Runs before the agent starts (account files of a test, settings).
    virtual void before_start() {}

    // An empty source picks a random loopback address on each call, so two sessions of one test
    // normally do not count as the same manager. Pass a source to force a clash or to come from
    // 127.0.0.1.
    Options options(const std::string& source = {}) const {
        Options o;
        o.host = "127.0.0.1";
        o.port = port_;
        o.source = source.empty() ? ipv4_text(random_loopback_source()) : source;
        o.reply_timeout = 5000ms;
        return o;
    }
    // Records a failure with the agent's log but still returns, since a fatal assertion cannot be
    // used in a function that returns a value. Callers must check ok() before using the session,
    // and tests that expect the opening to fail call Session::open directly.
    Result<Session> open(const Options& o) {
        Result<Session> s = Session::open(o);
        EXPECT_TRUE(s.ok()) << s.error().text << "\nagent stderr:\n" << agent_.log_text();
        return s;
    }
    // Opens a new connection and logs in on it. A refused login comes back as the error without
    // failing the test, so callers can use it to check that a password works or does not.
    Result<Session> logged_in(const std::string& user = "admin", const std::string& password = AdminPassword) {
        Result<Session> s = open(options());
        if (!s) return s;
        Result<LoginResult> l = s->login(user, password);
        if (!l) return l.error();
        return s;
    }
    // Puts the agent's port and a 5 second timeout before the given arguments. Without a password
    // the tool has to find one elsewhere, such as on standard input.
    ToolResult ovekctl(std::vector<std::string> args, std::optional<std::string> password,
                       const std::string& stdin_text = "") {
        std::vector<std::string> full = {"-p", std::to_string(port_), "-t", "5"};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", password}}, stdin_text);
    }

    e2e::Agent agent_;
    uint16_t port_ = 0;
    int baseline_fds_ = 0;
};

// The function menu in the agent's registration order.
const MenuEntry FullMenu[] = {{29, "Controls/Auto Launch"}, {28, "Serial Port"}, {24, "Programs/Processes"},
                              {22, "File Manager"},         {1, "Networking"},   {26, "Controls/User Management"},
                              {21, "System"}};

TEST_F(ManagerE2E, LoginReceivesTheMenuInOrderThenTheClockReport) {
    Result<Session> s = open(options());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->is_protected());
    Result<LoginResult> login = s->login("admin", AdminPassword);
    ASSERT_TRUE(login.ok()) << login.error().text;

    // Every row is one of the menu's, in its order (modules not built yet
    // leave gaps); user management registers the login itself.
    ASSERT_FALSE(login->menu.empty());
    // Index into FullMenu that only moves forward. If the menu is 29, 24, 26, it goes from 1 past
    // 28 to 2 for row 24, then from 3 past 22 and 1 to 5 for row 26. A repeated or late row finds
    // no match and runs to the end.
    size_t next = 0;
    bool user_management = false;
    for (const MenuEntry& e : login->menu) {
        while (next < std::size(FullMenu) && FullMenu[next].id != e.id) ++next;
        // Has to be fatal: the next line indexes FullMenu with next.
        ASSERT_LT(next, std::size(FullMenu)) << "unexpected or out-of-order row " << e.id << " " << e.name;
        EXPECT_EQ(e.name, FullMenu[next].name);
        user_management |= e.id == 26;
        ++next;
    }
    // The one row that must be there, since without user management the login itself could not
    // have been answered.
    EXPECT_TRUE(user_management);

    ASSERT_TRUE(login->clock_report.has_value());
    EXPECT_TRUE(is_clock_report(*login->clock_report)) << *login->clock_report;
}

// The agent addresses each reply with the name its request came under.
TEST_F(ManagerE2E, RepliesCarryTheNameTheRequestCameWith) {
    // The default manager name, a short one and one in the address:application form, each on its
    // own connection.
    for (const char* name : {"MNGR", "ab", "10.1.2.3:tool"}) {
        SCOPED_TRACE(name);
        Options o = options();
        o.name = name;
        Result<Session> s = open(o);
        ASSERT_TRUE(s.ok());
        Collect until_menu_end;
        until_menu_end.until_tag = 212;
        // Sends the login as a raw command instead of through login(), so that the individual
        // replies and their sender can be examined. Collection stops at 212, which closes the
        // menu.
        Replies r = s->command(25, "\"admin\" \"ovek\"", until_menu_end);
        ASSERT_EQ(r.end, Replies::End::closing_tag) << (r.status ? "" : r.status.error().text);
        for (const Message& m : r.messages) {
            if (m.tag == 211 || m.tag == 212) {
                EXPECT_EQ(m.sender, name) << "tag " << m.tag;
            }
        }
    }
}

// The failure counter of a connection is never reset: the third failure
// closes it even after a successful login in between.
struct LoginSequence {
    const char* what;
    std::vector<const char*> passwords;
    // Runs parallel to passwords: entry i is the count expected from attempt i, so both lists need
    // the same length.
    std::vector<int> failure_numbers;  // 0 for a successful login
};

class LoginCount : public ManagerE2E, public ::testing::WithParamInterface<LoginSequence> {};

// In the second sequence the counts are 1, 0, 2, 3: the good login neither resets nor raises the
// counter, and the next wrong password is failure 2. After the third the stream must end.
TEST_P(LoginCount, ThirdFailureClosesTheConnection) {
    const LoginSequence& c = GetParam();
    Result<Session> s = open(options());
    ASSERT_TRUE(s.ok());
    for (size_t i = 0; i < c.passwords.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        Result<LoginResult> l = s->login("admin", c.passwords[i]);
        // A success has no error to compare, so the loop goes on to the next password on the same
        // connection.
        if (c.failure_numbers[i] == 0) {
            EXPECT_TRUE(l.ok()) << l.error().text;
            continue;
        }
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error().code, Errc::login_refused) << l.error().text;
        EXPECT_EQ(l.error().text, failed_text(c.failure_numbers[i]));
    }
    // Only the clock report may still arrive before the end of the stream.
    Result<Message> m = s->receive(3000ms);
    while (m.ok() && m->tag == 98) m = s->receive(3000ms);
    // The loop above stops at an error or at a message other than the clock report; such a message
    // fails here, before m.error() is read.
    ASSERT_FALSE(m.ok()) << "tag " << m->tag << " after the third failure";
    EXPECT_EQ(m.error().code, Errc::closed) << m.error().text;
}

INSTANTIATE_TEST_SUITE_P(Sequences, LoginCount,
                         ::testing::Values(LoginSequence{"three wrong", {"x", "y", "z"}, {1, 2, 3}},
                                           LoginSequence{"success in between", {"x", "ovek", "y", "z"}, {1, 0, 2, 3}}),
                         [](const ::testing::TestParamInfo<LoginSequence>& i) { return "seq" + std::to_string(i.index); });

TEST_F(ManagerE2E, OneArgumentLoginIsNotAnsweredAndNotCounted) {
    Result<Session> s = open(options());
    ASSERT_TRUE(s.ok());
    Collect quiet;
    // No closing tag can be named for a request that gets no answer, so collecting ends after 1.5
    // seconds of silence.
    quiet.quiet = 1500ms;
    Replies r = s->command(25, "\"admin\"", quiet);
    for (const Message& m : r.messages) EXPECT_EQ(m.tag, 98) << "reply to a one-argument login";
    Result<LoginResult> l = s->login("admin", "wrong");
    ASSERT_FALSE(l.ok());
    // Times: 1 shows that the malformed attempt before it was not counted; otherwise this would be
    // 2.
    EXPECT_EQ(l.error().text, failed_text(1));
}

TEST_F(ManagerE2E, ArgumentsWithAQuoteAreRefusedBeforeSending) {
    Result<Session> s = open(options());
    ASSERT_TRUE(s.ok());
    Result<LoginResult> l = s->login("ad\"min", AdminPassword);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().code, Errc::invalid_argument);
    // Nothing went out: the next login is the connection's first attempt.
    Result<LoginResult> wrong = s->login("admin", "wrong");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text, failed_text(1));
    // This session never logged in, and the agent leaves such a request unanswered. Getting
    // invalid_argument instead of a timeout shows that the library refused it before waiting for a
    // reply.
    Status st = s->change_password("admin", AdminPassword, "new\"pw");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, Errc::invalid_argument);
}

// A device with a second account, written before the agent seeds anything.
class TwoAccounts : public ManagerE2E {
protected:
    // Runs before the agent starts, so the agent finds both accounts at its first look. The
    // streams are temporaries, closed at the end of their statements, which puts the content on
    // disk by then.
    void before_start() override {
        std::string etc = agent_.root() + "/etc";
        ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
        std::ofstream(etc + "/passwd") << "admin:x:0:0:Administrator:/home/admin:/bin/sh\n"
                                       << "oper:x:1000:100:Operator:/home/oper:/bin/sh\n";
        // crypt_r needs this zeroed before its first use, and its result points into it. Each hash
        // is copied to a string at once, because the second call overwrites the first result.
        crypt_data data{};
        std::string admin = crypt_r(AdminPassword, "$6$adminsalt", &data);
        std::string oper = crypt_r("first", "$6$opersalt", &data);
        std::ofstream(etc + "/shadow") << "admin:" << admin << ":19000:0:99999:7:::\n"
                                       << "oper:" << oper << ":19000:0:99999:7:::\n";
        chmod((etc + "/shadow").c_str(), 0600);
    }
};

TEST_F(TwoAccounts, PasswordChangeTakesEffectForNewLogins) {
    Result<Session> s = logged_in("admin");
    ASSERT_TRUE(s.ok()) << s.error().text;
    // Any account whose old password is known, whoever is logged in.
    Status wrong_old = s->change_password("oper", "not-first", "second");
    ASSERT_FALSE(wrong_old.ok());
    // refused, not login_refused: a wrong old password in a change request is a different error
    // from a failed login.
    EXPECT_EQ(wrong_old.error().code, Errc::refused);
    EXPECT_EQ(wrong_old.error().text, "invalid password for oper");
    Status st = s->change_password("oper", "first", "second");
    ASSERT_TRUE(st.ok()) << st.error().text;

    // A second connection from another address, while the admin session stays open.
    Result<Session> with_new = logged_in("oper", "second");
    EXPECT_TRUE(with_new.ok()) << with_new.error().text;
    Result<Session> fresh = open(options());
    ASSERT_TRUE(fresh.ok());
    Result<LoginResult> with_old = fresh->login("oper", "first");
    ASSERT_FALSE(with_old.ok());
    // The count is 1 because this connection is new; the wrong old password given on the admin
    // session does not carry over.
    EXPECT_EQ(with_old.error().text, failed_text(1));
    // The other account is untouched.
    EXPECT_TRUE(logged_in("admin").ok());
}

TEST_F(ManagerE2E, PasswordChangeNeedsALogin) {
    Options o = options();
    // The wait is expected to run out, so a shorter limit keeps the test quick.
    o.reply_timeout = 1500ms;
    Result<Session> s = open(o);
    ASSERT_TRUE(s.ok());
    Status st = s->change_password("admin", AdminPassword, "other");
    ASSERT_FALSE(st.ok());
    // The agent gives no answer at all before a login, which the manager sees as a timeout. The
    // login that follows shows that the password was not changed either.
    EXPECT_EQ(st.error().code, Errc::timeout) << st.error().text;
    EXPECT_TRUE(logged_in("admin", AdminPassword).ok());
}

// One bit flipped in the digest, the clear chaining value, the encrypted
// sequence block or the frame: the agent drops the record, the connection
// stays, and the next record is accepted.
class CorruptedRecord : public ManagerE2E, public ::testing::WithParamInterface<size_t> {};

TEST_P(CorruptedRecord, IsDroppedAndTheConnectionGoesOn) {
    Result<Session> s = logged_in();
    ASSERT_TRUE(s.ok()) << s.error().text;
    // An intact copy of this request would change admin's password to "changed", so a record
    // accepted by mistake shows up in the login at the end.
    ASSERT_TRUE(s->send_corrupted(251, "\"admin\" \"ovek\" \"changed\"", GetParam(), 5).ok());
    Collect quiet;
    quiet.quiet = 1500ms;
    Replies r = s->collect(quiet);
    // Ending in quiet, not in a closed connection, is the first sign that the agent kept the
    // session.
    EXPECT_EQ(r.end, Replies::End::quiet);
    for (const Message& m : r.messages) EXPECT_EQ(m.tag, 98) << "reply to a corrupted record: " << m.payload;
    EXPECT_TRUE(agent_.wait_log("cipher_recv: Fail hash check", 2000));

    // The wrong old password is deliberate: the request draws a definite answer, which proves that
    // the next record is accepted, and leaves the account as it was.
    Status next = s->change_password("admin", "not-the-password", "x");
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text, "invalid password for admin");
    // The corrupted request changed nothing.
    EXPECT_TRUE(logged_in("admin", AdminPassword).ok());
}

// One run for each byte offset into the record.
INSTANTIATE_TEST_SUITE_P(Offsets, CorruptedRecord, ::testing::Values(size_t{0}, size_t{20}, size_t{40}, size_t{60}));

TEST_F(ManagerE2E, SecondConnectionFromTheSameAddressIsClosed) {
    std::string source = ipv4_text(random_loopback_source());
    Result<Session> first = open(options(source));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->login("admin", AdminPassword).ok());

    Result<Session> second = Session::open(options(source));
    // The agent may close the second connection during the opening or only by the time of the
    // login, so both outcomes are accepted, each with the code closed.
    if (second.ok()) {
        Result<LoginResult> l = second->login("admin", AdminPassword);
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error().code, Errc::closed);
        EXPECT_NE(l.error().text.find("another manager connected from " + source), std::string::npos)
            << l.error().text;
    } else {
        EXPECT_EQ(second.error().code, Errc::closed) << second.error().text;
    }
    // The first session must still be served. A wrong old password gets a reply without changing
    // anything.
    Status still = first->change_password("admin", "wrong", "x");
    ASSERT_FALSE(still.ok());
    EXPECT_EQ(still.error().text, "invalid password for admin");
}

TEST_F(ManagerE2E, LocalPartiesRegisterWithoutKeyAgreement) {
    Result<Session> mngr = Session::open_local(options(), "MNGR");
    ASSERT_TRUE(mngr.ok()) << mngr.error().text;
    EXPECT_FALSE(mngr->is_protected());
    EXPECT_EQ(mngr->registered_name(), "MNGR");
    EXPECT_EQ(mngr->local_address(), "127.0.0.1");

    Result<Session> app = Session::open_local(options(), "logger");
    ASSERT_TRUE(app.ok()) << app.error().text;
    const std::string& name = app->registered_name();
    // ":logger" has 7 characters. The name must be longer, both because an address goes before the
    // colon and because the subtraction below would otherwise wrap around.
    ASSERT_GT(name.size(), 7u);
    EXPECT_EQ(name.substr(name.size() - 7), ":logger") << name;

    // The first MNGR session is still open here, so the name is taken and the agent closes the
    // newcomer.
    Result<Session> again = Session::open_local(options(), "MNGR");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, Errc::closed) << again.error().text;
}

TEST_F(ManagerE2E, RemoteSessionFrom127001IsRefusedLocally) {
    // Calls Session::open directly, because the helper would record the expected failure as an
    // error.
    Result<Session> s = Session::open(options("127.0.0.1"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, Errc::local_source);
}

// ovekctl's exit status and its one line on stderr.
struct ToolCase {
    const char* what;
    std::vector<std::string> args;  // after -p PORT -t 5
    std::optional<std::string> password;  // OVEK_PASSWORD
    std::string stdin_text;
    int status;
    std::string out_has;  // "" for no check
    std::string err;      // the whole of stderr; "" when it must be empty
};

class OvekctlCases : public ManagerE2E, public ::testing::WithParamInterface<ToolCase> {};

// stdout is only searched for a fragment, as the menu may hold other rows, but stderr must match
// to the last character, so a stray warning fails the case.
TEST_P(OvekctlCases, StatusAndMessages) {
    const ToolCase& c = GetParam();
    ToolResult r = ovekctl(c.args, c.password, c.stdin_text);
    EXPECT_EQ(r.status, c.status) << "stderr: " << r.err;
    if (!c.out_has.empty()) {
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << "stdout: " << r.out;
    }
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OvekctlCases,
    ::testing::Values(
        ToolCase{"menu", {"-u", "admin", "login"}, "ovek", "", 0, "26 Controls/User Management\n", ""},
        ToolCase{"password from standard input", {"-u", "admin", "login"}, std::nullopt, "ovek\n", 0,
                 "26 Controls/User Management\n", ""},
        ToolCase{"OVEK_PASSWORD wins over standard input", {"-u", "admin", "login"}, "ovek", "wrong\n", 0, "", ""},
        ToolCase{"wrong password", {"-u", "admin", "login"}, "wrong", "", 1, "",
                 "ovekctl: login refused: Failed to login! Incorrect ID/Pwd.\n"},
        ToolCase{"no password", {"-u", "admin", "login"}, std::nullopt, "", 1, "",
                 "ovekctl: no password: set OVEK_PASSWORD or run on a terminal\n"},
        ToolCase{"no password option", {"-u", "admin", "-P", "ovek", "login"}, std::nullopt, "", 1, "",
                 "ovekctl: option -P is unknown (see ovekctl --help)\n"},
        ToolCase{"no long password option", {"-u", "admin", "--password=ovek", "login"}, std::nullopt, "", 1, "",
                 "ovekctl: unknown option --password=ovek (see ovekctl --help)\n"},
        ToolCase{"quote in the user name", {"-u", "ad\"min", "login"}, "ovek", "", 1, "",
                 "ovekctl: the user name contains a double quote, which the protocol cannot carry\n"},
        ToolCase{"send prints replies", {"-q", "500", "-u", "admin", "send", "251", "\"admin\" \"bad\" \"x\""},
                 "ovek", "", 0, "100 invalid password for admin\n", ""},
        ToolCase{"bad tag", {"-u", "admin", "send", "70000"}, "ovek", "", 1, "",
                 "ovekctl: bad tag 70000 (0 to 65535)\n"},
        ToolCase{"help", {"--help"}, std::nullopt, "", 0, "OVEK_PASSWORD", ""}),
    [](const ::testing::TestParamInfo<ToolCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(ManagerE2E, OvekctlReportsARefusedPort) {
    // A port on which nothing listens. The fixture's own agent runs on another one, so run_tool is
    // called directly instead of through the helper that fills in the agent's port.
    uint16_t closed = e2e::free_port();
    ToolResult r = run_tool(Ovekctl, {"-p", std::to_string(closed), "-u", "admin", "login"},
                            {{"OVEK_PASSWORD", "ovek"}}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ovekctl: connection refused by 127.0.0.1:" + std::to_string(closed) + "\n");
    EXPECT_TRUE(r.out.empty());
}

TEST_F(ManagerE2E, OvekctlAsksThePasswordOnTheTerminalWithoutEcho) {
    // No OVEK_PASSWORD is passed, so the tool has to prompt. The answer is typed at the prompt,
    // and r.out holds what appeared on the terminal.
    ToolResult r = e2e_manager::run_on_terminal(Ovekctl, {"-p", std::to_string(port_), "-u", "admin", "login"}, {},
                                                "Password for admin@127.0.0.1: ", "ovek\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Password for admin@127.0.0.1: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("26 Controls/User Management"), std::string::npos) << r.out;
    // An echoed line would show as the password followed by a carriage return. Searching for
    // "ovek" alone could also hit the tool's own name.
    EXPECT_EQ(r.out.find("ovek\r"), std::string::npos) << "password echoed: " << r.out;
}

TEST_F(ManagerE2E, OvekctlDoesNotComeFrom127001) {
    // The tool reports the library's local_source error in its own words, naming the address and a
    // way out.
    ToolResult r = ovekctl({"-b", "127.0.0.1", "-u", "admin", "login"}, "ovek");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ovekctl: the connection to 127.0.0.1:" + std::to_string(port_) +
                         " comes from 127.0.0.1, where the agent expects local parties; bind another source "
                         "address (for example 127.0.0.2)\n");
}

// Refused by ovekctl itself, before connecting (nothing listens on the port).
TEST_F(ManagerE2E, OvekctlPasswdRefusesAnEmptyNewPassword) {
    uint16_t closed = e2e::free_port();
    // Standard input carries the old password on the first line and the new one on the second,
    // here empty; OVEK_PASSWORD is for the login. Had the tool connected first, the error would be
    // a refused connection.
    ToolResult r = run_tool(Ovekctl, {"-p", std::to_string(closed), "-u", "admin", "passwd", "admin"},
                            {{"OVEK_PASSWORD", "ovek"}}, "ovek\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ovekctl: the new password is empty; nothing changed\n");
    // The account still logs in with its password.
    EXPECT_EQ(ovekctl({"-u", "admin", "login"}, "ovek").status, 0);
}

TEST_F(ManagerE2E, OvekctlPasswdChangesThePassword) {
    // The login succeeds with OVEK_PASSWORD, so the failure comes from the old password on the
    // first input line.
    ToolResult wrong_old = ovekctl({"-u", "admin", "passwd", "admin"}, "ovek", "not-it\nnew-pw\n");
    EXPECT_EQ(wrong_old.status, 1);
    EXPECT_EQ(wrong_old.err,
              "ovekctl: invalid password for admin: the old password is wrong or the device has no account admin\n");
    // A missing account draws the same answer from the agent as a wrong old password, which is why
    // the tool's message names both causes.
    ToolResult ghost = ovekctl({"-u", "admin", "passwd", "ghost"}, "ovek", "ovek\nnew-pw\n");
    EXPECT_EQ(ghost.status, 1);
    EXPECT_EQ(ghost.err,
              "ovekctl: invalid password for ghost: the old password is wrong or the device has no account ghost\n");

    ToolResult changed = ovekctl({"-u", "admin", "passwd", "admin"}, "ovek", "ovek\nnew-pw\n");
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.out, "password of admin changed\n");

    // Each run of the tool logs in on a new connection, so these two show what the agent now has
    // on record: the new password works and the old one is refused.
    EXPECT_EQ(ovekctl({"-u", "admin", "login"}, "new-pw").status, 0);
    ToolResult old = ovekctl({"-u", "admin", "login"}, "ovek");
    EXPECT_EQ(old.status, 1);
    EXPECT_EQ(old.err, "ovekctl: login refused: Failed to login! Incorrect ID/Pwd.\n");
}

}  // namespace
