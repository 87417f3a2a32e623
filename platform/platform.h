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
// Seconds of the monotonic clock, which setting the wall clock (the device's
// or the simulated offset) never moves: every timeout and timer runs on it.
time_t mono_time();
// Tests replace it; null restores the system's monotonic clock.
void set_mono_source(time_t (*source)());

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

// Network facility. One interface queried by name, as the kernel's interface
// requests answer: each part is present only when its request succeeded.
struct InterfaceQuery {
    bool has_hwaddr = false;
    uint8_t hwaddr[6] = {};
    bool has_addr = false;
    uint32_t addr = 0;  // network byte order
    bool has_netmask = false;
    uint32_t netmask = 0;  // network byte order
};
// -1 when the interface's flags cannot be read (no such interface); nothing
// else is asked then.
int interface_query(const std::string& name, InterfaceQuery& out);
// The routing table in the format of /proc/net/route: that file on the
// device, sim_dir()/routes on the simulated device.
std::string route_table_path();
// Runs one action of a generated boot script ("SCRIPT ACTION [ARG]") through
// the shell. The simulated device logs it like shell_run, then applies what
// the script's lines for that action do to the simulated interfaces, routes
// and host name. Returns the shell's status.
int script_action_run(const std::string& command);
// Simulated device: writes sim_dir()/routes from sim_dir()/interfaces unless it
// exists (one route per interface's network, eth0's gateway at .1 of its network).
int seed_network();

}  // namespace platform
