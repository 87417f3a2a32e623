#include "web/fleet.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace web {

namespace {
constexpr size_t kMaxRemovals = 4096;
}

nlohmann::json to_json(const FleetDevice& d) {
    return {{"id", d.id},         {"host", d.host},         {"port", d.port},
            {"model", d.model},   {"version", d.version},   {"hostname", d.hostname},
            {"mac", d.mac},       {"groups", d.groups},     {"last_report", d.last_report},
            {"last_report_ms", d.last_report_ms},           {"online", d.online},
            {"site", d.site},             {"gateway_unreachable", d.gateway_unreachable},
            {"same_mac", d.same_mac}};
}

std::optional<ReportSample> parse_report(const std::string& payload, int64_t ms) {
    // The time text is quoted and holds no quote; the figures follow in quotes.
    size_t open = payload.find('"', payload.find('"', 1) + 1);
    if (payload.empty() || payload[0] != '"' || open == std::string::npos) return std::nullopt;
    unsigned long v[6];
    char close = 0;
    if (std::sscanf(payload.c_str() + open, "\"%lu/%lu %lu/%lu %lu/%lu%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &close) != 7 || close != '"')
        return std::nullopt;
    for (unsigned long x : v)
        if (x > 0xffffffffUL) return std::nullopt;
    return ReportSample{ms, static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                        static_cast<uint32_t>(v[3])};
}

void Fleet::keep_sample(Row& r) {
    std::optional<ReportSample> s = parse_report(r.device.last_report, r.device.last_report_ms);
    if (!s) return;
    r.history.push_back(*s);
    while (r.history.size() > kHistory) r.history.pop_front();
}

std::vector<ReportSample> Fleet::history(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return {};
    return {it->second.history.begin(), it->second.history.end()};
}

void Fleet::upsert(const FleetDevice& d) {
    std::lock_guard lock(mu_);
    auto& row = *rows_.try_emplace(d.id).first;
    Row& r = row.second;
    int64_t reported = r.device.last_report_ms;
    r.device = d;
    if (d.last_report_ms != reported) keep_sample(r);
    stamp(row);
    cv_.notify_all();
}

void Fleet::stamp(std::pair<const std::string, Row>& row) {
    if (row.second.seq) by_seq_.erase(row.second.seq);
    row.second.seq = ++seq_;
    by_seq_.emplace(row.second.seq, &row.first);
}

void Fleet::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    by_seq_.erase(it->second.seq);
    rows_.erase(it);
    removed_.emplace_back(++seq_, id);
    if (removed_.size() > kMaxRemovals) {
        removed_floor_ = removed_.front().first;
        removed_.erase(removed_.begin());
    }
    cv_.notify_all();
}

std::vector<FleetDevice> Fleet::list(uint64_t* seq) const {
    std::lock_guard lock(mu_);
    std::vector<FleetDevice> out;
    out.reserve(rows_.size());
    for (const auto& [id, r] : rows_) out.push_back(r.device);
    if (seq) *seq = seq_;
    return out;
}

std::optional<FleetDevice> Fleet::find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second.device;
}

Fleet::Changes Fleet::changes_since(uint64_t since, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return seq_ != since; });
    Changes c;
    c.seq = seq_;
    if (since > seq_ || since < removed_floor_) {
        c.reset = true;
        for (const auto& [id, r] : rows_) c.rows.push_back(r.device);
        return c;
    }
    for (auto it = by_seq_.upper_bound(since); it != by_seq_.end(); ++it) c.rows.push_back(rows_.at(*it->second).device);
    for (const auto& [seq, id] : removed_)
        if (seq > since) c.removed.push_back(id);
    return c;
}

int64_t epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Retry::wait() {
    // Sleeps in slices of at most 300 ms to notice a stop. The delays run 100, 200, 400, 800,
    // 1600, then 2000 ms.
    for (std::chrono::milliseconds t{0}; t < delay_ && !stop_; t += kPoll)
        std::this_thread::sleep_for(std::min(kPoll, delay_ - t));
    delay_ = std::min(delay_ * 2, kLongest);
}

}  // namespace web
