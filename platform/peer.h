// Who owns the other end of a loopback TCP connection: the kernel's socket
// table (/proc/net/tcp) names the user of every socket on this host. It is
// the host's own table on the simulated device too: the sockets are real.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace platform {

// The owner of the socket whose local end is (addr, port) and whose remote
// end is (remote_addr, remote_port); addresses in network byte order, ports
// in host order. -1 when no such socket is listed.
long tcp_socket_uid(uint32_t addr, uint16_t port, uint32_t remote_addr, uint16_t remote_port);
// The same lookup in a table's text, for tests.
long tcp_table_uid(std::string_view table, uint32_t addr, uint16_t port, uint32_t remote_addr, uint16_t remote_port);

}  // namespace platform
