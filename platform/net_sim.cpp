// The simulated device's network. Interfaces are lines of sim_dir()/interfaces
// ("name address netmask mac up|down"; "-" or 0.0.0.0 for no address), routes
// are sim_dir()/routes in the kernel's /proc/net/route format. The boot
// script's actions are applied by reading the generated script and doing what
// its ifconfig, route and hostname lines would do on the device.
#include "platform/net_sim.h"
#include "platform/file_writer.h"
#include "platform/serial.h"
#include "platform/text_read.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <net/route.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::sim {

namespace {

std::string interfaces_path() { return sim_dir() + "/interfaces"; }
std::string routes_path() { return sim_dir() + "/routes"; }

// Accepts a full dotted quad and nothing else, so "-" is refused. On failure the output is left
// untouched, and on success it is in network byte order.
bool parse_ipv4(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

std::string ipv4_text(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

std::vector<std::string> words(const std::string& line) {
    Words in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Whole-file replacement, so a reader never sees half a table.
bool replace_file(const std::string& path, const std::string& content) {
    return platform::replace_file(path, content) == 0;
}

// One parsed line of the interfaces file. Addresses are in network byte order and count only when
// has_addr is set; mac stays as text, so a value that is not a valid address is written back as it
// was read.
struct SimInterface {
    std::string name;
    bool has_addr = false;
    uint32_t addr = 0;
    uint32_t netmask = 0;
    std::string mac;
    bool up = false;
};

// Returns false for blank lines and comments, before anything is stored in out. Columns missing at
// the end are tolerated: a line holding just a name gives an interface without address or mac that
// is up.
bool parse_interface(const std::string& line, SimInterface& out) {
    if (line.empty() || line[0] == '#') return false;
    std::vector<std::string> w = words(line);
    if (w.empty()) return false;
    out = SimInterface{};
    out.name = w[0];
    uint32_t a = 0, m = 0;
    // Address and mask are taken together or not at all. With "eth0 - - 00:11:22:33:44:55 up" the
    // first parse fails and has_addr stays false.
    if (w.size() > 2 && parse_ipv4(w[1], &a) && a != 0 && parse_ipv4(w[2], &m)) {
        out.has_addr = true;
        out.addr = a;
        out.netmask = m;
    }
    if (w.size() > 3) out.mac = w[3];
    out.up = w.size() > 4 ? w[4] != "down" : true;
    return true;
}

// Writes all five columns each time, with placeholders for absent values. parse_interface goes by
// word position, so an empty mac would otherwise move "up" or "down" into the mac column.
std::string interface_line(const SimInterface& i) {
    std::string addr = i.has_addr ? ipv4_text(i.addr) : "-";
    std::string mask = i.has_addr ? ipv4_text(i.netmask) : "-";
    return i.name + " " + addr + " " + mask + " " + (i.mac.empty() ? "00:00:00:00:00:00" : i.mac) + " " +
           (i.up ? "up" : "down");
}

std::vector<std::string> read_lines(const std::string& path, bool* ok) {
    Lines in = Lines::of_file(path);
    std::vector<std::string> lines;
    *ok = in.ok();
    std::string line;
    while (in.next(line)) lines.push_back(line);
    return lines;
}

// Finds the interface's line; -1 when it has none.
int find_interface(const std::vector<std::string>& lines, const std::string& name, SimInterface& out) {
    // The first matching line wins. On -1, out may still hold another interface's data from the
    // last line parsed, so callers must check the result before using it.
    for (size_t k = 0; k < lines.size(); ++k)
        if (parse_interface(lines[k], out) && out.name == name) return static_cast<int>(k);
    return -1;
}

bool load_interface(const std::string& name, SimInterface& out) {
    bool ok;
    std::vector<std::string> lines = read_lines(interfaces_path(), &ok);
    return ok && find_interface(lines, name, out) >= 0;
}

// Reads the file again and replaces just the interface's own line, so comments, order and other
// interfaces survive. An interface without a line is refused, not added.
bool store_interface(const SimInterface& i) {
    bool ok;
    std::vector<std::string> lines = read_lines(interfaces_path(), &ok);
    SimInterface old;
    int k = ok ? find_interface(lines, i.name, old) : -1;
    if (k < 0) return false;
    lines[static_cast<size_t>(k)] = interface_line(i);
    std::string content;
    for (const std::string& l : lines) content += l + "\n";
    return replace_file(interfaces_path(), content);
}

// One row of the routing table. Addresses are kept as the kernel prints
// them: the network-order 32-bit value read as a number of this host.
struct Route {
    std::string iface;
    uint32_t dest = 0;
    uint32_t gateway = 0;
    unsigned flags = 0;
    int refcnt = 0;
    unsigned use = 0;
    int metric = 0;
    uint32_t mask = 0;
    int mtu = 0;
    unsigned window = 0;
    unsigned irtt = 0;
};

std::vector<Route> read_routes() {
    std::vector<Route> routes;
    Lines in = Lines::of_file(routes_path());
    std::string line;
    while (in.next(line)) {
        char iface[17];
        Route r;
        if (std::sscanf(line.c_str(), "%16s %X %X %X %d %u %d %X %d %u %u", iface, &r.dest, &r.gateway, &r.flags,
                        &r.refcnt, &r.use, &r.metric, &r.mask, &r.mtu, &r.window, &r.irtt) < 10)
            continue;  // the header, or not a route
        r.iface = iface;
        routes.push_back(r);
    }
    return routes;
}

bool write_routes(const std::vector<Route>& routes) {
    std::string content = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    char line[160];
    for (const Route& r : routes) {
        std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u\n", r.iface.c_str(),
                      r.dest, r.gateway, r.flags, r.refcnt, r.use, r.metric, r.mask, r.mtu, r.window, r.irtt);
        content += line;
    }
    return replace_file(routes_path(), content);
}

Route network_route(const SimInterface& i) {
    Route r;
    r.iface = i.name;
    r.dest = i.addr & i.netmask;
    r.mask = i.netmask;
    r.flags = RTF_UP;
    return r;
}

// "ifconfig IF down": the kernel drops the interface's routes; the address stays.
int if_down(const std::string& name) {
    SimInterface i;
    if (!load_interface(name, i)) return 1;
    i.up = false;
    // The interface is stored before the routes are touched, so if this fails the routing table is
    // still as it was.
    if (!store_interface(i)) return 1;
    std::vector<Route> routes = read_routes();
    // Default routes through the interface go as well, so bringing it up again with if_set
    // restores the network route but no gateway.
    std::erase_if(routes, [&](const Route& r) { return r.iface == name; });
    return write_routes(routes) ? 0 : 1;
}

// "ifconfig IF A netmask M": new address, interface up, route to its network.
int if_set(const std::string& name, const std::string& addr, const std::string& mask) {
    SimInterface i;
    uint32_t a, m;
    if (!load_interface(name, i) || !parse_ipv4(addr, &a) || !parse_ipv4(mask, &m)) return 1;
    i.has_addr = a != 0;
    i.addr = a;
    i.netmask = m;
    i.up = true;
    if (!store_interface(i)) return 1;
    std::vector<Route> routes = read_routes();
    // Drops the route to the former network, which would otherwise remain beside the new one.
    // Gateway routes and a default route without a gateway (destination 0) are kept.
    std::erase_if(routes, [&](const Route& r) { return r.iface == name && !(r.flags & RTF_GATEWAY) && r.dest != 0; });
    if (i.has_addr) routes.push_back(network_route(i));
    return write_routes(routes) ? 0 : 1;
}

// "route add default gw G dev IF": the gateway must be on the interface's
// network; 0.0.0.0 makes a default route without a gateway.
int route_add_default(const std::string& name, const std::string& gateway) {
    SimInterface i;
    uint32_t g;
    if (!load_interface(name, i) || !parse_ipv4(gateway, &g)) return 1;
    if (!i.up || !i.has_addr) return 1;
    if (g != 0 && (g & i.netmask) != (i.addr & i.netmask)) return 1;  // network unreachable
    std::vector<Route> routes = read_routes();
    for (const Route& r : routes)
        if (r.iface == name && r.dest == 0 && r.mask == 0 && r.gateway == g) return 1;  // file exists
    Route r;
    r.iface = name;
    r.gateway = g;
    r.flags = g ? RTF_UP | RTF_GATEWAY : RTF_UP;
    // Goes to the front, so the newest default route is listed first. Destination and mask keep
    // their zero defaults, which is what makes it a default route.
    routes.insert(routes.begin(), r);
    return write_routes(routes) ? 0 : 1;
}

int set_hostname(const std::string& name) { return replace_file(sim_dir() + "/hostname", name + "\n") ? 0 : 1; }

// Shell words of one script line: blanks separate, double quotes group and
// are removed, $1 and $2 are the action's arguments.
std::vector<std::string> shell_words(const std::string& line, const std::string& a1, const std::string& a2) {
    // Collects two forms of each word: w is the text without quotes, raw the same word with each
    // quoted part reduced to an empty pair of quotes. Comparing raw makes the replacement apply to
    // a bare $1 or $2 that is the whole word.
    std::vector<std::string> out;
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        if (p >= line.size()) break;
        std::string w;
        std::string raw;
        while (p < line.size() && line[p] != ' ' && line[p] != '\t') {
            if (line[p] == '"') {
                size_t close = line.find('"', p + 1);
                // A quote without a partner runs to the end of the line; p then lies past the end
                // and both loops stop.
                if (close == std::string::npos) close = line.size();
                w += line.substr(p + 1, close - p - 1);
                raw += "\"\"";
                p = close + 1;
            } else {
                w += line[p];
                raw += line[p];
                ++p;
            }
        }
        // Replaced after splitting, so an argument stays one word even when it is empty or
        // contains blanks.
        if (raw == "$1") w = a1;
        if (raw == "$2") w = a2;
        out.push_back(w);
    }
    return out;
}

// The tests the generated script uses: [ X = Y ], [ X -eq Y ], [ -f PATH ].
bool test_condition(const std::vector<std::string>& w) {
    // w: if [ ... ]; then
    if (w.size() < 4 || w[1] != "[" || w[w.size() - 2] != "];" || w.back() != "then") return false;
    // Strips "if [" and "]; then". The line "if [ $1 = start ]; then" with argument start leaves
    // the three words start, =, start, and the result is true. A form not handled below counts as
    // false.
    std::vector<std::string> t(w.begin() + 2, w.end() - 2);
    if (t.size() == 3 && t[1] == "=") return t[0] == t[2];
    if (t.size() == 3 && t[1] == "-eq") {
        char* e1;
        char* e2;
        long x = std::strtol(t[0].c_str(), &e1, 10);
        long y = std::strtol(t[2].c_str(), &e2, 10);
        // Both operands must be decimal numbers from start to end. An empty operand has to be
        // ruled out separately, since strtol stops at its terminator and the end check alone would
        // accept it as 0.
        return !t[0].empty() && !t[2].empty() && !*e1 && !*e2 && x == y;
    }
    if (t.size() == 2 && t[0] == "-f") {
        struct stat st;
        // The tested path is a device path, so it is looked up under the simulated root and not on
        // the host.
        return stat(path(t[1]).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    return false;
}

// Commands are recognised by word count and fixed words, so a line with extra options falls
// through and does nothing. Results are dropped: a failing command does not stop the lines after
// it. The word list must not be empty.
void run_line(const std::vector<std::string>& w) {
    if (w.size() == 3 && w[0] == "ifconfig" && w[2] == "down")
        if_down(w[1]);
    else if (w.size() == 5 && w[0] == "ifconfig" && w[3] == "netmask")
        if_set(w[1], w[2], w[4]);
    else if (w.size() == 7 && w[0] == "route" && w[1] == "add" && w[2] == "default" && w[3] == "gw" && w[5] == "dev")
        route_add_default(w[6], w[4]);
    else if (w.size() == 2 && w[0] == "hostname")
        set_hostname(w[1]);
    else if (w[0] == "stty" || w[0] == "setinterface")
        serial_sim_script_line(w);
    // Everything else (DHCP client, kill, rm, export) changes nothing the
    // simulation shows.
}

// The device's shell runs as root and reads the execute-only script; a
// simulation run by its owner reads it through a moment's read permission.
bool read_script(const std::string& script, std::string* text) {
    bool ok = read_text(script, *text);
    struct stat st;
    bool lent = false;
    if (!ok && errno == EACCES && stat(script.c_str(), &st) == 0 && st.st_uid == geteuid()) {
        lent = chmod(script.c_str(), (st.st_mode & 07777) | 0400) == 0;
        ok = read_text(script, *text);
    }
    if (lent) chmod(script.c_str(), st.st_mode & 07777);
    return ok;
}

}  // namespace

// Sets just the parts the interface has and leaves the others alone; platform::interface_query
// clears the structure beforehand.
int interface_query(const std::string& name, InterfaceQuery& out) {
    SimInterface i;
    if (!load_interface(name, i)) return -1;
    unsigned m[6];
    char tail;
    // The trailing %c must not match: six conversions mean the text ends after the sixth byte,
    // while "00:11:22:33:44:55x" gives seven and is ignored.
    if (std::sscanf(i.mac.c_str(), "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) == 6) {
        for (int k = 0; k < 6; ++k) out.hwaddr[k] = static_cast<uint8_t>(m[k]);
        out.has_hwaddr = true;
    }
    if (i.has_addr) {
        out.has_addr = out.has_netmask = true;
        out.addr = i.addr;
        out.netmask = i.netmask;
    }
    return 0;
}

int script_action(const std::string& command) {
    std::vector<std::string> cmd = words(command);
    if (cmd.size() < 2) return 0;
    std::string script = path(cmd[0]);
    std::string text;
    if (!read_script(script, &text)) return 127;
    Lines in(std::move(text));
    const std::string& a1 = cmd[1];
    std::string a2 = cmd.size() > 2 ? cmd[2] : "";
    struct Level {
        bool parent;
        bool cond;
    };
    std::vector<Level> levels;
    bool active = true;
    std::string line;
    while (in.next(line)) {
        std::vector<std::string> w = shell_words(line, a1, a2);
        if (w.empty() || w[0][0] == '#') continue;
        if (w[0] == "if") {
            bool cond = test_condition(w);
            levels.push_back(Level{active, cond});
            active = active && cond;
        } else if (w[0] == "else" && !levels.empty()) {
            active = levels.back().parent && !levels.back().cond;
        } else if (w[0] == "fi" && !levels.empty()) {
            active = levels.back().parent;
            levels.pop_back();
        } else if (active) {
            run_line(w);
        }
    }
    return 0;
}

int seed_network() {
    if (access(routes_path().c_str(), F_OK) == 0) return 0;
    bool ok;
    std::vector<std::string> lines = read_lines(interfaces_path(), &ok);
    // Without an interfaces file there is nothing to seed, which is not an error.
    if (!ok) return 0;
    std::vector<Route> routes;
    for (const std::string& l : lines) {
        SimInterface i;
        if (!parse_interface(l, i) || !i.has_addr || !i.up) continue;
        if ((ntohl(i.addr) >> 24) == 127) continue;  // loopback routes live in the local table
        if (i.name == "eth0") {
            uint32_t gw = htonl((ntohl(i.addr) & ntohl(i.netmask)) | 1);
            if (gw != i.addr) {
                Route r;
                r.iface = i.name;
                r.gateway = gw;
                r.flags = RTF_UP | RTF_GATEWAY;
                // Put in front, so the default route is listed before the network routes already
                // collected.
                routes.insert(routes.begin(), r);
            }
        }
        routes.push_back(network_route(i));
    }
    return write_routes(routes) ? 0 : -1;
}

}  // namespace platform::sim
