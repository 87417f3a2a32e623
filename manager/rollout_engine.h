// The rollout engine: runs a rollout that Scheduler plans over real devices,
// each upgraded directly (install_image), and keeps the store current.
//
// A program drives it with poll(): each call starts what may start, takes
// what has ended, records it, and returns what happened since the last call
// (ovekctl prints it; a web server can turn it into events). Devices run on
// threads of the engine's own; poll() and the other members are for the one
// thread that owns the engine.
//
// Every state change of a device is committed to the store before the engine
// acts on it; "flashing" is committed before the install is asked for. A
// resumed rollout reads a device left flashing by reading its version
// (waiting for it to come back when it is restarting), and flashes it again
// only when that version says the image is not installed and attempts remain.
// When that version is the old one and the image the device was sent is still
// where it was uploaded (the agent removes it once it takes the install
// request up, whatever comes of it), the request never reached the device:
// the attempt starts again under the same number, nothing counted against it.
//
// Credentials live only in this object's memory, never in the store; a
// resume takes them again. While it lives, the engine holds its rollout's
// claim in the store: no other program takes the same rollout up meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/result.h"
#include "manager/rollout.h"
#include "manager/rollout_store.h"
#include "manager/session.h"

namespace manager::rollout {

struct Credentials {
    std::string user, password;
};

// What the image says about itself, read and checked before anything is sent.
struct ImageFacts {
    std::string path, sha256;
    uint64_t size = 0;
    std::string kernel_ver;          // "A.B.C.D"
    std::vector<uint32_t> products;  // empty: for every device
};
// Fails when the image does not pass the checks a device would make (lengths,
// checksums), or carries no kernel_ver to judge the devices by.
Result<ImageFacts> read_image(const std::string& path);

// The devices of a new rollout, in rollout order, and those left out.
struct Plan {
    std::vector<DeviceFacts> devices;
    std::vector<std::pair<DeviceFacts, std::string>> skipped;  // and why
    std::vector<size_t> waves;                                  // sizes
};
// Selection, then the image's products (a device whose model is not known yet
// takes part and is checked once logged in), then the waves.
Plan make_plan(const std::vector<DeviceFacts>& fleet, const std::vector<Selector>& select, const ImageFacts& image,
               const Policy& policy);

struct EngineOptions {
    Options base;                  // primary key, timeouts; host, port and source are set per device
    Millis come_back{300000};      // longest wait for a restarting device
    // The address to connect from for a device's host (default: default_source).
    std::function<std::string(const std::string& host)> source;
    bool lines = false;            // report the devices' upgrade lines (53) as events
};

struct Event {
    enum class Kind { device, line, wave, phase } kind = Kind::device;
    size_t index = 0;       // device: its position in targets()
    std::string device;     // "HOST:PORT"
    DeviceState state = DeviceState::pending;
    unsigned attempt = 0;
    size_t wave = 0;        // wave: its number; device: its wave
    std::string text;       // device: its reason or version; line: the line; wave: "started"/"done"/"stopped"
    bool untouched = false; // device, pending: the attempt had asked the device for nothing, and starts again
};

class Engine {
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Records a new rollout (state "running") in the store.
    static Result<std::unique_ptr<Engine>> create(Store& store, const ImageFacts& image, const Plan& plan,
                                                  const Policy& policy, const std::string& source,
                                                  const std::string& selection, EngineOptions options);
    // Takes up a rollout the store holds as running or aborted; the image
    // must be the same bytes (image_path, or the recorded path when empty).
    // Fails (Errc::refused) when another program runs it.
    static Result<std::unique_ptr<Engine>> resume(Store& store, int64_t id, const std::string& image_path,
                                                  EngineOptions options);

    int64_t id() const { return rec_.id; }
    const RolloutRecord& record() const { return rec_; }
    const std::vector<TargetRecord>& targets() const { return targets_; }
    const Scheduler& scheduler() const { return *sched_; }

    void start(Credentials c);
    // Up to timeout for something to happen; the events since the last call.
    std::vector<Event> poll(Millis timeout);
    // Nothing in flight and nothing more to start; the store holds the end.
    bool done() const { return finished_; }
    // Starts nothing more; devices in flight end. The rollout ends "aborted".
    void abort(const std::string& why);
    // "completed", "stopped" or "aborted", once done().
    const std::string& final_state() const { return rec_.state; }

private:
    Engine(Store& store, RolloutRecord rec, std::vector<TargetRecord> targets, std::vector<size_t> index,
           size_t waves, EngineOptions options);
    struct Done {
        size_t index;
        bool flashing_only = false;  // the intent was written; the attempt goes on
        Outcome outcome = Outcome::failed;
        TargetRecord record;
        std::string line;
        bool is_line = false;
        bool untouched = false;
    };
    void launch(size_t index, bool check);
    void run_device(size_t index, TargetRecord t, bool check);
    void post(Done d);
    // The install request of the device's last attempt never reached it.
    bool install_never_reached(const Options& o, const TargetRecord& t);
    void seen(const std::string& device, const std::string& model, std::optional<std::string> version, bool online);
    Status record_wave_states(std::vector<Event>& events);
    void finish(std::vector<Event>& events);

    Store& store_;
    RolloutRecord rec_;
    std::vector<TargetRecord> targets_;  // every device, skipped ones too
    std::vector<size_t> index_;          // scheduler device -> targets_ position
    std::vector<size_t> sched_of_;       // targets_ position -> scheduler device (or npos)
    std::unique_ptr<Scheduler> sched_;
    EngineOptions opt_;
    Credentials cred_;
    std::vector<std::string> wave_state_;
    bool started_ = false, finished_ = false;
    std::optional<std::string> abort_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Done> done_;
    std::map<size_t, std::thread> threads_;  // by device, until its attempt has ended
};

}  // namespace manager::rollout
