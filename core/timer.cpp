/*
 * Runs callbacks from one list ordered by due second. exec_timers takes each due timer off the
 * head, calls it and puts it back through schedule, while timer_remove only marks a record and
 * leaves the freeing to the next step that handles it. The list is shared without a lock, so calls
 * must not overlap between threads.
 */
#include "core/timer.h"

#include <cstdlib>

#include "core/log.h"
#include "platform/platform.h"

namespace core {

namespace {
Timer* Pending_Timers;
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
    t->due = platform::wall_time() + interval;
    t->interval = interval;
    t->remaining = count;
    t->callback = callback;
    t->data = data;
    t->id = TimerRef++;
    schedule(t);
    return t;
}

void exec_timers(time_t now) {
    while (Pending_Timers && Pending_Timers->due <= now) {
        Timer* t = Pending_Timers;
        // Unlinked before the call, so the callback may add, cancel or reschedule timers without
        // disturbing this loop.
        Pending_Timers = t->next;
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
        // A count of 3 goes to 2, 1 and 0 and is freed after its third run; -1 is never
        // decremented.
        if (t->remaining > 0 && --t->remaining == 0) {
            std::free(t);
            continue;
        }
        // Counted from now, not from the old due time: due at 100 with interval 10 but run at 103,
        // it is next due at 113.
        t->due = now + t->interval;
        schedule(t);
    }
}

int next_timer(time_t now) {
    if (!Pending_Timers) return -1;
    if (Pending_Timers->due < now) return 0;
    return static_cast<int>(Pending_Timers->due - now);
}

void update_timer(time_t now) {
    // Resetting every due time can change the order: rebuild the list.
    Timer* list = Pending_Timers;
    Pending_Timers = nullptr;
    while (list) {
        Timer* next = list->next;
        list->due = now + list->interval;
        schedule(list);
        list = next;
    }
}

void timer_remove(Timer* t) {
    if (t) t->remaining = 0;
}

void timer_reschedule(Timer* t, int interval, time_t due) {
    if (!t || t->remaining == 0) return;
    Timer** link = &Pending_Timers;
    while (*link && *link != t) link = &(*link)->next;
    // A timer that is not in the list is running now: exec_timers reschedules it.
    t->interval = interval;
    // The due argument has no effect on a running timer; only the new interval counts.
    if (!*link) return;
    *link = t->next;
    t->due = due;
    schedule(t);
}

void free_timers() {
    while (Pending_Timers) {
        Timer* next = Pending_Timers->next;
        std::free(Pending_Timers);
        Pending_Timers = next;
    }
}

int pending_timer_count() {
    int n = 0;
    for (Timer* t = Pending_Timers; t; t = t->next) ++n;
    return n;
}

}  // namespace core
