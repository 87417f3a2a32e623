// The rollout's decisions without any device: amounts, waves, thresholds,
// retries, the parallel limit, skipped models and what a resume takes up.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include "firmware/product.h"
#include "manager/rollout.h"

using namespace manager::rollout;

namespace {

Amount count(double v) { return Amount{false, v}; }
Amount pct(double v) { return Amount{true, v}; }

TEST(RolloutAmount, ParsesCountsAndPercentages) {
    struct Case {
        const char* text;
        std::optional<Amount> want;
    } cases[] = {
        {"0", count(0)},      {"12", count(12)},     {"10%", pct(10)},  {"2.5%", pct(2.5)}, {"100%", pct(100)},
        {"0.25%", pct(0.25)}, {"", std::nullopt},    {"%", std::nullopt}, {"101%", std::nullopt},
        {"1.5", std::nullopt},  // a device count has no fraction
        {"-3", std::nullopt}, {"1.234%", std::nullopt}, {"1..2%", std::nullopt}, {".5%", std::nullopt},
        {"5%%", std::nullopt}, {"ten", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_amount(c.text), c.want) << c.text;
    EXPECT_EQ(amount_text(pct(2.5)), "2.5%");
    EXPECT_EQ(amount_text(pct(10)), "10%");
    EXPECT_EQ(amount_text(count(7)), "7");
}

TEST(RolloutPlan, WavesCanaryFirstThenSizeOrShareRoundedUp) {
    struct Case {
        size_t total;
        unsigned canary;
        Amount wave;
        std::vector<size_t> want;
    } cases[] = {
        {10, 1, pct(10), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1000, 5, pct(10), {5, 100, 100, 100, 100, 100, 100, 100, 100, 100, 95}},
        {995, 0, pct(10), {100, 100, 100, 100, 100, 100, 100, 100, 100, 95}},  // 99.5 rounds up
        {7, 2, count(3), {2, 3, 2}},
        {3, 5, pct(50), {3}},           // the canary takes all there are
        {1, 0, pct(1), {1}},            // never a wave of 0
        {30, 1, pct(33.33), {1, 10, 10, 9}},  // 9.999 devices is 10
        {0, 3, pct(10), {}},
        {4, 1, pct(100), {1, 3}},
    };
    for (const Case& c : cases) {
        Policy p;
        p.canary = c.canary;
        p.wave = c.wave;
        EXPECT_EQ(plan_waves(c.total, p), c.want) << c.total << " canary " << c.canary << " wave " << amount_text(c.wave);
    }
}

TEST(RolloutPlan, ThresholdRounding) {
    // A wave needs ceil(P% of it) successes; failures tolerated are floor(P% of all).
    struct Case {
        size_t n;
        double success;
        size_t needed;
    } needed[] = {{1, 95, 1}, {20, 95, 19}, {19, 95, 19}, {100, 95, 95}, {10, 0, 0}, {3, 33.33, 1}, {0, 100, 0},
                  {10, 70, 7}};
    for (const Case& c : needed) EXPECT_EQ(success_needed(c.n, c.success), c.needed) << c.n << " " << c.success;
    struct Tol {
        size_t total;
        Amount max;
        size_t want;
    } tol[] = {{1000, pct(5), 50}, {10, pct(5), 0}, {19, pct(5), 0}, {20, pct(5), 1}, {100, pct(0.1), 0},
               {1000, pct(0.1), 1}, {10, count(3), 3}, {30, pct(10), 3}};
    for (const Tol& t : tol) EXPECT_EQ(failures_tolerated(t.total, t.max), t.want) << t.total << " " << amount_text(t.max);
}

TEST(RolloutSelect, KeysPatternsAndErrors) {
    DeviceFacts d;
    d.id = "127.0.0.11:7011";
    d.address = "127.0.0.11";
    d.site = "plant-a";
    d.model = "QM-905-ZT";
    d.version = "2.6";
    d.hostname = "line-3";
    d.groups = {"MNGR", "logger"};
    struct Case {
        std::vector<const char*> sel;
        bool want;
    } cases[] = {
        {{}, true},
        {{"site=plant-a"}, true},
        {{"site=plant-b,plant-a"}, true},
        {{"model=QM-905*", "version=2.*"}, true},
        {{"model=QM-905*", "version=1.*"}, false},  // every selection must match
        {{"group=logger"}, true},
        {{"group=ops"}, false},
        {{"address=127.0.0.1?"}, true},
        {{"hostname=line-[0-9]"}, true},
        {{"id=127.0.0.11:7011"}, true},
        {{"id=127.0.0.11"}, false},
    };
    for (const Case& c : cases) {
        std::vector<Selector> all;
        for (const char* s : c.sel) {
            std::optional<Selector> one = parse_selector(s, nullptr);
            ASSERT_TRUE(one) << s;
            all.push_back(*one);
        }
        EXPECT_EQ(matches(d, all), c.want) << selectors_text(all);
    }
    for (const char* bad : {"site", "=x", "colour=red", "model=", "model=a,,b"}) {
        std::string why;
        EXPECT_FALSE(parse_selector(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(RolloutSelect, SkippedModels) {
    const uint32_t qm905 = firmware::product_by_model("QM-905")->product_id;
    const uint32_t qm903 = firmware::product_by_model("QM-903")->product_id;
    struct Case {
        const char* model;
        std::vector<uint32_t> products;
        bool skipped;
    } cases[] = {
        {"QM-905-ZT", {qm905}, false},   // a variant of a listed model
        {"QM-905", {qm903, qm905}, false},
        {"QM-903", {qm905}, true},
        {"QM-9050", {qm905}, true},      // not QM-905 followed by a variant
        {"XR-1", {qm905}, true},         // no product of the table
        {"", {qm905}, true},             // not known: cannot be checked
        {"XR-1", {}, false},             // an image without a list is for every device
    };
    for (const Case& c : cases) {
        std::optional<std::string> why = skip_reason(c.model, c.products);
        EXPECT_EQ(why.has_value(), c.skipped) << c.model;
        if (why) {
            EXPECT_FALSE(why->empty());
        }
    }
}

// A rollout played against outcomes decided up front: each device fails its
// first fail_attempts attempts (a huge number: always), or is skipped. Started
// devices end one at a time, oldest first, so in-flight devices overlap.
struct Play {
    std::vector<size_t> started;  // in order, one entry per attempt
    size_t max_in_flight = 0;
    Phase phase = Phase::running;
    size_t failed = 0;
};

Play play(size_t total, const Policy& p, const std::function<unsigned(size_t)>& fail_attempts,
          const std::set<size_t>& skipped = {}) {
    std::vector<size_t> sizes = plan_waves(total, p);
    std::vector<SchedDevice> devs;
    for (size_t w = 0; w < sizes.size(); ++w)
        for (size_t i = 0; i < sizes[w]; ++i) devs.push_back(SchedDevice{w, DeviceState::pending, 0});
    Scheduler s(p, devs, sizes.size());
    Play out;
    std::deque<size_t> flight;
    std::vector<unsigned> tries(total, 0);
    for (int guard = 0; guard < 100000 && !s.done(); ++guard) {
        for (size_t d : s.next()) {
            out.started.push_back(d);
            flight.push_back(d);
        }
        out.max_in_flight = std::max(out.max_in_flight, s.in_flight());
        if (flight.empty()) break;
        size_t d = flight.front();
        flight.pop_front();
        unsigned n = ++tries[d];
        if (skipped.count(d)) {
            s.finished(d, Outcome::skipped);
        } else {
            s.finished(d, n <= fail_attempts(d) ? Outcome::failed : Outcome::succeeded);
        }
    }
    out.phase = s.phase();
    out.failed = s.failed();
    EXPECT_TRUE(s.done());
    return out;
}

TEST(RolloutScheduler, PlayedRollouts) {
    const unsigned never = 0, always = 1000;
    auto policy = [](unsigned canary, Amount wave, double success, Amount max_fail, unsigned parallel,
                     unsigned retries) {
        Policy p;
        p.canary = canary;
        p.wave = wave;
        p.success_percent = success;
        p.max_fail = max_fail;
        p.parallel = parallel;
        p.retries = retries;
        return p;
    };
    struct Case {
        const char* name;
        size_t total;
        Policy p;
        std::function<unsigned(size_t)> fails;
        std::set<size_t> skipped;
        Phase phase;
        size_t attempts;  // attempts started in all
        size_t distinct;  // devices that were started at least once
        size_t max_in_flight;
    } cases[] = {
        {"all succeed", 100, policy(1, pct(10), 95, pct(5), 8, 1), [=](size_t) { return never; }, {},
         Phase::completed, 100, 100, 8},
        {"failing canary stops before any other device", 100, policy(1, pct(10), 95, pct(5), 8, 0),
         [=](size_t d) { return d == 0 ? always : never; }, {}, Phase::stopped_wave, 1, 1, 1},
        {"canary retried once, then fine", 100, policy(1, pct(10), 95, pct(5), 8, 1),
         [=](size_t d) { return d == 0 ? 1u : never; }, {}, Phase::completed, 101, 100, 8},
        {"retries used up", 10, policy(1, count(9), 0, count(100), 4, 2), [=](size_t d) { return d == 5 ? always : never; },
         {}, Phase::completed, 12, 10, 4},
        // 1 in 20 failing, 2.5% of 200 = 5 tolerated: the sixth failure (device 100) stops it
        {"error threshold stops mid-rollout", 200, policy(0, count(200), 0, pct(2.5), 1, 0),
         [=](size_t d) { return d % 20 == 0 ? always : never; }, {}, Phase::stopped_failures, 101, 101, 1},
        {"wave below its success threshold", 40, policy(0, count(10), 90, count(100), 10, 0),
         [=](size_t d) { return d >= 10 && d < 12 ? always : never; }, {}, Phase::stopped_wave, 20, 20, 10},
        {"parallel limit holds across waves", 50, policy(2, count(5), 0, count(100), 16, 0),
         [=](size_t) { return never; }, {}, Phase::completed, 50, 50, 16},
        {"skipped devices count neither way", 20, policy(2, count(5), 100, count(0), 3, 0),
         [=](size_t) { return never; }, {0, 7, 8}, Phase::completed, 20, 20, 3},
        {"a canary of skipped devices opens the next wave", 6, policy(2, count(4), 100, count(0), 2, 0),
         [=](size_t) { return never; }, {0, 1}, Phase::completed, 6, 6, 2},
        {"max-fail 0: the first failure stops", 30, policy(0, count(30), 0, count(0), 4, 0),
         [=](size_t d) { return d == 2 ? always : never; }, {}, Phase::stopped_failures, 6, 6, 4},
    };
    for (const Case& c : cases) {
        Play r = play(c.total, c.p, c.fails, c.skipped);
        EXPECT_EQ(r.phase, c.phase) << c.name;
        EXPECT_EQ(r.started.size(), c.attempts) << c.name;
        EXPECT_EQ(std::set<size_t>(r.started.begin(), r.started.end()).size(), c.distinct) << c.name;
        EXPECT_EQ(r.max_in_flight, c.max_in_flight) << c.name;
    }
}

TEST(RolloutScheduler, NextWaveWaitsForTheThresholdNotForTheTail) {
    Policy p;
    p.canary = 0;
    p.wave = count(4);
    p.success_percent = 50;
    p.parallel = 8;
    Scheduler s(p, std::vector<SchedDevice>{{0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}}, 2);
    std::vector<size_t> first = s.next();
    EXPECT_EQ(first, (std::vector<size_t>{0, 1, 2, 3}));  // wave 1 waits
    s.finished(0, Outcome::succeeded);
    EXPECT_TRUE(s.next().empty());
    s.finished(1, Outcome::current);  // already at the version counts as success
    EXPECT_EQ(s.next(), (std::vector<size_t>{4, 5, 6, 7}));  // 2 of 4 reached while 2 still run
    EXPECT_EQ(s.in_flight(), 6u);
}

TEST(RolloutScheduler, ResumeTakesUpWhatTheStoreHeld) {
    Policy p;
    p.canary = 1;
    p.wave = count(3);
    p.parallel = 2;
    p.retries = 1;
    p.max_fail = count(10);
    p.success_percent = 0;
    // Canary done; in wave 1 one device was flashing, one active (nothing
    // asked yet) on its second attempt, one pending.
    std::vector<SchedDevice> held = {{0, DeviceState::succeeded, 1},
                                     {1, DeviceState::flashing, 1},
                                     {1, DeviceState::active, 2},
                                     {1, DeviceState::pending, 0}};
    Scheduler s(p, held, 2);
    // The flashing device is checked before anything starts.
    EXPECT_TRUE(s.next().empty());
    EXPECT_EQ(s.take_checks(), (std::vector<size_t>{1}));
    EXPECT_EQ(s.device(1).attempts, 1u);  // a check is no new attempt
    std::vector<size_t> started = s.next();
    EXPECT_EQ(started, (std::vector<size_t>{2}));  // parallel 2: the check holds one place
    EXPECT_EQ(s.device(2).attempts, 2u);            // its second attempt, not a third
    s.finished(1, Outcome::failed);                 // came back with the old version: one retry left
    EXPECT_EQ(s.device(1).state, DeviceState::pending);
    s.finished(2, Outcome::failed);  // second attempt failed: for good
    EXPECT_EQ(s.device(2).state, DeviceState::failed);
    EXPECT_EQ(s.next(), (std::vector<size_t>{1, 3}));
    s.finished(1, Outcome::succeeded);
    s.finished(3, Outcome::succeeded);
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.phase(), Phase::completed);
}

TEST(RolloutScheduler, StoppingLetsInFlightDevicesEnd) {
    Policy p;
    p.canary = 0;
    p.wave = count(10);
    p.parallel = 3;
    p.retries = 0;
    p.max_fail = count(0);
    p.success_percent = 0;
    Scheduler s(p, std::vector<SchedDevice>(10, SchedDevice{0}), 1);
    EXPECT_EQ(s.next().size(), 3u);
    s.finished(0, Outcome::failed);
    EXPECT_EQ(s.phase(), Phase::stopped_failures);
    EXPECT_FALSE(s.done());  // two still in flight
    EXPECT_TRUE(s.next().empty());
    s.finished(1, Outcome::succeeded);
    s.finished(2, Outcome::succeeded);
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.failed(), 1u);
}

}  // namespace
