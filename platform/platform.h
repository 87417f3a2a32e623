// The layer over what the device has and a development machine lacks. Every
// absolute device path goes through path(); with a root other than "/" the
// simulated implementations are used and the host is never changed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Device root; "/" is the real device.
void set_root(std::string_view root);
const std::string& root();
bool simulated();

// A device path taken under the root. ".." never climbs above it; a relative
// path is taken as if it started with "/".
std::string path(std::string_view device_path);

// Wall clock. The simulated device keeps an offset instead of setting the host clock.
time_t wall_time();
int set_wall_time(time_t t);
// Tests replace the clock source; null restores the system clock.
void set_clock_source(time_t (*source)());

// Runs a shell command. On the simulated device the command is not run but
// appended, one line, to the command log (commands.log in sim_dir()).
int shell_run(const std::string& command);
std::string sim_dir();
std::string command_log_path();

struct NetInterface {
    std::string name;
    uint32_t addr = 0;     // network byte order
    uint32_t netmask = 0;  // network byte order
    uint8_t hwaddr[6] = {};
    bool up = false;
};
// The configured interfaces in the system's order; -1 when they cannot be read.
int net_interfaces(std::vector<NetInterface>& out);

// The system host name; the simulated device keeps it in sim_dir()/hostname.
std::string host_name();

// First start with a new root: seed what a device has; never overwrite.
struct SeedOptions {
    std::string admin_password;  // plain text, hashed before it is stored
    bool announce = true;        // print what was created
    bool show_password = false;  // the well-known default may be printed once; a chosen one never
};
int seed_device(const SeedOptions& options);

}  // namespace platform
