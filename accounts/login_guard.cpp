/*
 * Counts failed logins per source in a map and parks the requests of slowed sources in a list
 * until a timer runs them. A caller reports failures with login_failed, asks login_delay before
 * answering, and passes a nonzero delay to login_hold. Each timer carries the address of its list
 * node, so the container must not move its elements. login_guard_init has to be called for closed
 * connections to take their held requests with them.
 */
#include "accounts/login_guard.h"

#include <cstring>
#include <iterator>
#include <list>
#include <string.h>
#include <unordered_map>
#include <vector>

#include "core/loop.h"
#include "core/timer.h"

namespace accounts {

using core::Connection;

namespace {

constexpr int HELD_PER_CONNECTION = 3;  // the third failure closes it anyway
constexpr int HELD_MAX = 1024;

// A fixed window, not a sliding one: start is the time of its first failure, and later failures do
// not move it.
struct Window {
    time_t start;
    int failures;
};
std::unordered_map<uint32_t, Window> Sources;

struct Held {
    Connection* c;
    uint16_t tag;
    std::vector<char> payload;  // NUL-terminated copy
    HeldHandler handler;
    core::Timer* timer;
};
std::list<Held> HeldList;

void wipe(Held& h) {
    if (!h.payload.empty()) explicit_bzero(h.payload.data(), h.payload.size());
}

// Room for a new source: expired windows go first, then the oldest.
void make_room() {
    if (Sources.size() < static_cast<size_t>(GUESS_SOURCES)) return;
    for (auto it = Sources.begin(); it != Sources.end();)
        it = core::global.now - it->second.start >= GUESS_WINDOW ? Sources.erase(it) : std::next(it);
    if (Sources.size() < static_cast<size_t>(GUESS_SOURCES)) return;
    auto oldest = Sources.begin();
    for (auto it = Sources.begin(); it != Sources.end(); ++it)
        if (it->second.start < oldest->second.start) oldest = it;
    Sources.erase(oldest);
}

void run_held(void* data) {
    auto* target = static_cast<Held*>(data);
    for (auto it = HeldList.begin(); it != HeldList.end(); ++it) {
        // The pointer is only compared, not dereferenced, so a timer that matches no node does
        // nothing.
        if (&*it != target) continue;
        // Taken off the list before the handler runs, so a drop_held set off by the handler cannot
        // erase the request in use.
        Held h = std::move(*it);
        HeldList.erase(it);
        // The size less one leaves out the NUL that login_hold appended, giving back the original
        // length.
        if (!h.c->dead()) h.handler(h.c, h.tag, static_cast<uint16_t>(h.payload.size() - 1), h.payload.data());
        wipe(h);
        return;
    }
}

void drop_held(Connection* c) {
    for (auto it = HeldList.begin(); it != HeldList.end();) {
        if (it->c != c) {
            ++it;
            continue;
        }
        core::timer_remove(it->timer);
        wipe(*it);
        it = HeldList.erase(it);
    }
}

}  // namespace

void login_guard_init() { core::reap_callback_add("login_guard", drop_held); }

void login_guard_reset() {
    for (Held& h : HeldList) wipe(h);
    HeldList.clear();
    Sources.clear();
}

void login_failed(uint32_t source) {
    auto it = Sources.find(source);
    if (it == Sources.end()) {
        make_room();
        Sources[source] = Window{core::global.now, 1};
        return;
    }
    // An expired window restarts at 0, and the increment below makes this failure its first.
    if (core::global.now - it->second.start >= GUESS_WINDOW) it->second = Window{core::global.now, 0};
    ++it->second.failures;
}

int login_delay(uint32_t source) {
    auto it = Sources.find(source);
    if (it == Sources.end() || core::global.now - it->second.start >= GUESS_WINDOW) return 0;
    // With a threshold of 20, the 20th failure gives 1 second, the 25th 6, and from the 49th on it
    // stays at 30.
    int over = it->second.failures - GUESS_THRESHOLD + 1;
    if (over <= 0) return 0;
    return over < GUESS_MAX_DELAY ? over : GUESS_MAX_DELAY;
}

bool login_hold(Connection* c, uint16_t tag, const char* payload, uint16_t length, int delay, HeldHandler handler) {
    int mine = 0;
    for (const Held& h : HeldList) mine += h.c == c;
    if (mine >= HELD_PER_CONNECTION || static_cast<int>(HeldList.size()) >= HELD_MAX) return false;
    HeldList.push_back(Held{c, tag, std::vector<char>(payload, payload + length), handler, nullptr});
    Held& h = HeldList.back();
    h.payload.push_back('\0');
    h.timer = core::add_timer(delay, 1, run_held, &h);
    // Without a timer nothing would ever run the request, so it is wiped and taken back.
    if (!h.timer) {
        wipe(h);
        HeldList.pop_back();
        return false;
    }
    return true;
}

int held_count() { return static_cast<int>(HeldList.size()); }

int tracked_sources() { return static_cast<int>(Sources.size()); }

}  // namespace accounts
