#include "accounts/login_guard.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string.h>
#include <unordered_map>
#include <vector>

#include "core/loop.h"
#include "core/timer.h"
#include "core/vars.h"

namespace accounts {

using core::Connection;

namespace {

constexpr int HELD_PER_CONNECTION = 3;  // the third failure closes it anyway
// Held requests are bounded by the connections (three each); this guards
// memory beyond that. It is large because a held request that does not fit is
// dropped, and a flood of guesses must not crowd out the account owner's own
// login: that one waits, it does not vanish.
constexpr int HELD_MAX = 8192;

struct Window {
    time_t start = 0;
    int failures = 0;
};

bool expired(const Window& w) { return core::global.now - w.start >= GUESS_WINDOW; }

void count(Window& w) {
    if (expired(w)) w = Window{core::global.now, 0};
    ++w.failures;
}

// Seconds to hold an answer back: one more for each failure past threshold.
int delay_of(const Window* w, int threshold, int max_delay) {
    if (!w || expired(*w)) return 0;
    int over = w->failures - threshold + 1;
    return over <= 0 ? 0 : std::min(over, max_delay);
}

// Failure windows of at most GUESS_SOURCES keys; room for a new key is made
// from expired windows first, then the oldest.
template <typename Key>
struct Counts {
    std::unordered_map<Key, Window> map;

    void failed(const Key& k) {
        auto it = map.find(k);
        if (it == map.end()) {
            make_room();
            it = map.emplace(k, Window{core::global.now, 0}).first;
        }
        count(it->second);
    }
    const Window* find(const Key& k) const {
        auto it = map.find(k);
        return it == map.end() ? nullptr : &it->second;
    }
    void make_room() {
        if (map.size() < static_cast<size_t>(GUESS_SOURCES)) return;
        for (auto it = map.begin(); it != map.end();) it = expired(it->second) ? map.erase(it) : std::next(it);
        if (map.size() < static_cast<size_t>(GUESS_SOURCES)) return;
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (it->second.start < oldest->second.start) oldest = it;
        map.erase(oldest);
    }
};

Counts<uint32_t> Sources;
// Names as given, cut: guessing spreads over addresses, not over names.
Counts<std::string> Accounts;
Window Total;

std::string account_key(std::string_view account) { return std::string(account.substr(0, GUESS_NAME_MAX)); }

struct Held {
    Connection* c;
    uint16_t tag;
    std::vector<char> payload;  // NUL-terminated copy
    HeldHandler handler;
    core::Timer* timer;
};
// Each held request is found from its timer and from its connection at once:
// a flood of them costs no search per request.
std::unordered_map<Held*, std::unique_ptr<Held>> HeldList;
std::unordered_map<Connection*, std::vector<Held*>> HeldBy;

void wipe(Held& h) {
    if (!h.payload.empty()) explicit_bzero(h.payload.data(), h.payload.size());
}

// Takes h out of both indexes; the caller owns it then.
std::unique_ptr<Held> unlink_held(Held* h) {
    auto it = HeldList.find(h);
    if (it == HeldList.end()) return nullptr;
    std::unique_ptr<Held> own = std::move(it->second);
    HeldList.erase(it);
    auto by = HeldBy.find(h->c);
    if (by != HeldBy.end()) {
        std::erase(by->second, h);
        if (by->second.empty()) HeldBy.erase(by);
    }
    return own;
}

void run_held(void* data) {
    std::unique_ptr<Held> h = unlink_held(static_cast<Held*>(data));
    if (!h) return;
    if (!h->c->dead()) h->handler(h->c, h->tag, static_cast<uint16_t>(h->payload.size() - 1), h->payload.data());
    wipe(*h);
}

void drop_held(Connection* c) {
    auto by = HeldBy.find(c);
    if (by == HeldBy.end()) return;
    std::vector<Held*> mine = std::move(by->second);
    HeldBy.erase(by);
    for (Held* h : mine) {
        core::timer_remove(h->timer);
        wipe(*h);
        HeldList.erase(h);
    }
}

}  // namespace

void login_guard_init() { core::reap_callback_add("login_guard", drop_held); }

void login_guard_reset() {
    for (auto& [p, h] : HeldList) wipe(*h);
    HeldList.clear();
    HeldBy.clear();
    Sources.map.clear();
    Accounts.map.clear();
    Total = Window{};
}

void login_failed(uint32_t source, std::string_view account) {
    Sources.failed(source);
    Accounts.failed(account_key(account));
    count(Total);
}

int login_delay(uint32_t source, std::string_view account) {
    int d = delay_of(Sources.find(source), GUESS_THRESHOLD, GUESS_MAX_DELAY);
    d = std::max(d, delay_of(Accounts.find(account_key(account)), core::Login_Failures_Per_Account, GUESS_MAX_DELAY));
    // In all, the cap is the setting's: it is what every other account may be kept waiting.
    int total_cap = std::min(core::Login_Total_Max_Delay, GUESS_MAX_DELAY);
    return std::max(d, delay_of(Total.start ? &Total : nullptr, core::Login_Failures_Total, total_cap));
}

bool login_hold(Connection* c, uint16_t tag, const char* payload, uint16_t length, int delay, HeldHandler handler) {
    auto by = HeldBy.find(c);
    int mine = by == HeldBy.end() ? 0 : static_cast<int>(by->second.size());
    if (mine >= HELD_PER_CONNECTION || static_cast<int>(HeldList.size()) >= HELD_MAX) return false;
    auto h = std::make_unique<Held>(Held{c, tag, std::vector<char>(payload, payload + length), handler, nullptr});
    h->payload.push_back('\0');
    h->timer = core::add_timer(delay, 1, run_held, h.get());
    if (!h->timer) {
        wipe(*h);
        return false;
    }
    HeldBy[c].push_back(h.get());
    Held* key = h.get();
    HeldList.emplace(key, std::move(h));
    return true;
}

int held_count() { return static_cast<int>(HeldList.size()); }

int tracked_sources() { return static_cast<int>(Sources.map.size()); }

int tracked_accounts() { return static_cast<int>(Accounts.map.size()); }

}  // namespace accounts
