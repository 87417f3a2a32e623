// IPv4 addresses for the manager: parsing and resolving, whether an address
// is this machine's, and the choice of a loopback source address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manager/result.h"

namespace manager {

// Host name or dotted address to an IPv4 address in network byte order.
Result<uint32_t> resolve_ipv4(const std::string& host);
std::string ipv4_text(uint32_t addr);

// 127.0.0.0/8, or an address of one of this machine's interfaces.
bool is_this_machine(uint32_t addr);
bool is_loopback(uint32_t addr);

// A random address in 127.0.0.2 .. 127.255.255.254: the agent registers each
// remote peer under its address and keeps one connection per address, and it
// takes 127.0.0.1 itself for a local party.
uint32_t random_loopback_source();

// The source a manager should bind to reach host: a random loopback address
// when host is this machine, empty (let the system choose) otherwise.
Result<std::string> default_source(const std::string& host);

}  // namespace manager
