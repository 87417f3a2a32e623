// One-second timers in one list sorted by due time, run only by exec_timers.
// Due times are seconds of the monotonic clock (platform::mono_time), which
// setting the device's clock does not move.
#pragma once

#include <ctime>

namespace core {

struct Timer {
    int interval;   // seconds; 0 is allowed
    int remaining;  // -1 forever, N > 0 runs left, 0 cancelled
    void (*callback)(void*);
    void* data;
    time_t due;
    int id;
    Timer* next;
};

Timer* add_timer(int interval, int count, void (*callback)(void*), void* data);
// Runs the timers that were due at now when the call began, each once. A
// timer that becomes due meanwhile (interval 0, or added by a callback) runs
// in the next call: every call ends, and the loop serves its sockets between
// two runs of a zero-interval timer.
void exec_timers(time_t now);
int next_timer(time_t now);
// Cancels; the record stays valid until exec_timers or free_timers releases it,
// so a callback may cancel its own timer.
void timer_remove(Timer* t);
void free_timers();
// Moves a scheduled timer: it next runs at due, then every interval seconds.
void timer_reschedule(Timer* t, int interval, time_t due);
int pending_timer_count();

}  // namespace core
