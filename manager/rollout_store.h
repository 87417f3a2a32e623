// Where rollouts are remembered: one SQLite database (DIR/rollouts.db) in a
// data folder of the program's own (ovekctl: --state DIR; ovekweb its own).
//
//   rollouts     one row per rollout: image, target version, policy, selection, phase
//   waves        each wave's size and state
//   targets      each device's place: wave, order, state, attempts, versions, reason
//   transitions  every state change of every device, written before the
//                engine acts on it (the intent log a resume reads)
//   devices      the fleet as last seen: model, version, online
//   history      each device's version and online changes, with the rollout that caused them
//
// A rollout is run by one program at a time (ovekctl and ovekweb may share a
// folder): the one running it holds a lock on its byte of DIR/rollouts.lock,
// which the system lets go of when that program ends, however it ends.
//
// Credentials are never stored. Every change is one transaction, committed
// before the caller goes on; the journal is a write-ahead log with full
// sync, so a killed process (or a power cut) leaves every committed change.
// Safe to call from several threads: one connection behind a mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/result.h"
#include "manager/rollout.h"

struct sqlite3;

namespace manager::rollout {

struct RolloutRecord {
    int64_t id = 0;
    std::string created, updated;  // "YYYY-MM-DD HH:MM:SS" UTC
    std::string image_path, image_sha256;
    uint64_t image_size = 0;
    std::string target_version;    // kernel_ver "A.B.C.D" of the image
    std::vector<uint32_t> products;  // the image's product ids
    std::string source;              // "via GATEWAY:PORT" or "list"
    std::string selection;           // selectors_text
    Policy policy;
    std::string state;               // "running", "completed", "stopped", "aborted"
    std::string reason;              // why it stopped or was aborted
};

struct TargetRecord {
    DeviceFacts facts;
    size_t wave = 0;
    size_t position = 0;  // order in the rollout
    DeviceState state = DeviceState::pending;
    unsigned attempts = 0;
    std::string version_before, version_after;
    std::string reason;  // a failure's or skip's text
    std::string updated;
};

struct WaveRecord {
    size_t number = 0, size = 0;
    std::string state;  // "pending", "running", "done", "stopped"
    std::string started, finished;
};

struct HistoryRow {
    int64_t id = 0;
    std::string device, at, kind;  // kind: "version" or "online"
    std::string before, after;
    int64_t rollout = 0;  // 0 when no rollout caused it
};

class Store {
public:
    // Creates DIR (mode 0700, and its parents) and the database when missing.
    static Result<std::unique_ptr<Store>> open(const std::string& dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }

    // A new rollout with its waves and targets (wave and position set), in one transaction.
    Result<int64_t> create(RolloutRecord r, const std::vector<size_t>& wave_sizes, std::vector<TargetRecord> targets);
    Result<RolloutRecord> rollout(int64_t id);
    Result<std::vector<RolloutRecord>> rollouts();
    Result<std::vector<TargetRecord>> targets(int64_t id);
    Result<std::vector<WaveRecord>> waves(int64_t id);

    // One device's transition: its row and a transitions row, committed together.
    Status set_target(int64_t rollout, const TargetRecord& t, const std::string& note = {});
    Status set_wave(int64_t rollout, size_t wave, const std::string& state);
    Status set_state(int64_t rollout, const std::string& state, const std::string& reason);

    // What was seen of a device; a history row for each change of version or
    // online state (the first sighting included).
    Status observe(const std::string& device, const std::string& model, std::optional<std::string> version,
                   bool online, int64_t rollout);
    Result<std::vector<HistoryRow>> history(const std::string& device = {});
    // Transitions of a device in a rollout, oldest first: "state attempt note".
    Result<std::vector<std::string>> transitions(int64_t rollout, const std::string& device);
    // The note of the device's last transition to state; "" when it has none.
    Result<std::string> last_note(int64_t rollout, const std::string& device, DeviceState state);

    // Takes the rollout for this program (claims are counted: each claim wants
    // a release); fails when another program holds it.
    Status claim(int64_t rollout);
    void release(int64_t rollout);
    // Another program runs the rollout now.
    bool held_elsewhere(int64_t rollout);

private:
    Store() = default;
    Status exec(const char* sql);
    Failure error(const std::string& what);

    sqlite3* db_ = nullptr;
    std::string path_;
    std::mutex mu_;
    int lock_fd_ = -1;                  // DIR/rollouts.lock, opened at the first claim or question
    std::map<int64_t, unsigned> claims_;
};

}  // namespace manager::rollout
