// Password guessing against the real agent from a new loopback address per
// connection (as a guesser with many addresses would): the guesses at one
// account are slowed as from one address, and guesses spread over accounts
// slow another account's right login by no more than the bound in all.
#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "manager/address.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"

namespace {

using namespace manager;
using namespace std::chrono_literals;

class LoginGuard : public ::testing::Test {
protected:
    // Admin (password "ovek") and oper (password "operpw"), and the settings.
    void start(const std::vector<std::string>& settings) {
        std::string etc = agent_.root() + "/etc";
        ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
        std::ofstream(etc + "/passwd") << "admin:x:0:0:Administrator:/home/admin:/bin/sh\n"
                                       << "oper:x:1000:100:Operator:/home/oper:/bin/sh\n";
        crypt_data data{};
        std::string admin = crypt_r("ovek", "$6$adminsalt", &data);
        std::string oper = crypt_r("operpw", "$6$opersalt", &data);
        std::ofstream(etc + "/shadow") << "admin:" << admin << ":19000:0:99999:7:::\n"
                                       << "oper:" << oper << ":19000:0:99999:7:::\n";
        chmod((etc + "/shadow").c_str(), 0600);
        agent_.settings(settings);
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
    }

    struct Try {
        bool ok;
        double seconds;  // from the login request to its answer
    };
    // One login on a new connection from a new 127.x.y.z address.
    Try login(const std::string& user, const std::string& password) {
        Options o;
        o.port = port_;
        o.source = ipv4_text(random_loopback_source());
        o.reply_timeout = 40000ms;
        Result<Session> s = Session::open(o);
        EXPECT_TRUE(s.ok()) << s.error().text << "\nagent stderr:\n" << agent_.log_text();
        if (!s) return {false, 0};
        auto t0 = std::chrono::steady_clock::now();
        Result<LoginResult> r = s->login(user, password);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r) {
            EXPECT_EQ(r.error().code, Errc::login_refused) << r.error().text;
        }
        return {r.ok(), secs};
    }

    e2e::Agent agent_;
    uint16_t port_ = 0;
};

TEST_F(LoginGuard, GuessesAtOneAccountFromManyAddressesAreSlowedAsFromOne) {
    start({});  // the defaults: 20 failures per account within a minute
    for (int k = 0; k < 20; ++k) {
        Try t = login("admin", "guess" + std::to_string(k));
        ASSERT_FALSE(t.ok);
        ASSERT_LT(t.seconds, 1.0) << "guess " << k << " is within the threshold";
    }
    // The 21st waits a second (timers have one-second steps, so it may come
    // sooner), the 22nd two: at least one.
    EXPECT_FALSE(login("admin", "guess20").ok);
    Try slowed = login("admin", "guess21");
    EXPECT_FALSE(slowed.ok);
    EXPECT_GE(slowed.seconds, 0.9);
    // The owner waits too (three seconds), and is let in: a delay, not a lock-out.
    Try owner = login("admin", "ovek");
    EXPECT_TRUE(owner.ok);
    EXPECT_GE(owner.seconds, 1.9);
    EXPECT_LT(owner.seconds, 5.0);
    // Another account is not held back by this account's guesses.
    Try other = login("oper", "operpw");
    EXPECT_TRUE(other.ok);
    EXPECT_LT(other.seconds, 0.9);
}

TEST_F(LoginGuard, GuessesInAllDelayAnotherAccountByNoMoreThanTheBound) {
    start({"login_failures_total 30", "login_total_max_delay 2"});
    // Each guess at a name of its own, from an address of its own: only the count in all sees them.
    for (int k = 0; k < 33; ++k) {
        Try t = login("user" + std::to_string(k), "guess");
        ASSERT_FALSE(t.ok);
        if (k < 30) {
            ASSERT_LT(t.seconds, 1.0) << k;
        }
    }
    // Four past the threshold: it would be four seconds, the bound says two.
    Try owner = login("oper", "operpw");
    EXPECT_TRUE(owner.ok);
    EXPECT_GE(owner.seconds, 0.9);
    EXPECT_LT(owner.seconds, 2.9);
}

}  // namespace
