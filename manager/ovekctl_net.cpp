// ovekctl's network commands: the Ethernet interfaces and the name servers.
// Every argument is checked before connecting.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "manager/network.h"
#include "manager/ovekctl.h"

namespace ovekctl {

using namespace manager;

namespace {

// Accepts four exact spellings, so "00" or "ETH0" fails. On failure out is left as it was, and the
// callers return before they use it or open a session.
bool parse_interface(const char* text, int& out) {
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "eth0") == 0) {
        out = 0;
        return true;
    }
    if (std::strcmp(text, "1") == 0 || std::strcmp(text, "eth1") == 0) {
        out = 1;
        return true;
    }
    return false;
}

int bad_interface(const char* text) {
    return report(std::string("bad interface ") + text + ": 0 (eth0) or 1 (eth1)");
}

// For a value other than "1", "0" or empty the result points into flag itself, so it is good only
// while that string lives unchanged. The callers print or append it at once.
const char* dhcp_text(const std::string& flag) {
    if (flag == "1") return "on";
    if (flag == "0") return "off";
    return flag.empty() ? "(not set)" : flag.c_str();
}

// Points into s unless s is empty, with the same lifetime rule as dhcp_text.
const char* or_none(const std::string& s) { return s.empty() ? "(none)" : s.c_str(); }

// The changes of "net set": each setting at most once.
struct Changes {
    // nullopt means the setting was not on the line. A gateway that holds an empty string is
    // something else: it was given as "none" and clears the device's gateway.
    std::optional<std::string> address, netmask, gateway, dhcp;
};

// Returns 0 when all words are good, else what report returned; c may then be partly filled and
// must not be used. "gateway none dhcp on" leaves gateway as an empty string, dhcp as "1" and the
// other two as nullopt.
int parse_changes(std::span<char* const> words, Changes& c) {
    // An odd count means at least one word, so back() is defined here. An even count is what lets
    // the loop read words[i + 1]. No words at all pass, with nothing changed.
    if (words.size() % 2 != 0)
        return report(std::string("setting ") + words.back() + " has no value (see ovekctl help net set)");
    for (size_t i = 0; i < words.size(); i += 2) {
        std::string key = words[i], value = words[i + 1];
        // Pointing at the field lets the duplicate test and the final store serve all four
        // settings.
        std::optional<std::string>* slot = key == "address" ? &c.address
                                           : key == "netmask" ? &c.netmask
                                           : key == "gateway" ? &c.gateway
                                           : key == "dhcp"    ? &c.dhcp
                                                              : nullptr;
        if (!slot) return report("unknown setting " + key + ": address, netmask, gateway or dhcp");
        if (*slot) return report("setting " + key + " given twice");
        if (key == "dhcp") {
            if (value != "on" && value != "1" && value != "off" && value != "0")
                return report("bad dhcp value " + value + ": on or off");
            // Brings both spellings to the "1" or "0" that InterfaceSettings uses; cmd_net_set and
            // not_taken compare against exactly these.
            value = std::string(value == "on" || value == "1" ? "1" : "0");
        } else if (key == "gateway" && value == "none") {
            // The empty value must bypass is_ipv4 below. "none" is special for the gateway alone:
            // "address none" goes on to is_ipv4 like other text.
            value.clear();
        } else if (!is_ipv4(value)) {
            return report("bad " + key + " " + value + ": an IPv4 address like 192.168.1.10" +
                          (key == "gateway" ? " (or none)" : ""));
        }
        if (key == "netmask" && !is_netmask(value))
            return report("bad netmask " + value + ": its ones must be contiguous (like 255.255.240.0)");
        *slot = value;
    }
    return 0;
}

// What of want the device does not hold after the change, as "FIELD VALUE
// (the device holds OTHER)" items; with DHCP the address and mask are the server's.
std::string not_taken(const InterfaceSettings& want, const InterfaceSettings& got) {
    std::string out;
    auto check = [&](const char* field, const std::string& w, const std::string& g) {
        if (w == g) return;
        out += std::string(out.empty() ? "" : ", ") + field + " " + or_none(w) + " (the device holds " + or_none(g) +
               ")";
    };
    if (want.dhcp != "1") {
        check("address", want.address, got.address);
        check("netmask", want.netmask, got.netmask);
    }
    check("gateway", want.gateway, got.gateway);
    // Written out apart from check because the flag is shown through dhcp_text: "1" against "0"
    // reads "dhcp on (the device holds off)".
    if (want.dhcp != got.dhcp) out += std::string(out.empty() ? "" : ", ") + "dhcp " + dhcp_text(want.dhcp) +
                                      " (the device holds " + dhcp_text(got.dhcp) + ")";
    return out;
}

}  // namespace

int cmd_net_list(Context& ctx, std::span<char* const>) {
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<NetInterface>> list = list_interfaces(*s);
    if (!list) return report(list.error());
    if (ctx.json) {
        std::vector<std::string> items;
        for (const NetInterface& i : *list)
            items.push_back(json_object({{"index", std::to_string(i.index)}, {"name", json_string(i.name)}}));
        return print_json(json_object({{"interfaces", json_array(items)}}));
    }
    for (const NetInterface& i : *list) std::printf("%d %s\n", i.index, printable(i.name).c_str());
    return 0;
}

int cmd_net_show(Context& ctx, std::span<char* const> args) {
    int n = 0;
    if (!parse_interface(args[0], n)) return bad_interface(args[0]);
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<InterfaceSettings> i = interface_settings(*s, n);
    if (!i) return report(i.error());
    if (ctx.json) {
        auto or_null = [](const std::string& v) { return v.empty() ? std::string("null") : json_string(v); };
        std::string dhcp = i->dhcp == "1" ? "true" : i->dhcp == "0" ? "false" : "null";
        return print_json(json_object({{"index", std::to_string(i->index)},
                                       {"name", json_string(i->name)},
                                       {"address", or_null(i->address)},
                                       {"netmask", or_null(i->netmask)},
                                       {"gateway", or_null(i->gateway)},
                                       {"dhcp", dhcp}}));
    }
    std::printf("interface %d %s\naddress   %s\nnetmask   %s\ngateway   %s\ndhcp      %s\n", i->index,
                printable(i->name).c_str(), printable(or_none(i->address)).c_str(),
                printable(or_none(i->netmask)).c_str(), printable(or_none(i->gateway)).c_str(), dhcp_text(i->dhcp));
    return 0;
}

int cmd_net_set(Context& ctx, std::span<char* const> args) {
    int n = 0;
    if (!parse_interface(args[0], n)) return bad_interface(args[0]);
    Changes c;
    if (int rc = parse_changes(args.subspan(1), c)) return rc;

    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    // The change sets every field: the ones not given keep what the device holds.
    Result<InterfaceSettings> now = interface_settings(*s, n);
    if (!now) return report(now.error());
    InterfaceSettings want = *now;
    if (c.address) want.address = *c.address;
    if (c.netmask) want.netmask = *c.netmask;
    if (c.gateway) want.gateway = *c.gateway;
    if (c.dhcp) want.dhcp = *c.dhcp;
    if (want.dhcp != "0" && want.dhcp != "1") want.dhcp = std::string("0");
    if (want.name.empty()) want.name = std::string(n == 0 ? "eth0" : "eth1");
    if (want.dhcp == "0") {
        if (!is_ipv4(want.address))
            return report("interface " + std::to_string(n) + " has no address now; give one (address A.B.C.D)");
        if (!is_ipv4(want.netmask))
            return report("interface " + std::to_string(n) + " has no netmask now; give one (netmask A.B.C.D)");
    }
    if (Status st = set_interface(*s, want); !st) return report(st.error());

    // The agent answers nothing and takes settings the device then cannot
    // apply (a gateway outside the interface's network): read them back.
    std::string where = "interface " + std::to_string(n) + " " + want.name;
    Result<Session> again = open_logged_in(ctx);
    if (!again)
        return report(where + ": the change was sent, but reading it back failed: " + again.error().text);
    Result<InterfaceSettings> got = interface_settings(*again, n);
    if (!got) return report(where + ": the change was sent, but reading it back failed: " + got.error().text);
    std::string missing = not_taken(want, *got);
    if (!missing.empty()) {
        std::string hint = want.gateway != got->gateway && !want.gateway.empty()
                               ? "; a gateway must lie in the interface's network"
                               : "";
        return report(where + ": the device did not take " + missing + hint);
    }
    std::printf("interface %d %s: address %s netmask %s gateway %s dhcp %s\n", n, printable(got->name).c_str(),
                printable(or_none(got->address)).c_str(), printable(or_none(got->netmask)).c_str(),
                printable(or_none(got->gateway)).c_str(), dhcp_text(got->dhcp));
    return 0;
}

int cmd_dns_show(Context& ctx, std::span<char* const>) {
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<std::string>> servers = dns_servers(*s);
    if (!servers) return report(servers.error());
    if (ctx.json) {
        std::vector<std::string> items;
        for (const std::string& a : *servers) items.push_back(json_string(a));
        return print_json(json_object({{"servers", json_array(items)}}));
    }
    if (servers->empty()) std::printf("no name servers\n");
    for (const std::string& a : *servers) std::printf("%s\n", printable(a).c_str());
    return 0;
}

int cmd_dns_set(Context& ctx, std::span<char* const> args) {
    std::vector<std::string> servers(args.begin(), args.end());
    // Checks the whole list before the login, so a bad entry changes nothing on the device.
    if (Status st = check_dns_servers(servers); !st) return report(st.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<std::string>> now = set_dns_servers(*s, servers);
    if (!now) return report(now.error());
    // A shorter list coming back is a note, not an error: three servers given and two returned
    // prints "the first 2 of the 3 servers" and still returns 0. Equal counts print nothing.
    if (now->size() < servers.size())
        std::printf("the device's resolver uses the first %zu of the %zu servers\n", now->size(), servers.size());
    return 0;
}

}  // namespace ovekctl
