/*
 * Resolves hosts to IPv4 addresses and picks the local address a connection should start from.
 * Addresses are passed around in network byte order and swapped to host order only for range tests
 * and arithmetic. default_source ties the parts together: it resolves the host, asks whether the
 * address is this machine's, and draws a loopback address only if so.
 */
#include "manager/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cstring>

namespace manager {

Result<uint32_t> resolve_ipv4(const std::string& host) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return static_cast<uint32_t>(a.s_addr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list)
        return fail(Errc::resolve, "cannot resolve " + host + ": " + (rc ? gai_strerror(rc) : "no address"));
    uint32_t addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(list);
    return addr;
}

std::string ipv4_text(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

bool is_loopback(uint32_t addr) { return (ntohl(addr) >> 24) == 127; }

bool is_this_machine(uint32_t addr) {
    if (is_loopback(addr)) return true;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be read, a non-loopback address counts as foreign.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr;
    freeifaddrs(list);
    return found;
}

uint32_t random_loopback_source() {
    constexpr uint32_t first = 0x7f000002, last = 0x7ffffffe;
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
    return htonl(first + r % (last - first + 1));
}

Result<std::string> default_source(const std::string& host) {
    Result<uint32_t> addr = resolve_ipv4(host);
    if (!addr) return addr.error();
    if (!is_this_machine(*addr)) return std::string();
    return ipv4_text(random_loopback_source());
}

}  // namespace manager
