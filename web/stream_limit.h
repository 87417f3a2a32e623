// How many event streams ovekweb holds: each holds a worker thread for as
// long as its page is open, so they are bounded per browser session and in
// all, and the pool has that many threads more than it needs for requests:
// held streams never take the workers that answer requests.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace web {

class StreamLimit {
public:
    StreamLimit(size_t per_session, size_t total) : per_session_(per_session), total_(total) {}
    // A token that counts the stream until it is released (destroyed); none
    // when a limit is reached, with the HTTP status and *why.
    std::shared_ptr<void> acquire(const std::string& session, int* status, std::string* why);
    size_t held() const;

private:
    void release(const std::string& session);
    mutable std::mutex mu_;
    std::map<std::string, size_t> by_session_;
    size_t per_session_, total_, held_ = 0;
};

}  // namespace web
