// One-second timers in one list sorted by due time, run only by exec_timers.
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
void exec_timers(time_t now);
int next_timer(time_t now);
void update_timer(time_t now);
// Cancels; the record stays valid until exec_timers or free_timers releases it,
// so a callback may cancel its own timer.
void timer_remove(Timer* t);
void free_timers();
// Moves a scheduled timer: it next runs at due, then every interval seconds.
void timer_reschedule(Timer* t, int interval, time_t due);
int pending_timer_count();

}  // namespace core
