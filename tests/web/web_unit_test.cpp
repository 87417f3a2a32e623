// The fleet's change feed, the login throttle, device addresses and the
// rule on where ovekweb may serve.
#include <gtest/gtest.h>

#include <chrono>

#include "web/browser_session.h"
#include "web/fleet.h"
#include "web/server.h"
#include "web/static_fleet.h"

namespace {

using namespace std::chrono_literals;
using web::Fleet;
using web::FleetDevice;

// The id is enough for the feed tests; the other fields keep their defaults.
FleetDevice row(const std::string& id) {
    FleetDevice d;
    d.id = id;
    return d;
}

// Sorted, so the tests do not depend on the order in which the fleet gives its rows.
std::vector<std::string> ids(const std::vector<FleetDevice>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Fleet, ReportsBecomeFiguresForTheChartsAndTheHistoryIsBounded) {
    // Each figure must fit 32 bits: 4294967295 is taken, while 4294967296 makes the report
    // unreadable instead of wrapping to 0.
    struct Case {
        const char* payload;
        bool parsed;
        uint32_t mem_free, mem_total, disk_free, disk_total;
    } cases[] = {
        {"\"2024 03 03 14 :05\" \"1000/2000 30/40 5/6\"", true, 1000, 2000, 30, 40},
        {"\"2024 03 03 14 :05\" \"4294967295/4294967295 0/0 0/0\"", true, 4294967295u, 4294967295u, 0, 0},
        {"\"2024 03 03 14 :05\" \"4294967296/1 0/0 0/0\"", false, 0, 0, 0, 0},
        {"\"2024 03 03 14 :05\" \"1000/2000 30/40\"", false, 0, 0, 0, 0},
        {"\"2024 03 03 14 :05\"", false, 0, 0, 0, 0},
        {"Sytem will reboot in few minutes.", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The 7 is the report's time, which must come back unchanged in ms.
        std::optional<web::ReportSample> s = web::parse_report(c.payload, 7);
        ASSERT_EQ(s.has_value(), c.parsed) << c.payload;
        if (!s) continue;
        EXPECT_EQ(s->ms, 7);
        EXPECT_EQ(s->mem_free, c.mem_free) << c.payload;
        EXPECT_EQ(s->mem_total, c.mem_total) << c.payload;
        EXPECT_EQ(s->disk_free, c.disk_free) << c.payload;
        EXPECT_EQ(s->disk_total, c.disk_total) << c.payload;
    }

    Fleet f;
    f.upsert(row("a"));
    // Report i has i as its free memory, so the figures tell which reports were kept. Of kHistory
    // + 20 reports the first 20 are pushed out, which leaves 21 as the oldest.
    for (int i = 1; i <= static_cast<int>(Fleet::kHistory) + 20; ++i)
        f.update("a", [&](FleetDevice& d) {
            d.last_report = "\"T\" \"" + std::to_string(i) + "/100 1/2 3/4\"";
            d.last_report_ms = i;
        });
    f.update("a", [](FleetDevice& d) { d.online = true; });  // no new report: no new figure
    std::vector<web::ReportSample> h = f.history("a");
    // Also shows that the change of online added no sample, for the newest figure is still the
    // last report's.
    ASSERT_EQ(h.size(), Fleet::kHistory);
    EXPECT_EQ(h.front().mem_free, 21u) << "the oldest went first";
    EXPECT_EQ(h.back().mem_free, Fleet::kHistory + 20);
    f.remove("a");
    EXPECT_TRUE(f.history("a").empty());
}

TEST(Fleet, ChangesSinceANumberHoldOnlyWhatChangedAfterIt) {
    Fleet f;
    f.upsert(row("a"));
    f.upsert(row("b"));
    // Number 0 means the reader knows nothing yet: it gets the full list, which is not a reset,
    // and a wait of 0 ms returns at once.
    Fleet::Changes all = f.changes_since(0, 0ms);
    EXPECT_EQ(ids(all.rows), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(all.reset);

    // The result tells whether the id is known; an unknown one is not added.
    EXPECT_TRUE(f.update("b", [](FleetDevice& d) { d.online = true; }));
    EXPECT_FALSE(f.update("zz", [](FleetDevice& d) { d.online = true; }));
    f.remove("a");
    // The number from the first answer is the reader's place in the feed. After it, b changed and
    // a went, so a is named in removed and has no row.
    Fleet::Changes c = f.changes_since(all.seq, 0ms);
    EXPECT_EQ(ids(c.rows), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(c.rows[0].online);
    EXPECT_EQ(c.removed, (std::vector<std::string>{"a"}));
    EXPECT_EQ(ids(f.list()), (std::vector<std::string>{"b"}));

    // Nothing new: the wait ends after its time with no rows.
    Fleet::Changes none = f.changes_since(c.seq, 20ms);
    EXPECT_EQ(none.seq, c.seq);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_TRUE(none.removed.empty());

    // A number from another run of the server: every row, marked as a reset.
    Fleet::Changes future = f.changes_since(c.seq + 100, 0ms);
    // Reset tells the reader to replace what it holds, since its number is ahead of any this fleet
    // has given out.
    EXPECT_TRUE(future.reset);
    EXPECT_EQ(ids(future.rows), (std::vector<std::string>{"b"}));
}

TEST(Fleet, AWaitingReaderWakesOnAChange) {
    Fleet f;
    f.upsert(row("a"));
    uint64_t seq = 0;
    // Takes the number that belongs to the present rows, so the wait below starts after the upsert
    // and ends on the update alone.
    f.list(&seq);
    // The pause lets the main thread get into its wait first. Should the update come earlier,
    // changes_since still finds it by number.
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        f.update("a", [](FleetDevice& d) { d.version = "2.6"; });
    });
    auto start = std::chrono::steady_clock::now();
    Fleet::Changes c = f.changes_since(seq, 10s);
    // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread
    // not yet joined would end the program.
    t.join();
    // Half the 10 s limit, so the return came from the change and not from the wait running out,
    // with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(c.rows.size(), 1u);
    EXPECT_EQ(c.rows[0].version, "2.6");
}

TEST(LoginThrottle, PastTwentyFailuresEachFurtherOneWaitsASecondMoreUpToThirty) {
    web::LoginThrottle t;
    auto t0 = web::Clock::now();
    // 19 failures, one short of the threshold, cost no wait.
    for (int i = 0; i < web::LoginThrottle::kThreshold - 1; ++i) t.failed("10.0.0.1", t0);
    EXPECT_EQ(t.wait_seconds("10.0.0.1", t0), 0);
    // The 20th failure gives 20 - 20 + 1 = 1 second, over at exactly t0 + 1s.
    t.failed("10.0.0.1", t0);
    EXPECT_EQ(t.wait_seconds("10.0.0.1", t0), 1);
    EXPECT_EQ(t.wait_seconds("10.0.0.1", t0 + 1s), 0);
    EXPECT_EQ(t.wait_seconds("10.0.0.2", t0), 0) << "other addresses are not held back";
    // 60 failures would make 41 seconds, which the limit cuts to 30.
    for (int i = 0; i < 40; ++i) t.failed("10.0.0.1", t0 + 2s);
    EXPECT_EQ(t.wait_seconds("10.0.0.1", t0 + 2s), web::LoginThrottle::kMaxDelay);
    // A minute after the window opened, the count starts again.
    EXPECT_EQ(t.wait_seconds("10.0.0.1", t0 + 61s), 0);
    // The first failure of a new window; with the old count it would have cost a wait.
    t.failed("10.0.0.1", t0 + 62s);
    EXPECT_EQ(t.wait_seconds("10.0.0.1", t0 + 62s), 0);
}

TEST(Sessions, ExpireAfterTheirIdleTimeAndCarryDistinctSecrets) {
    // With a limit of 0 a session expires as soon as the clock has moved on.
    web::SessionStore store(std::chrono::seconds(0));
    auto s = store.create();
    // 32 random bytes make 64 hex digits.
    ASSERT_EQ(s->id.size(), 64u);
    EXPECT_NE(s->id, s->csrf);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(store.find(s->id), nullptr);
    EXPECT_EQ(store.find(""), nullptr);

    web::SessionStore kept(std::chrono::seconds(60), 2);
    // Created left to right, so the third meets the limit of 2. It is stored after the eviction
    // and is therefore there whichever of the others went.
    auto a = kept.create(), b = kept.create(), c = kept.create();
    EXPECT_EQ(kept.size(), 2u) << "the least recently used goes past the limit";
    EXPECT_NE(kept.find(c->id), nullptr);
    EXPECT_TRUE(web::same_secret(c->csrf, c->csrf));
    EXPECT_FALSE(web::same_secret(c->csrf, a->csrf));
    // Two empty texts do not count as a match, so a missing secret cannot stand for a right one.
    EXPECT_FALSE(web::same_secret("", ""));
}

// The port must be all digits and from 1 to 65535, and the host must not be empty.
TEST(DeviceAddress, HostAndPortOrNothing) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:7000", true, "127.0.0.1", 7000}, {"dev.local:1", true, "dev.local", 1},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535}, {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},                  {":7000", false, "", 0},
        {"127.0.0.1:0", false, "", 0},                 {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:70a", false, "", 0},               {"127.0.0.1:-1", false, "", 0},
    };
    for (const Case& c : cases) {
        auto d = web::parse_device_address(c.text);
        ASSERT_EQ(d.has_value(), c.ok) << c.text;
        if (!d) continue;
        EXPECT_EQ(d->host, c.host);
        EXPECT_EQ(d->port, c.port);
        // The id is the host and port joined again, the form that keys a device in the fleet.
        EXPECT_EQ(d->id, std::string(c.host) + ":" + std::to_string(c.port));
    }
}

TEST(ListenRule, OnlyLoopbackOneServesPlainHttp) {
    struct Case {
        const char* host;
        const char* cert;
        const char* key;
        bool ok;
    } cases[] = {
        {"127.0.0.1", "", "", true},           {"0.0.0.0", "", "", false},
        {"192.168.1.5", "", "", false},        {"127.0.0.2", "", "", false},
        {"0.0.0.0", "c.pem", "k.pem", true},   {"127.0.0.1", "c.pem", "", false},
        {"127.0.0.1", "", "k.pem", false},
    };
    for (const Case& c : cases) {
        web::ServerConfig cfg;
        cfg.host = c.host;
        cfg.cert_file = c.cert;
        cfg.key_file = c.key;
        // The check returns the reason for a refusal, so empty text means the setup is allowed.
        EXPECT_EQ(web::check_listen_rule(cfg).empty(), c.ok) << c.host << " " << c.cert << " " << c.key;
    }
}

}  // namespace
