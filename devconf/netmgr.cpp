#include "devconf/netmgr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <resolv.h>
#include <vector>

#include "core/log.h"
#include "core/loop.h"
#include "core/text.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "platform/file_writer.h"
#include "platform/platform.h"
#include "platform/text_read.h"
#include "protocol/handler.h"

namespace devconf {

using core::Connection;

NetEntry ucnet[2] = {{'0', "eth0", "", "", "", ""}, {'1', "eth1", "", "", "", ""}};

namespace {

constexpr const char* RESOLV_PATH = "/etc/resolv.conf";
constexpr int MAX_DNS = 4;

ScriptRunner Runner = nullptr;

void put(char* dst, size_t size, const char* text) {
    std::snprintf(dst, size, "%s", text);
}

// addr is in network byte order, as in_addr holds it; should the conversion fail, dst becomes an
// empty text.
void ipv4_text(char* dst, size_t size, uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    put(dst, size, buf);
}

// The interface number at the very start of the payload; -1 for any but 0 and 1.
int interface_number(const char* payload) {
    long n = std::strtol(payload, nullptr, 10);
    return n == 0 || n == 1 ? static_cast<int>(n) : -1;
}

// The two halves treat failure differently: a failed interface query keeps the old address texts,
// while the gateway is emptied before its scan and so never shows a stale value.
void refresh(NetEntry* e) {
    adapter_info(e);
    route_info(e);
}

void set_key(int n, const char* name, const char* value) {
    char key[32];
    std::snprintf(key, sizeof key, "eth%d:%s", n, name);
    ini_setstr(key, value);
}

// What the address fields may hold: they end up in the store and in the
// boot script's command lines.
bool digits_and_dots(const char* s) {
    // An empty text passes here, and so does "1..2"; ipv4_address therefore also asks inet_pton,
    // which wants four complete numbers.
    for (; *s; ++s)
        if (!(*s >= '0' && *s <= '9') && *s != '.') return false;
    return true;
}

bool decimal(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// What a setter stores must read back as what its key means: a dotted quad
// for an address, a number the boot script can read for the DHCP flag.
bool ipv4_address(const char* s) {
    in_addr a;
    return digits_and_dots(s) && inet_pton(AF_INET, s, &a) == 1;
}

bool int_flag(const char* s) {
    // The length test comes before the conversion, so ten digits at most reach strtoll and cannot
    // overflow it. "2147483647" passes, "2147483648" is refused, and eleven digits are refused
    // even when they are leading zeros.
    if (!decimal(s) || std::strlen(s) > 10) return false;
    return std::strtoll(s, nullptr, 10) <= INT_MAX;
}

bool name_server(const std::string& s) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char a[16];
    return inet_pton(AF_INET, s.c_str(), a) == 1 || inet_pton(AF_INET6, s.c_str(), a) == 1;
}

// The name servers as the system resolver holds them: at most MAXNS
// "nameserver" lines that carry an address; one that is not IPv4 takes its
// place in the list but shows as 0.0.0.0.
std::vector<std::string> resolver_servers() {
    std::vector<std::string> out;
    platform::Lines in = platform::Lines::of_file(platform::path(RESOLV_PATH));
    std::string line;
    static const char keyword[] = "nameserver";
    const size_t klen = sizeof keyword - 1;
    while (out.size() < MAXNS && in.next(line)) {
        if (line.compare(0, klen, keyword) != 0 || line.size() <= klen || (line[klen] != ' ' && line[klen] != '\t'))
            continue;
        size_t start = line.find_first_not_of(" \t", klen);
        if (start == std::string::npos) continue;
        std::string addr = line.substr(start, line.find_first_of(" \t;#\r", start) - start);
        in_addr a4{};
        in6_addr a6{};
        if (inet_aton(addr.c_str(), &a4)) {
            char text[16];
            ipv4_text(text, sizeof text, a4.s_addr);
            out.emplace_back(text);
        } else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
            out.emplace_back("0.0.0.0");
        }
    }
    return out;
}

}  // namespace

void adapter_info(NetEntry* e) {
    platform::InterfaceQuery q;
    // An interface that cannot be queried keeps its earlier texts; below, each part is likewise
    // replaced only when the query delivered it.
    if (platform::interface_query(e->name, q) < 0) return;
    if (q.has_hwaddr) {
        const uint8_t* h = q.hwaddr;
        std::snprintf(e->mac, sizeof e->mac, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
    }
    if (q.has_addr) ipv4_text(e->address, sizeof e->address, q.addr);
    if (q.has_netmask) ipv4_text(e->netmask, sizeof e->netmask, q.netmask);
}

void route_info(NetEntry* e) {
    // Emptied first, so an unreadable table or one without a matching route ends as "no gateway".
    e->gateway[0] = '\0';
    std::string path = platform::route_table_path();
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        std::printf("Open %s file error.\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        char iface[17], dest[129], gateway[129], mask[129];
        unsigned flags = 0;
        int refcnt, use, metric, mtu, window, irtt;
        // Each width is one less than its buffer, leaving room for the terminating null. A heading
        // line of words stops at the numeric columns and yields too few fields.
        int n = std::sscanf(line, "%16s %128s %128s %X %d %d %d %128s %d %d %d", iface, dest, gateway, &flags,
                            &refcnt, &use, &metric, mask, &mtu, &window, &irtt);
        // Ten fields reach as far as window, so a line without irtt still counts. Both low flag
        // bits, route up and via a gateway, must be set.
        if (n < 10 || (flags & 0x3) != 0x3 || std::strcmp(iface, e->name) != 0) continue;
        // The table prints the network-order address as this host's 32-bit
        // number, so the number's bytes in memory are the address.
        uint32_t value = static_cast<uint32_t>(std::strtoul(gateway, nullptr, 16));
        // On a little-endian host "0100A8C0" becomes the number 0x0100A8C0, whose bytes in memory
        // are C0 A8 00 01: 192.168.0.1.
        ipv4_text(e->gateway, sizeof e->gateway, value);
        break;
    }
    std::fclose(f);
}

// The live state overwrites the stored address, netmask and gateway; dhcp_enable is left alone, as
// the interface query does not supply it.
int up_curr_network() {
    if (!ini) return -1;
    for (int n = 0; n < 2; ++n) {
        NetEntry* e = &ucnet[n];
        refresh(e);
        set_key(n, "ipaddress", e->address);
        set_key(n, "netmask", e->netmask);
        set_key(n, "gateway", e->gateway);
    }
    store_rewrite();
    return create_rc();
}

int dns_file_write(const std::string* servers, int count) {
    std::string text = "#This dns file had been fixed by OvekAgent.exe\n"
                       "\t\t   #See resolver(5)\n";
    for (int k = 0; k < count; ++k) text += "nameserver " + servers[k] + "\n";
    return platform::replace_file(platform::path(RESOLV_PATH), text);
}

// With a count of 0 the loop in dns_file_write does not run, so the null array is not touched.
int clean_dns_file() { return dns_file_write(nullptr, 0); }

void netmgr_network_restart(Connection*, uint16_t, uint16_t, char*) {}

void netmgr_host_info_get(Connection*, uint16_t, uint16_t, char*) {}

void netmgr_adapter_name_get(Connection* c, uint16_t, uint16_t, char*) {
    for (const NetEntry& e : ucnet) core::send_cmd(c, 502, "%c \"%s\"", e.index, e.name);
    core::send_cmd(c, 503, "%s", "1");
}

void netmgr_adapter_info_get(Connection* c, uint16_t, uint16_t, char* payload) {
    int n = interface_number(payload);
    if (n < 0) return;
    NetEntry* e = &ucnet[n];
    // The addresses sent are live, but the DHCP flag comes from the store; without that key the
    // reply ends in the literal text (null).
    refresh(e);
    char key[32];
    std::snprintf(key, sizeof key, "eth%d:dhcp_enable", n);
    const char* dhcp = ini_getstr(key);
    core::send_cmd(c, 505, "%c \"%s\" \"%s\" \"%s\" \"%s\" %s", e->index, e->name, e->address, e->netmask,
                   e->gateway, dhcp ? dhcp : "(null)");
}

void netmgr_adapter_info_update(Connection* c, uint16_t, uint16_t, char* payload) {
    int n = interface_number(payload);
    char* items[6];
    int count = core::split_line(items, 6, payload);
    if (n < 0 || count < 6) return;
    // Checked ahead of the log call below, so the address texts it prints hold nothing but digits
    // and dots.
    if (!digits_and_dots(items[2]) || !digits_and_dots(items[3]) || !digits_and_dots(items[4]) ||
        !decimal(items[5]))
        return;
    // Copied because the values are needed after destroy_connection, which need not leave the
    // payload readable.
    std::string address = items[2], netmask = items[3], dhcp = items[5];
    std::string gateway = std::strlen(items[4]) >= 5 ? items[4] : "0.0.0.0";
    if (!ipv4_address(address.c_str()) || !ipv4_address(netmask.c_str()) || !ipv4_address(gateway.c_str()) ||
        !int_flag(dhcp.c_str())) {
        core::log_message("netmgr: eth%d not changed: \"%s\" \"%s\" \"%s\" %s is not an address, netmask, "
                          "gateway and DHCP flag",
                          n, items[2], items[3], items[4], dhcp.size() > 16 ? "(a long number)" : dhcp.c_str());
        return;
    }

    // The manager gets no answer: its connection ends before anything changes.
    core::destroy_connection(c);

    // From here on neither c nor payload may be used. The store and the script must both hold the
    // new values before the script is run.
    set_key(n, "ipaddress", address.c_str());
    set_key(n, "netmask", netmask.c_str());
    set_key(n, "gateway", gateway.c_str());
    set_key(n, "dhcp_enable", dhcp.c_str());
    store_rewrite();
    create_rc();
    NetEntry* e = &ucnet[n];
    char command[64];
    // For interface 0 this is "/etc/ovekagent.rc network eth0".
    std::snprintf(command, sizeof command, "%s %s", "/etc/ovekagent.rc network", e->name);
    (Runner ? Runner : platform::script_action_run)(command);
    // Read back from the system, so the table shows what the interface now reports and not what
    // was asked for.
    refresh(e);
}

void netmgr_dns_info_get(Connection* c, uint16_t, uint16_t, char*) {
    std::string list;
    for (const std::string& s : resolver_servers()) {
        // These are the places held by servers that are not IPv4; the reply leaves them out.
        if (s.compare(0, 7, "0.0.0.0") == 0) continue;
        if (list.size() + s.size() + 1 >= 1024) break;
        list += s;
        list += ' ';
    }
    core::send_cmd(c, 511, "\"\" \"%s\"", list.c_str());
}

void netmgr_dns_info_update(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[3];
    // The first item is required but not read; the second holds the whole server list.
    if (core::split_line(items, 3, payload) < 2) return;
    // Any white space separates servers, so none can carry a line of its own
    // into the file.
    std::vector<std::string> servers;
    const char* p = items[1];
    while (*p) {
        while (*p && core::is_space(static_cast<unsigned char>(*p))) ++p;
        const char* start = p;
        while (*p && !core::is_space(static_cast<unsigned char>(*p))) ++p;
        if (p > start) servers.emplace_back(start, static_cast<size_t>(p - start));
    }
    if (servers.size() > MAX_DNS) {
        core::send_cmd(c, 100, "%s", "Do not receive more that 4 dns");
        return;
    }
    // Every server is checked before the file is touched, so one bad name leaves the old list in
    // force. An empty list passes and leaves just the comment lines.
    for (const std::string& s : servers) {
        if (name_server(s)) continue;
        // The shortened temporary string lives until the end of this full statement, so its
        // c_str() stays valid during the call.
        core::send_cmd(c, 100, "invalid name server %s", s.size() > 64 ? (s.substr(0, 64) + "...").c_str() : s.c_str());
        return;
    }
    dns_file_write(servers.data(), static_cast<int>(servers.size()));
}

void network_init() {
    static protocol::CommandEntry entries[] = {
        {500, netmgr_network_restart, core::CONN_LOGGED_IN, 0},
        {501, netmgr_adapter_name_get, core::CONN_LOGGED_IN, 0},
        {504, netmgr_adapter_info_get, core::CONN_LOGGED_IN, 0},
        {506, netmgr_adapter_info_update, core::CONN_LOGGED_IN, 0},
        {508, netmgr_host_info_get, core::CONN_LOGGED_IN, 0},
        {510, netmgr_dns_info_get, core::CONN_LOGGED_IN, 0},
        {512, netmgr_dns_info_update, core::CONN_LOGGED_IN, 0},
    };
    protocol::tcp_handlers_add(1, "Networking", entries, static_cast<int>(sizeof entries / sizeof entries[0]),
                               nullptr);
    // Does nothing but return -1 while ini is null, so main_init has to come first.
    up_curr_network();
}

void set_script_runner(ScriptRunner runner) { Runner = runner; }

void network_reset() {
    // The index and name stay, since the handlers and queries find the interfaces by them.
    for (NetEntry& e : ucnet) e.address[0] = e.netmask[0] = e.gateway[0] = e.mac[0] = '\0';
    Runner = nullptr;
}

}  // namespace devconf
