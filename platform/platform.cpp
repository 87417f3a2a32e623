#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/devfs.h"
#include "platform/file_writer.h"
#include "platform/text_read.h"

namespace platform {

namespace {
std::string Root = "/";
time_t (*ClockSource)() = nullptr;
time_t (*MonoSource)() = nullptr;

// Read once per root and kept: the loop asks for the time several times a pass.
bool OffsetKnown = false;
time_t Offset = 0;

time_t sim_clock_offset() {
    if (!OffsetKnown) {
        std::string text;
        read_text(sim_dir() + "/clock_offset", text);
        long long off = 0;
        Offset = (Words(text) >> off) ? static_cast<time_t>(off) : 0;
        OffsetKnown = true;
    }
    return Offset;
}
}  // namespace

void set_root(std::string_view root) {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    Root = r.empty() ? "/" : r;
    // The offset belongs to the former root's file and must be read again.
    OffsetKnown = false;
}

const std::string& root() { return Root; }
bool simulated() { return Root != "/"; }

// The real root contributes an empty prefix, which avoids a doubled slash. With root "/tmp/r",
// "/dev/mtd3" becomes "/tmp/r/dev/mtd3"; a path without parts on the real device becomes "/".
std::string path(std::string_view device_path) {
    std::string out = simulated() ? Root : std::string();
    for (const std::string& p : device_path_parts(device_path, true)) {
        out += '/';
        out += p;
    }
    if (out.empty()) out = "/";
    return out;
}

std::string sim_dir() { return path("/sim"); }
std::string command_log_path() { return sim_dir() + "/commands.log"; }

time_t wall_time() {
    // A replaced clock source is returned as it is, without the simulated offset.
    if (ClockSource) return ClockSource();
    time_t t = std::time(nullptr);
    return simulated() ? t + sim_clock_offset() : t;
}

int set_wall_time(time_t t) {
    if (!simulated()) {
        timespec ts{t, 0};
        return clock_settime(CLOCK_REALTIME, &ts);
    }
    time_t off = t - std::time(nullptr);
    if (replace_file(sim_dir() + "/clock_offset", std::to_string(static_cast<long long>(off)) + "\n") != 0) return -1;
    Offset = off;
    OffsetKnown = true;
    return 0;
}

void set_clock_source(time_t (*source)()) { ClockSource = source; }

time_t mono_time() {
    if (MonoSource) return MonoSource();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void set_mono_source(time_t (*source)()) { MonoSource = source; }

int shell_run(const std::string& command) {
    if (!simulated()) return std::system(command.c_str());
    FILE* f = std::fopen(command_log_path().c_str(), "a");
    if (!f) return -1;
    std::string line = command;
    // A line break inside the command would otherwise look like a second log entry.
    for (char& c : line)
        if (c == '\n') c = ' ';
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
    return 0;
}

std::string host_name() {
    if (simulated()) {
        Lines in = Lines::of_file(sim_dir() + "/hostname");
        std::string name;
        // Never the host's name: a device without one has none.
        return in.next(name) ? name : std::string();
    }
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) < 0) return {};
    return buf;
}

namespace {
int linux_interfaces(std::vector<NetInterface>& out) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    char buf[32 * 64];
    ifconf ifc{};
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
        std::fprintf(stderr, "SIOCGIFCONF: %s\n", std::strerror(errno));
        close(s);
        return -2;
    }
    int n = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int k = 0; k < n; ++k) {
        ifreq* r = &ifc.ifc_req[k];
        NetInterface ni;
        ni.name = r->ifr_name;
        ni.addr = reinterpret_cast<sockaddr_in*>(&r->ifr_addr)->sin_addr.s_addr;
        // The queries use a separate request, because their answers share a union with the address
        // and would overwrite the entry in the list.
        ifreq q{};
        std::memcpy(q.ifr_name, r->ifr_name, IFNAMSIZ);
        if (ioctl(s, SIOCGIFNETMASK, &q) == 0)
            ni.netmask = reinterpret_cast<sockaddr_in*>(&q.ifr_netmask)->sin_addr.s_addr;
        if (ioctl(s, SIOCGIFHWADDR, &q) == 0) std::memcpy(ni.hwaddr, q.ifr_hwaddr.sa_data, 6);
        if (ioctl(s, SIOCGIFFLAGS, &q) == 0) ni.up = (q.ifr_flags & IFF_UP) != 0;
        out.push_back(ni);
    }
    close(s);
    return static_cast<int>(out.size());
}

// One interface per line: name address netmask mac up|down. '#' starts a comment.
int sim_interfaces(std::vector<NetInterface>& out) {
    Lines in = Lines::of_file(sim_dir() + "/interfaces");
    if (!in.ok()) return -1;
    std::string line;
    while (in.next(line)) {
        if (line.empty() || line[0] == '#') continue;
        Words ls(line);
        std::string name, addr, mask, mac, state;
        if (!(ls >> name >> addr >> mask)) continue;
        ls >> mac >> state;
        NetInterface ni;
        ni.name = name;
        ni.addr = inet_addr(addr.c_str());
        ni.netmask = inet_addr(mask.c_str());
        unsigned m[6];
        if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
            for (int k = 0; k < 6; ++k) ni.hwaddr[k] = static_cast<uint8_t>(m[k]);
        ni.up = state != "down";
        out.push_back(ni);
    }
    return static_cast<int>(out.size());
}
}  // namespace

int net_interfaces(std::vector<NetInterface>& out) {
    // Cleared here because both implementations append and return the vector's size as their
    // count.
    out.clear();
    return simulated() ? sim_interfaces(out) : linux_interfaces(out);
}

}  // namespace platform
