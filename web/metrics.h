// ovekweb's /metrics: the fleet, ovekweb's own traffic and what a rollout
// reports, in Prometheus' text exposition format (version 0.0.4), so that a
// Prometheus server scrapes one ovekweb per site and federates over many.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/fleet.h"

namespace web {

// The figures of a device's clock and memory report (its tag 98 payload,
// "TIME" "FREE/TOTAL HOMEFREE/HOMETOTAL BUFFERS/SHARED", in kilobytes).
struct ReportFigures {
    uint64_t mem_free_kib = 0, mem_total_kib = 0, disk_free_kib = 0, disk_total_kib = 0, buffers_kib = 0,
             shared_kib = 0;
};
std::optional<ReportFigures> parse_report(const std::string& payload);

// Where a rollout stands, as its engine sees it. Counts of devices.
struct RolloutState {
    uint64_t total = 0, done = 0, failed = 0, running = 0;
};

// The rollout engine feeds this (one row per rollout, by name); /metrics
// shows what it holds. Thread-safe. A rollout that is over stays until the
// engine removes it, so that its failures can still be alerted on.
class RolloutGauges {
public:
    void set(const std::string& rollout, const RolloutState& state);
    void remove(const std::string& rollout);
    std::map<std::string, RolloutState> all() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, RolloutState> rows_;
};

// What ovekweb counts of itself. Thread-safe.
class Metrics {
public:
    void count_request(const std::string& method, int status);
    // One event stream open while the returned handle lives.
    std::shared_ptr<void> stream_opened();
    RolloutGauges& rollouts() { return rollouts_; }

    // The whole exposition text: the fleet's rows as of now_ms, and the counters.
    std::string render(const std::vector<FleetDevice>& rows, int64_t now_ms) const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;  // (method, status) -> count
    std::atomic<uint64_t> streams_open_{0}, streams_total_{0};
    RolloutGauges rollouts_;
};

// A label value as the format wants it: backslash, double quote and newline escaped.
std::string label_value(const std::string& text);

// The bearer token of --metrics-token-file: its first line, without the
// line end. Empty with *error set when the file cannot be read or holds none.
std::string read_token_file(const std::string& path, std::string* error);

}  // namespace web
