#include "platform/peer.h"
#include "platform/text_read.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {
// "0100007F:1F40": the address as this host's 32-bit number of its
// network-order bytes, then the port, both in hexadecimal.
bool endpoint(const std::string& text, uint32_t* addr, uint16_t* port) {
    unsigned a = 0, p = 0;
    char rest;
    // The %c catches trailing text: exactly two conversions mean the word ended after the port.
    if (std::sscanf(text.c_str(), "%8x:%4x%c", &a, &p, &rest) != 2) return false;
    *addr = a;
    *port = static_cast<uint16_t>(p);
    return true;
}
}  // namespace

long tcp_table_uid(std::string_view table, uint32_t addr, uint16_t port, uint32_t remote_addr, uint16_t remote_port) {
    Lines in{std::string(table)};
    std::string line;
    in.next(line);  // header
    while (in.next(line)) {
        Words f(line);
        std::string sl, local, remote, st, queues, timer, retr;
        long uid;
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
        uint32_t la, ra;
        uint16_t lp, rp;
        if (!endpoint(local, &la, &lp) || !endpoint(remote, &ra, &rp)) continue;
        if (la == addr && lp == port && ra == remote_addr && rp == remote_port) return uid;
    }
    return -1;
}

long tcp_socket_uid(uint32_t addr, uint16_t port, uint32_t remote_addr, uint16_t remote_port) {
    std::string text;
    if (!read_text("/proc/net/tcp", text)) return -1;
    return tcp_table_uid(text, addr, port, remote_addr, remote_port);
}

}  // namespace platform
