// The server's worker threads: made as connections need them, up to a
// bound, never fewer than were needed once. A fixed pool is used up by
// connections that only wait (a held event stream, an idle keep-alive
// connection); this one answers a new connection at once while fewer than
// the bound are busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace web {

class TaskPool : public httplib::TaskQueue {
public:
    explicit TaskPool(size_t max_threads) : max_(max_threads ? max_threads : 1) {}
    ~TaskPool() override { shutdown(); }
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;
    size_t threads() const;

private:
    void work();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::list<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t max_, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace web
