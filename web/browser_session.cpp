/*
 * Keeps what the server remembers about browsers: the progress of long jobs, the table of sessions
 * and the count of failed logins, each under a mutex of its own. Sessions are handed out as shared
 * pointers, so one dropped from the table lives on for a request that still holds it. No thread
 * cleans up: expired entries go when a lookup or a new entry meets them. The throttle does not
 * count by itself; a caller asks wait_seconds before a login and reports a bad one with failed.
 */
#include "web/browser_session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace web {

void Job::add(nlohmann::json event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
}

void Job::finish(nlohmann::json result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_ = true;
}

void Job::fail(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
    done_ = true;
}

bool Job::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

nlohmann::json Job::since(size_t from) const {
    std::lock_guard lock(mu_);
    // Next is the index to ask from the next time: after 3 events it is 3, and asking from 3 gives
    // an empty list until more come.
    nlohmann::json out = {{"events", nlohmann::json::array()}, {"next", events_.size()}, {"done", done_}};
    for (size_t i = from; i < events_.size(); ++i) out["events"].push_back(events_[i]);
    if (done_) {
        // The error text decides which of the two is sent, so fail needs a text that is not empty.
        if (error_.empty()) out["result"] = result_;
        else out["error"] = error_;
    }
    return out;
}

SessionStore::SessionStore(std::chrono::seconds idle_limit, size_t max_sessions)
    : idle_(idle_limit), max_(max_sessions) {}

void SessionStore::expire_locked(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second->last_used > idle_) it = sessions_.erase(it);
        else ++it;
    }
}

std::shared_ptr<BrowserSession> SessionStore::create() {
    auto s = std::make_shared<BrowserSession>();
    s->id = random_token(32);
    s->csrf = random_token(32);
    s->last_used = Clock::now();
    std::lock_guard lock(mu_);
    // Expired sessions go first, so a live one is evicted only when the table is full of live
    // ones.
    expire_locked(s->last_used);
    if (sessions_.size() >= max_) {
        // The least recently used goes; a flood of new sessions cannot grow memory without end.
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second->last_used < b.second->last_used;
        });
        sessions_.erase(oldest);
    }
    sessions_[s->id] = s;
    return s;
}

std::shared_ptr<BrowserSession> SessionStore::find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    Clock::time_point now = Clock::now();
    // Checked here as well, since expire_locked runs only when a session is created.
    if (now - it->second->last_used > idle_) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second->last_used = now;
    return it->second;
}

std::shared_ptr<BrowserSession> SessionStore::renew(const std::shared_ptr<BrowserSession>& old) {
    auto s = std::make_shared<BrowserSession>();
    s->id = random_token(32);
    s->csrf = random_token(32);
    // Returns before old is touched, so without random numbers the old session stays as it was.
    if (s->id.empty() || s->csrf.empty()) return nullptr;
    s->last_used = Clock::now();
    {
        // Links and jobs move under the old session's lock, which is released before the store's
        // is taken, so the two are not held together here.
        std::lock_guard lock(old->mu);
        s->links = std::move(old->links);
        s->jobs = std::move(old->jobs);
        // Carries the counter on, so new job numbers do not meet those of the jobs moved over.
        s->next_job = old->next_job;
        old->links.clear();
        old->jobs.clear();
    }
    std::lock_guard lock(mu_);
    sessions_.erase(old->id);
    sessions_[s->id] = s;
    return s;
}

void SessionStore::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
}

size_t SessionStore::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

int LoginThrottle::wait_seconds(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return 0;
    Entry& e = it->second;
    // The window counts from its first failure, and its end clears any delay still running.
    if (now - e.window_start >= std::chrono::seconds(kWindow)) {
        by_key_.erase(it);
        return 0;
    }
    if (e.failures < threshold_) return 0;
    // With a threshold of 20, failure 20 gives 1 second, 21 gives 2, and from 49 on it stays at
    // 30.
    int delay = std::min(kMaxDelay, e.failures - threshold_ + 1);
    auto ready = e.last_failure + std::chrono::seconds(delay);
    if (now >= ready) return 0;
    // Rounded up, so 0.2 seconds left is reported as 1 and not as 0, which would mean now.
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(ready - now).count());
}

void LoginThrottle::failed(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (by_key_.size() >= 4096 && !by_key_.count(key)) {
        for (auto it = by_key_.begin(); it != by_key_.end();) {
            if (now - it->second.window_start >= std::chrono::seconds(kWindow)) it = by_key_.erase(it);
            else ++it;
        }
        // Still full: the oldest window goes, so a flood of keys cannot grow memory without end.
        if (by_key_.size() >= 4096) by_key_.erase(by_key_.begin());
    }
    Entry& e = by_key_[key];
    // A new entry has its window start at the clock's epoch, which may lie less than a minute
    // back, so a count of 0 opens the window as well.
    if (e.failures == 0 || now - e.window_start >= std::chrono::seconds(kWindow)) {
        e.window_start = now;
        e.failures = 0;
    }
    ++e.failures;
    e.last_failure = now;
}

std::string random_token(size_t n) {
    std::vector<unsigned char> bytes(n);
    // Empty text tells the caller that no random bytes were to be had.
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High four bits first, so byte 0xa7 becomes "a7" and n bytes make 2n digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool same_secret(const std::string& a, const std::string& b) {
    // The length is compared openly, and CRYPTO_memcmp needs equal lengths. Empty texts are
    // refused, so a token that could not be made matches nothing.
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace web
