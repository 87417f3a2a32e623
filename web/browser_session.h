// Server-side state of each browser: its session (cookie), its CSRF token,
// its device logins and its running jobs; and the throttle on failed logins.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/device_link.h"

namespace web {

using Clock = std::chrono::steady_clock;

// A long task (upload, firmware upgrade, reboot) that the browser follows by
// asking for its events. Thread-safe.
class Job {
public:
    void add(nlohmann::json event);
    void finish(nlohmann::json result);
    void fail(std::string text);
    // Events from index from, and the end when the job has ended.
    nlohmann::json since(size_t from) const;
    bool done() const;

private:
    mutable std::mutex mu_;
    std::vector<nlohmann::json> events_;
    bool done_ = false;
    nlohmann::json result_;
    std::string error_;
};

struct BrowserSession {
    std::string id;    // the cookie's value
    std::string csrf;  // what every change must carry in X-CSRF-Token
    Clock::time_point last_used;
    std::mutex mu;  // guards links and jobs
    std::map<std::string, std::shared_ptr<DeviceLink>> links;  // by device id
    std::map<std::string, std::shared_ptr<Job>> jobs;
    uint64_t next_job = 1;
};

class SessionStore {
public:
    explicit SessionStore(std::chrono::seconds idle_limit, size_t max_sessions = 10000);
    std::shared_ptr<BrowserSession> create();
    // The live session with this id, now marked used; none when unknown or expired.
    std::shared_ptr<BrowserSession> find(const std::string& id);
    // The session under a new id and a new CSRF token, with the links and jobs
    // of old, which is gone: whoever knew the old id (a cookie planted before a
    // login) holds nothing. None when there are no random numbers.
    std::shared_ptr<BrowserSession> renew(const std::shared_ptr<BrowserSession>& old);
    void remove(const std::string& id);
    size_t size() const;

private:
    void expire_locked(Clock::time_point now);
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<BrowserSession>> sessions_;
    std::chrono::seconds idle_;
    size_t max_;
};

// Failed logins counted per key (a browser address, a device, an account on
// a device) within a minute. Past the threshold the next attempt must wait a
// second more for each further failure (at most 30 s) after the last one;
// attempts made earlier are turned away without reaching the device.
class LoginThrottle {
public:
    static constexpr int kWindow = 60, kThreshold = 20, kMaxDelay = 30;
    explicit LoginThrottle(int threshold = kThreshold) : threshold_(threshold) {}
    // Seconds to wait before a login under key may be tried; 0: now.
    int wait_seconds(const std::string& key, Clock::time_point now = Clock::now());
    void failed(const std::string& key, Clock::time_point now = Clock::now());

private:
    int threshold_;
    struct Entry {
        Clock::time_point window_start, last_failure;
        int failures = 0;
    };
    std::mutex mu_;
    std::map<std::string, Entry> by_key_;
};

// Hex text of n bytes from the system's random source.
std::string random_token(size_t n);
// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace web
