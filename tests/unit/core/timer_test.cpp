// One-second timers over a clock the test moves by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/timer.h"
#include "platform/platform.h"

namespace {

// Runs the timer list against a hand-set clock and logs each callback with its second. Two times
// are in play: add_timer reads the wall clock, here Clock, to set the first due time, while
// exec_timers reschedules from the now it is given. Most tests leave Clock at T0 and advance only
// that now. The fixture clears timers and log before each test.
time_t Clock;
time_t fake_clock() { return Clock; }
constexpr time_t T0 = 1'700'000'000;

// What ran, as "name@seconds-after-T0".
std::vector<std::string> Log;
// The now of the current pass, set by run_at. Callbacks are not given the time, so they take it
// from here for the log.
time_t RunNow;

// Its address is the callback's data, so a probe must outlive every pass in which its timer can
// still run.
struct Probe {
    std::string name;
    core::Timer* timer = nullptr;
    int runs = 0;
    int cancel_after = 0;            // cancel itself on this run (0: never)
    core::Timer* cancel_other = nullptr;  // cancels this timer on its first run
};

// The run is counted before the cancel test, so cancel_after = 2 cancels during the second run.
// That removes the timer whose callback is still running, which timer_remove has to allow.
void probe_cb(void* data) {
    auto* p = static_cast<Probe*>(data);
    ++p->runs;
    Log.push_back(p->name + "@" + std::to_string(RunNow - T0));
    if (p->cancel_other) {
        core::timer_remove(p->cancel_other);
        p->cancel_other = nullptr;
    }
    if (p->cancel_after && p->runs == p->cancel_after) core::timer_remove(p->timer);
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        core::free_timers();
        Log.clear();
        Clock = T0;
        platform::set_mono_source(fake_clock);
    }
    void TearDown() override {
        core::free_timers();
        platform::set_mono_source(nullptr);
    }
    core::Timer* add(Probe& p, int interval, int count) {
        p.timer = core::add_timer(interval, count, probe_cb, &p);
        return p.timer;
    }
    // The loop calls exec_timers once per pass with its own now.
    void run_at(time_t now) {
        RunNow = now;
        core::exec_timers(now);
    }
    void run_each_second(time_t from, time_t to) {
        for (time_t t = from; t <= to; ++t) run_at(t);
    }
};

TEST_F(Timers, IntervalAndCountSemantics) {
    struct Case {
        const char* name;
        int interval;
        int count;
        std::vector<std::string> runs;  // over the first 30 seconds
        int left_scheduled;
    };
    const Case cases[] = {
        {"every 5 s without end", 5, -1, {"t@5", "t@10", "t@15", "t@20", "t@25", "t@30"}, 1},
        {"10 s twice", 10, 2, {"t@10", "t@20"}, 0},
        {"1 s three times", 1, 3, {"t@1", "t@2", "t@3"}, 0},
        {"once after 30 s", 30, 1, {"t@30"}, 0},
        {"interval 0, three runs, one per pass", 0, 3, {"t@0", "t@1", "t@2"}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        core::free_timers();
        Log.clear();
        Probe p{"t"};
        ASSERT_NE(add(p, k.interval, k.count), nullptr);
        EXPECT_EQ(p.timer->interval, k.interval);
        EXPECT_EQ(p.timer->remaining, k.count);
        EXPECT_EQ(p.timer->due, T0 + k.interval);
        run_each_second(T0, T0 + 30);
        EXPECT_EQ(Log, k.runs);
        EXPECT_EQ(core::pending_timer_count(), k.left_scheduled);
    }
}

TEST_F(Timers, ReleasedRightAfterItsLastRun) {
    struct Case {
        int interval;
        int count;
        int last_run;  // seconds after T0
    };
    for (Case k : {Case{10, 2, 20}, Case{1, 3, 3}, Case{7, 1, 7}}) {
        SCOPED_TRACE(std::to_string(k.interval) + " s, " + std::to_string(k.count) + " runs");
        core::free_timers();
        Probe p{"t"};
        add(p, k.interval, k.count);
        // Stops at the second of the last run, so the release has to happen in that same pass.
        run_each_second(T0, T0 + k.last_run);
        EXPECT_EQ(p.runs, k.count);
        EXPECT_EQ(core::pending_timer_count(), 0);
        EXPECT_EQ(core::next_timer(T0 + k.last_run), -1);
    }
}

TEST_F(Timers, CountZeroCreatesNothing) {
    Probe a{"a"}, b{"b"};
    core::Timer* first = add(a, 5, 1);
    ASSERT_NE(first, nullptr);
    int first_id = first->id;
    Probe z{"z"};
    EXPECT_EQ(add(z, 5, 0), nullptr);
    EXPECT_EQ(core::pending_timer_count(), 1);
    core::Timer* second = add(b, 5, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id, first_id + 1) << "a refused timer took a number";
    run_each_second(T0, T0 + 10);
    EXPECT_EQ(z.runs, 0);
}

TEST_F(Timers, DueTimeComesFromTheMonotonicClockNotTheLoopsNow) {
    Clock = T0 + 100;
    Probe p{"t"};
    add(p, 5, 1);
    run_at(T0 + 104);
    EXPECT_EQ(p.runs, 0);
    run_at(T0 + 105);
    EXPECT_EQ(p.runs, 1);
}

// Setting the device's clock moves the wall clock only: a timer made before
// or after a jump either way runs its interval after it was made.
time_t Wall;
TEST_F(Timers, WallClockJumpsMoveNoTimer) {
    platform::set_clock_source([] { return Wall; });
    for (time_t jump : {time_t{10} * 365 * 86400, -time_t{10} * 365 * 86400}) {
        SCOPED_TRACE(jump);
        core::free_timers();
        Log.clear();
        Clock = T0;
        Wall = T0;
        Probe before{"before"};
        add(before, 5, 1);
        Wall += jump;
        Probe after{"after"};
        add(after, 5, 1);
        EXPECT_EQ(core::next_timer(T0), 5);
        run_each_second(T0, T0 + 10);
        EXPECT_EQ(Log, (std::vector<std::string>{"before@5", "after@5"}));
    }
    platform::set_clock_source(nullptr);
}

TEST_F(Timers, SameSecondRunsInCreationOrder) {
    Probe a{"a"}, b{"b"}, c{"c"};
    add(a, 5, -1);
    add(b, 5, -1);
    add(c, 5, -1);
    // After running at 5 each timer is put behind the others due at 10, which keeps the order in
    // later rounds.
    run_at(T0 + 5);
    run_at(T0 + 10);
    EXPECT_EQ(Log, (std::vector<std::string>{"a@5", "b@5", "c@5", "a@10", "b@10", "c@10"}));
}

TEST_F(Timers, RescheduledTimerGoesAfterThoseAlreadyDueThatSecond) {
    Probe a{"a"}, b{"b"}, c{"c"};
    add(a, 3, -1);  // due 3, then 6
    add(b, 6, -1);  // due 6, scheduled before a is rescheduled to 6
    add(c, 1, 1);   // created last but due first
    run_each_second(T0, T0 + 6);
    // At 3, a is moved to second 6, where b is already waiting, so b runs first although a was
    // created earlier.
    EXPECT_EQ(Log, (std::vector<std::string>{"c@1", "a@3", "b@6", "a@6"}));
}

TEST_F(Timers, CancelFromItsOwnCallback) {
    Probe p{"p"};
    p.cancel_after = 2;
    add(p, 1, -1);
    run_each_second(T0, T0 + 10);
    EXPECT_EQ(p.runs, 2);
    EXPECT_EQ(core::pending_timer_count(), 0) << "a cancelled timer must be released after its callback";
}

TEST_F(Timers, CancelFromAnotherTimersCallback) {
    // a runs first at 5 and cancels b, due the same second, and d, due later.
    Probe a{"a"}, b{"b"}, d{"d"};
    add(a, 5, 1);
    add(b, 5, -1);
    add(d, 8, -1);
    // The handle exists only after b has been added, so it is set here and not with the probe.
    a.cancel_other = b.timer;
    // b is reached in this very pass and released without running, while d is left for later.
    run_at(T0 + 5);
    EXPECT_EQ(Log, (std::vector<std::string>{"a@5"}));
    EXPECT_EQ(core::pending_timer_count(), 1);  // d
    core::timer_remove(d.timer);
    EXPECT_EQ(core::next_timer(T0 + 5), 3) << "a cancelled timer stays listed until it is reached";
    run_each_second(T0 + 6, T0 + 20);
    EXPECT_EQ(d.runs, 0);
    EXPECT_EQ(core::pending_timer_count(), 0);
}

// A zero-interval timer runs once per call, so the loop serves its sockets
// between two runs; several take turns, one run each per call, after the
// others due that second.
TEST_F(Timers, IntervalZeroTimersRunOncePerCall) {
    Probe w{"w"}, x{"x"}, y{"y"};
    Clock = T0 - 10;
    add(w, 10, -1);  // due at T0 too, scheduled first
    Clock = T0;
    x.cancel_after = 3;
    y.cancel_after = 2;
    add(x, 0, -1);
    add(y, 0, -1);
    std::vector<std::vector<std::string>> calls;
    for (int call = 0; call < 4; ++call) {
        Log.clear();
        run_at(T0);
        calls.push_back(Log);
        if (call < 2) {
            EXPECT_EQ(core::next_timer(T0), 0) << "the loop must not wait while one is due";
        }
    }
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"w@0", "x@0", "y@0"}, {"x@0", "y@0"}, {"x@0"}, {}}));
    EXPECT_EQ(core::pending_timer_count(), 1);  // w, now due at 10
    EXPECT_EQ(core::next_timer(T0), 10);
}

// Rescheduled to run at once from outside the timer pass (a drained queue
// resumes a paused pump), a timer runs in the next call, once.
TEST_F(Timers, RescheduledToNowRunsInTheNextCall) {
    Probe p{"p"};
    add(p, 1, -1);
    core::timer_reschedule(p.timer, 0, T0);
    run_at(T0);
    run_at(T0);
    EXPECT_EQ(Log, (std::vector<std::string>{"p@0", "p@0"}));
    EXPECT_EQ(p.timer->interval, 0);
}

TEST_F(Timers, NextTimer) {
    EXPECT_EQ(core::next_timer(T0), -1);
    Probe a{"a"}, b{"b"};
    add(a, 7, -1);
    add(b, 3, -1);
    struct Case {
        time_t now;
        int wait;
    };
    // The earliest due time is T0 + 3. An overdue timer gives 0, not a negative wait, and a now of
    // T0 - 100 gives 3 + 100 = 103.
    for (Case k : {Case{T0, 3}, Case{T0 + 2, 1}, Case{T0 + 3, 0}, Case{T0 + 50, 0}, Case{T0 - 100, 103}})
        EXPECT_EQ(core::next_timer(k.now), k.wait) << "now = T0 + " << (k.now - T0);
    core::free_timers();
    EXPECT_EQ(core::next_timer(T0), -1);
}

TEST_F(Timers, LateRunCausesNoCatchUpRuns) {
    Probe p{"p"};
    add(p, 5, -1);
    run_at(T0 + 17);  // three intervals late
    EXPECT_EQ(p.runs, 1);
    run_each_second(T0 + 18, T0 + 21);
    EXPECT_EQ(p.runs, 1);
    // The run at 17 set the next due time to 17 + 5 = 22, counted from the late run and not from
    // the missed 5, 10 and 15.
    run_at(T0 + 22);
    EXPECT_EQ(p.runs, 2);
    EXPECT_EQ(core::next_timer(T0 + 22), 5);
}

core::Timer* Added;
// At file scope because its timer is created inside a callback and runs after that callback has
// returned.
Probe Child{"child"};
void add_from_callback(void*) {
    Log.push_back("parent@" + std::to_string(RunNow - T0));
    Child.runs = 0;
    Added = core::add_timer(0, 1, probe_cb, &Child);
}

TEST_F(Timers, CallbackMayAddTimers) {
    // The new timer reads the clock (T0), so it is due at once: in the next call.
    core::add_timer(2, 1, add_from_callback, nullptr);
    run_at(T0 + 2);
    EXPECT_EQ(Log, (std::vector<std::string>{"parent@2"}));
    run_at(T0 + 2);
    EXPECT_EQ(Log, (std::vector<std::string>{"parent@2", "child@2"}));
    EXPECT_EQ(core::pending_timer_count(), 0);
}

TEST_F(Timers, FreeTimersReleasesEverything) {
    Probe a{"a"}, b{"b"};
    add(a, 1, -1);
    add(b, 0, 5);
    // A cancelled timer not yet reached is still listed, so free_timers meets one of these as well
    // as a live one.
    core::timer_remove(a.timer);
    core::free_timers();
    EXPECT_EQ(core::pending_timer_count(), 0);
    run_each_second(T0, T0 + 5);
    EXPECT_TRUE(Log.empty());
}

}  // namespace
