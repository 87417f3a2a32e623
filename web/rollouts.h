// ovekweb's rollouts: one firmware image to many devices of ovekweb's own
// fleet, in waves, on the manager library's rollout engine. The state is the
// engine's store (DATA/rollouts.db) and the uploaded images (DATA/images/),
// so a restarted ovekweb lists past rollouts and resumes one; the account
// and password of a rollout live only in memory, in its runner.
//
// The engine has no pause: pausing aborts gently (nothing more starts, the
// devices in flight end) and keeps the credentials in memory, and a resume
// takes the aborted rollout up again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/rollout_engine.h"
#include "web/fleet.h"
#include "web/metrics.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace web {

struct RolloutConfig {
    std::string data_dir;     // "": rollouts are off
    std::string spool_dir;    // where an upload is received before it is kept
    manager::Options device_options;
    manager::Millis come_back{300000};
};

// Counts for gauges: rollouts running, paused (aborted, resumable), and devices in flight.
struct RolloutCounts {
    size_t running = 0, paused = 0, in_flight = 0;
};

class Rollouts {
public:
    Rollouts(RolloutConfig config, Fleet& fleet);
    ~Rollouts();
    Rollouts(const Rollouts&) = delete;
    Rollouts& operator=(const Rollouts&) = delete;

    // Opens the store; "" when ready (or off), else why not.
    std::string open();
    bool enabled() const { return store_ != nullptr; }
    // Routes under /api/rollouts. has_session says whether a request comes
    // from a live browser session (the POSTs have passed the CSRF check already).
    void add_routes(httplib::Server& s, std::function<bool(const httplib::Request&)> has_session);
    // Every running rollout is aborted ("ovekweb stopped"); a resume checks the devices left in flight.
    void stop();
    RolloutCounts counts();
    // Each rollout's devices by state, for /metrics (rollout = its id).
    void feed(RolloutGauges& gauges);

    // The handlers, public for the routes' lambdas.
    void api_list(httplib::Response& res);
    void api_image(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
    void api_create(const httplib::Request& req, httplib::Response& res);
    void api_one(int64_t id, httplib::Response& res);
    void api_action(int64_t id, const std::string& action, const httplib::Request& req, httplib::Response& res);

private:
    struct Runner;
    // The fleet as the engine sees it.
    std::vector<manager::rollout::DeviceFacts> fleet_facts(bool online) const;
    manager::rollout::EngineOptions engine_options() const;
    // Starts the runner's thread with these credentials.
    void run(std::shared_ptr<Runner> r, manager::rollout::Credentials c);
    std::shared_ptr<Runner> runner(int64_t id);
    nlohmann::json summary(const manager::rollout::RolloutRecord& r);
    std::string images_dir() const { return config_.data_dir + "/images"; }

    RolloutConfig config_;
    Fleet& fleet_;
    std::unique_ptr<manager::rollout::Store> store_;
    std::mutex mu_, take_up_mu_;  // take_up_mu_: one start or resume at a time
    std::map<int64_t, std::shared_ptr<Runner>> runners_;  // created or run in this process
    std::atomic<bool> stopping_{false};
};

}  // namespace web
