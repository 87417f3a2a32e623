// A firmware rollout over a fleet, the part that decides and does no I/O:
// which devices take part (selection, models the image is for), how they are
// cut into waves, and when the next device may start or the rollout must stop.
// The engine (rollout_engine.h) does the talking and the store
// (rollout_store.h) the remembering; both follow what Scheduler says.
//
//   waves      a canary of N devices first, then waves of a count or a
//              percentage of the devices taking part (rounded up, at least 1)
//   success    the next wave starts once the current one has reached its
//              success threshold: ceil(P% of its devices) succeeded
//   max-fail   the rollout stops, starting nothing more, once more devices have
//              failed for good than a count or floor(P% of the devices)
//   parallel   at most K devices in flight at once, across waves
//   retries    a device that fails is tried again, up to 1 + retries attempts
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace manager::rollout {

// "12" or "12%" / "2.5%": a count, or a share of a whole.
struct Amount {
    bool percent = false;
    double value = 0;
    bool operator==(const Amount&) const = default;
};
// Parses "N" or "P%" (P in 0..100, at most two decimals); none when malformed.
std::optional<Amount> parse_amount(std::string_view text);
std::string amount_text(const Amount& a);

struct Policy {
    unsigned canary = 1;               // devices of the first wave; 0: none
    Amount wave{true, 10};             // size of every later wave
    double success_percent = 95;       // of a wave's devices, to start the next
    Amount max_fail{true, 5};          // failed devices tolerated over the rollout
    unsigned parallel = 8;             // devices in flight at once, at least 1
    unsigned retries = 1;              // further attempts after a failed one
};

// Sizes of the waves for total devices: the canary (at most total), then
// waves of the policy's size, the last one what remains.
std::vector<size_t> plan_waves(size_t total, const Policy& p);
// Successes a wave of n devices needs before the next wave may start.
size_t success_needed(size_t n, double percent);
// Failures tolerated among total devices before the rollout stops.
size_t failures_tolerated(size_t total, const Amount& max_fail);

// What the fleet says about a device, and the site it belongs to.
struct DeviceFacts {
    std::string id;        // "HOST:PORT", how the rollout reaches it
    std::string address;   // HOST
    uint16_t port = 7000;
    std::string site;      // the gateway it was found at, or the list's site= column
    std::string model, version, hostname;  // empty when not known yet
    std::vector<std::string> groups;
};

// --select KEY=PATTERN[,PATTERN...]: the device matches when the field KEY
// matches one of the shell patterns (fnmatch); several selections must all
// match. Keys: site, model, version, group (any of its groups), address,
// hostname, id.
struct Selector {
    std::string key;
    std::vector<std::string> patterns;
};
// None and why when the text is not KEY=PATTERN with a known key.
std::optional<Selector> parse_selector(std::string_view text, std::string* why);
bool matches(const DeviceFacts& d, const std::vector<Selector>& all);
std::string selectors_text(const std::vector<Selector>& all);

// The product a device's model text names: the table's model itself or the
// model followed by '-' and a variant ("QM-905-ZT" is a QM-905). Zero when
// the text names none.
uint32_t product_of_model(std::string_view model);
// Why a device must be skipped for an image listing these product ids (an
// empty list fits every device), or none when it takes the image.
// An unknown model with a product list is skipped: it cannot be checked.
std::optional<std::string> skip_reason(std::string_view model, const std::vector<uint32_t>& products);

// One device's place in a rollout.
enum class DeviceState {
    pending,    // nothing done yet in its current attempt
    active,     // an attempt runs; nothing that flashes has been asked yet
    flashing,   // the install (52) may have been sent: its result is read from the version
    succeeded,  // came back reporting the image's version
    current,    // already ran the image's version: nothing sent
    failed,     // failed for good (every attempt used)
    skipped,    // not for this image, or not reachable to tell
};
const char* state_name(DeviceState s);
std::optional<DeviceState> parse_state(std::string_view name);
bool is_final(DeviceState s);

// How one attempt ended.
enum class Outcome {
    succeeded,
    current,
    failed,     // may be tried again
    fatal,      // tried again would not help (a refused login): failed for good
    skipped,
    untouched,  // it asked the device for nothing after all: taken up again under the same number
};

enum class Phase {
    running,
    completed,             // every wave ran to its end
    stopped_failures,      // max-fail passed
    stopped_wave,          // a wave ended below its success threshold
};
const char* phase_name(Phase p);

struct SchedDevice {
    size_t wave = 0;
    DeviceState state = DeviceState::pending;
    unsigned attempts = 0;  // attempts started (counted when one becomes active)
};

// The waves' and devices' bookkeeping. Devices are indexes into the vector
// it was made with; each carries its wave and, on a resume, the state and
// attempts the store holds (an active device is pending again: it had asked
// for nothing; a flashing one is for the caller to check, see take_check).
class Scheduler {
public:
    Scheduler(Policy p, std::vector<SchedDevice> devices, size_t waves);

    // Devices that may start now, in order; each becomes active and counts
    // an attempt (a device that resumes a checked attempt does not count a new
    // one). Nothing while stopping or done.
    std::vector<size_t> next();
    // Flashing devices left by an earlier run, to be checked (version read)
    // before anything else starts; they become active, in flight.
    std::vector<size_t> take_checks();
    // The caller's note that an active device may now be flashing.
    void flashing(size_t device);
    // An attempt ended.
    void finished(size_t device, Outcome o);

    Phase phase() const { return phase_; }
    // No device in flight and nothing more will start.
    bool done() const { return phase_ != Phase::running ? in_flight_ == 0 : all_final(); }
    bool stopping() const { return phase_ != Phase::running; }
    size_t in_flight() const { return in_flight_; }
    // The first wave that has not ended (waves() when all have).
    size_t current_wave() const;
    size_t waves() const { return waves_; }
    // The wave's state: its devices by final state, and whether it reached
    // its success threshold / ended.
    struct WaveCount {
        size_t size = 0, succeeded = 0, failed = 0, skipped = 0, in_flight = 0;
        bool reached = false, ended = false;
    };
    WaveCount wave_count(size_t wave) const;
    size_t failed() const;
    size_t tolerated() const;
    const SchedDevice& device(size_t i) const { return dev_[i]; }
    size_t size() const { return dev_.size(); }
    const Policy& policy() const { return p_; }

private:
    bool all_final() const;
    bool wave_open(size_t wave) const;  // devices of it may start
    void update_phase();

    Policy p_;
    std::vector<SchedDevice> dev_;
    size_t waves_;
    size_t in_flight_ = 0;
    Phase phase_ = Phase::running;
    std::vector<size_t> check_;  // flashing on arrival
};

}  // namespace manager::rollout
