// Network facility on the device: the kernel's interface requests, its
// routing table, and the boot script run through the shell. The simulated
// device's counterparts live in net_sim.cpp.
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net_sim.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Copies the bytes instead of casting the pointer, so the sockaddr is not read through an
// unrelated type. The result stays in network byte order.
uint32_t sockaddr_ipv4(const sockaddr& sa) {
    sockaddr_in in;
    std::memcpy(&in, &sa, sizeof in);
    return in.sin_addr.s_addr;
}

int linux_interface_query(const std::string& name, InterfaceQuery& out) {
    // A name shorter than IFNAMSIZ leaves at least one zero byte in the zeroed ifr_name, which
    // terminates it after the memcpy.
    if (name.size() >= IFNAMSIZ) return -1;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    ifreq r{};
    std::memcpy(r.ifr_name, name.c_str(), name.size());
    if (ioctl(s, SIOCGIFFLAGS, &r) < 0) {
        close(s);
        return -1;
    }
    // The same request structure serves for the following queries: an answer overwrites the union,
    // while ifr_name stays set. A failed query leaves its has_ flag false and does not fail the
    // call.
    if (ioctl(s, SIOCGIFHWADDR, &r) == 0) {
        std::memcpy(out.hwaddr, r.ifr_hwaddr.sa_data, 6);
        out.has_hwaddr = true;
    }
    if (ioctl(s, SIOCGIFADDR, &r) == 0) {
        out.addr = sockaddr_ipv4(r.ifr_addr);
        out.has_addr = true;
    }
    if (ioctl(s, SIOCGIFNETMASK, &r) == 0) {
        out.netmask = sockaddr_ipv4(r.ifr_netmask);
        out.has_netmask = true;
    }
    close(s);
    return 0;
}

}  // namespace

int interface_query(const std::string& name, InterfaceQuery& out) {
    // The implementations fill in what they find and clear nothing, so a reused structure must be
    // reset here.
    out = InterfaceQuery{};
    return simulated() ? sim::interface_query(name, out) : linux_interface_query(name, out);
}

std::string route_table_path() { return simulated() ? sim_dir() + "/routes" : std::string("/proc/net/route"); }

int script_action_run(const std::string& command) {
    if (!simulated()) return shell_run(command);
    // Logged before it is applied; when the log cannot be written, the simulated network stays
    // unchanged.
    int rc = shell_run(command);  // the command log entry
    if (rc != 0) return rc;
    return sim::script_action(command);
}

int seed_network() { return simulated() ? sim::seed_network() : 0; }

}  // namespace platform
