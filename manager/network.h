// The agent's "Networking" function: its two Ethernet interfaces and its DNS
// name servers (tags 501-512; the session must be logged in).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

struct NetInterface {
    int index = 0;  // 0 or 1
    std::string name;
};

struct InterfaceSettings {
    int index = 0;
    std::string name;
    std::string address;  // empty when the interface has none
    std::string netmask;
    std::string gateway;  // empty when no gateway route
    std::string dhcp;     // the stored flag as the agent reports it ("0", "1")
};

// Strict dotted-decimal IPv4: four numbers 0-255, no leading zeros beyond "0".
bool is_ipv4(std::string_view text);

// A netmask: IPv4 whose ones are contiguous from the left (0.0.0.0 included).
bool is_netmask(std::string_view text);

// 501: the interfaces in the agent's order (502 rows, then 503).
Result<std::vector<NetInterface>> list_interfaces(Session& s);
// 504 N: the agent ignores numbers other than 0 and 1, so those are refused here.
Result<InterfaceSettings> interface_settings(Session& s, int index);
// Parses a 505 payload: N "NAME" "ADDRESS" "NETMASK" "GATEWAY" DHCP.
std::optional<InterfaceSettings> parse_interface_settings(std::string_view payload);

// 506. The agent answers a valid change by closing the connection at once
// and applying it; it ignores an invalid one without a word. So the values
// are checked here first (address and mask strict IPv4, or empty with DHCP;
// the gateway IPv4 or empty; dhcp "0" or "1"), and success is the connection closing within
// the reply timeout. The session is closed afterwards either way.
Status set_interface(Session& s, const InterfaceSettings& settings);
// The check of set_interface alone, for callers that validate before connecting.
Status check_interface_settings(const InterfaceSettings& settings);

// 510: the name servers in the resolver's order.
Result<std::vector<std::string>> dns_servers(Session& s);
// 512 with at most four IPv4 addresses. The agent answers only a refusal;
// a 510 right after it tells what the device's resolver now holds, which is
// returned. The resolver may use fewer servers than the file lists (the C
// library's resolver keeps three), so that list must be the start of the one
// sent; anything else is a failure.
Result<std::vector<std::string>> set_dns_servers(Session& s, std::span<const std::string> servers);
Status check_dns_servers(std::span<const std::string> servers);

}  // namespace manager
