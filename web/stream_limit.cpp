#include "web/stream_limit.h"

namespace web {

std::shared_ptr<void> StreamLimit::acquire(const std::string& session, int* status, std::string* why) {
    std::lock_guard lock(mu_);
    if (held_ >= total_) {
        *status = 503;
        *why = "ovekweb holds as many event streams as it serves (" + std::to_string(total_) + "); try again later";
        return nullptr;
    }
    size_t& mine = by_session_[session];
    if (mine >= per_session_) {
        *status = 429;
        *why = "this browser holds " + std::to_string(mine) + " event streams already; close a page of ovekweb";
        return nullptr;
    }
    ++mine;
    ++held_;
    // The token only counts; the stream's session is kept by value, as the
    // session itself may be renewed or end while the stream runs.
    return std::shared_ptr<void>(new char(0), [this, session](void* p) {
        delete static_cast<char*>(p);
        release(session);
    });
}

void StreamLimit::release(const std::string& session) {
    std::lock_guard lock(mu_);
    --held_;
    auto it = by_session_.find(session);
    if (it != by_session_.end() && --it->second == 0) by_session_.erase(it);
}

size_t StreamLimit::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

}  // namespace web
