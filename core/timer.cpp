#include "core/timer.h"

#include <cstdlib>

#include "core/log.h"
#include "platform/platform.h"

namespace core {

namespace {
Timer* Pending_Timers;
// The timers exec_timers is running through, taken off Pending_Timers.
Timer* Due_Batch;
int TimerRef = 1;

// After every timer due at the same second or earlier.
void schedule(Timer* t) {
    // A cancelled timer ends here when update_timer rebuilds the list; the caller must not touch t
    // afterwards.
    if (t->remaining == 0) {
        std::free(t);
        return;
    }
    Timer** link = &Pending_Timers;
    while (*link && (*link)->due <= t->due) link = &(*link)->next;
    t->next = *link;
    *link = t;
}
}  // namespace

Timer* add_timer(int interval, int count, void (*callback)(void*), void* data) {
    if (count == 0) return nullptr;
    auto* t = static_cast<Timer*>(std::calloc(1, sizeof(Timer)));
    if (!t) {
        log_message("%s: OUT OF MEMORY at %s:%d", "add_timer", "timer.c", 42);
        return nullptr;
    }
    t->due = platform::mono_time() + interval;
    t->interval = interval;
    t->remaining = count;
    t->callback = callback;
    t->data = data;
    t->id = TimerRef++;
    schedule(t);
    return t;
}

void exec_timers(time_t now) {
    // The batch of this call is fixed first; what is rescheduled or added
    // while it runs goes to Pending_Timers and waits for the next call.
    Timer** cut = &Pending_Timers;
    while (*cut && (*cut)->due <= now) cut = &(*cut)->next;
    if (cut == &Pending_Timers) return;
    Due_Batch = Pending_Timers;
    Pending_Timers = *cut;
    *cut = nullptr;
    while (Due_Batch) {
        Timer* t = Due_Batch;
        Due_Batch = t->next;
        t->next = nullptr;
        if (t->remaining == 0) {
            std::free(t);
            continue;
        }
        t->callback(t->data);
        if (t->remaining == 0) {
            std::free(t);
            continue;
        }
        if (t->remaining > 0 && --t->remaining == 0) {
            std::free(t);
            continue;
        }
        t->due = now + t->interval;
        schedule(t);
    }
}

int next_timer(time_t now) {
    if (!Pending_Timers) return -1;
    if (Pending_Timers->due < now) return 0;
    return static_cast<int>(Pending_Timers->due - now);
}

void timer_remove(Timer* t) {
    if (t) t->remaining = 0;
}

void timer_reschedule(Timer* t, int interval, time_t due) {
    if (!t || t->remaining == 0) return;
    t->interval = interval;
    for (Timer** list : {&Pending_Timers, &Due_Batch}) {
        Timer** link = list;
        while (*link && *link != t) link = &(*link)->next;
        if (!*link) continue;
        *link = t->next;
        t->due = due;
        schedule(t);
        return;
    }
    // In neither list: it is running now, and exec_timers reschedules it.
}

void free_timers() {
    for (Timer** list : {&Pending_Timers, &Due_Batch}) {
        while (*list) {
            Timer* next = (*list)->next;
            std::free(*list);
            *list = next;
        }
    }
}

int pending_timer_count() {
    int n = 0;
    for (Timer* t = Pending_Timers; t; t = t->next) ++n;
    for (Timer* t = Due_Batch; t; t = t->next) ++n;
    return n;
}

}  // namespace core
