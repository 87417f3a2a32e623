// The fleet as the browser sees it: one row per device, kept by Fleet, fed by
// a FleetSource. The fleet page and its server-sent events read only Fleet, so
// a source is all that differs between a gateway's registry and a list of
// devices given on the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace web {

struct FleetDevice {
    // "HOST:PORT": where a manager reaches the device, and its key in the fleet.
    std::string id;
    std::string host;
    uint16_t port = 0;
    std::string model, version, hostname, mac;
    std::vector<std::string> groups;
    std::string last_report;  // the text of the device's last clock and memory report (98)
    int64_t last_report_ms = 0;  // when it came, milliseconds since the epoch; 0: none yet
    bool online = false;
    // The site the device belongs to (its gateway's, in a fleet of several); empty without.
    std::string site;
    // Offline because its gateway cannot be reached: what the device does is unknown.
    bool gateway_unreachable = false;
    // Other rows whose device gives the same MAC address: one device under
    // two names, or a device that claims another's address.
    std::vector<std::string> same_mac;
};

// One clock and memory report as figures (kilobytes), for the charts.
struct ReportSample {
    int64_t ms = 0;
    uint32_t mem_free = 0, mem_total = 0, disk_free = 0, disk_total = 0;
};
// The figures of a report's payload ("TIME" "FREE/TOTAL HOMEFREE/HOMETOTAL BUF/SHARED"); none when it has other words.
std::optional<ReportSample> parse_report(const std::string& payload, int64_t ms);

nlohmann::json to_json(const FleetDevice& d);

// Rows and their changes. Every change gets the next sequence number; a
// reader asks for what changed after the last number it saw. Thread-safe.
class Fleet {
public:
    struct Changes {
        uint64_t seq = 0;  // the number of the last change included
        std::vector<FleetDevice> rows;  // added or changed since, in no particular order
        std::vector<std::string> removed;  // ids
        bool reset = false;  // since is older than what is kept: rows holds every device
    };

    // Adds or replaces a row (matched by id).
    void upsert(const FleetDevice& d);
    // Changes some fields of a known row; false when id is not in the fleet.
    template <class F>
    bool update(const std::string& id, F&& change) {
        std::lock_guard lock(mu_);
        auto it = rows_.find(id);
        if (it == rows_.end()) return false;
        int64_t reported = it->second.device.last_report_ms;
        change(it->second.device);
        if (it->second.device.last_report_ms != reported) keep_sample(it->second);
        stamp(*it);
        cv_.notify_all();
        return true;
    }
    void remove(const std::string& id);
    // The row's last reports as figures, oldest first (at most kHistory).
    std::vector<ReportSample> history(const std::string& id) const;
    static constexpr size_t kHistory = 180;  // 15 minutes of 5-second reports

    std::vector<FleetDevice> list(uint64_t* seq = nullptr) const;
    std::optional<FleetDevice> find(const std::string& id) const;
    // What changed after since; waits up to timeout for a change when nothing has.
    Changes changes_since(uint64_t since, std::chrono::milliseconds timeout) const;

private:
    struct Row {
        FleetDevice device;
        uint64_t seq = 0;
        std::deque<ReportSample> history;
    };
    static void keep_sample(Row& r);
    // The row's change gets the next number, and the index of changes follows.
    void stamp(std::pair<const std::string, Row>& row);
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, Row> rows_;
    std::vector<std::pair<uint64_t, std::string>> removed_;  // seq, id; the oldest dropped past a limit
    uint64_t removed_floor_ = 0;  // changes up to here may have lost their removals
    uint64_t seq_ = 0;
    // Each row's id by the number of its last change: a page's stream asks for
    // what changed since its last event, a few rows of 10,000, every few
    // milliseconds, and finds them without looking at every row.
    std::map<uint64_t, const std::string*> by_seq_;
};

// Where rows come from. start() begins feeding fleet (from threads of the
// source's own); stop() ends that before returning.
class FleetSource {
public:
    virtual ~FleetSource() = default;
    virtual void start(Fleet& fleet) = 0;
    virtual void stop() = 0;
};

// Milliseconds since the epoch: when a report came, as rows hold it.
int64_t epoch_ms();

// How a source waits between attempts to reach its peer: soon at first (a
// restarting agent is back within seconds), then every two seconds, and
// never longer than a poll past a stop.
class Retry {
public:
    // How often a waiting source looks at its stop flag; also its receive timeout.
    static constexpr std::chrono::milliseconds kPoll{300};

    explicit Retry(const std::atomic<bool>& stop) : stop_(stop) {}
    // Sleeps the current delay, then lengthens the next one.
    void wait();
    // After a success: the next failure is retried soon again.
    void reset() { delay_ = kFirst; }

private:
    static constexpr std::chrono::milliseconds kFirst{100}, kLongest{2000};
    const std::atomic<bool>& stop_;
    std::chrono::milliseconds delay_ = kFirst;
};

}  // namespace web
