// Thin operations over IPv4 sockets. Addresses are in network byte order,
// ports in host order.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <vector>

#include "platform/platform.h"

namespace core {

enum { SOCK_OPT_NONBLOCK = 1, SOCK_OPT_REUSE = 2 };

int tcp_new_socket(int options);
int tcp_set_nonblocking(int fd);
int tcp_set_keepalive(int fd, int on);
int tcp_set_linger(int fd, int on);
// Replies are small and often several in a row: send each at once instead of
// holding it back until the previous one is acknowledged.
int tcp_set_nodelay(int fd);
int bind_interface(int fd, uint32_t address, uint16_t port);
// A listening socket, or 0 on failure (never a valid descriptor).
int tcp_stratup_server(uint32_t address, uint16_t port);
int make_tcp_client(const char* host, uint16_t port, uint32_t* address_out);
int udp_socket(uint32_t address, uint16_t port, sockaddr_in* out);
int udp_startup_server(uint32_t address, uint16_t port);
int make_udp_client(const char* host, uint16_t port, sockaddr_in* out);

void lookup_hostname(char* buffer);  // room for 256 bytes
uint32_t lookup_ip(const char* host);
int get_net_ifaces(std::vector<platform::NetInterface>& out, int max);
uint32_t lookup_ip_linux();
// Dotted text in one static buffer that the next call overwrites.
const char* my_ntoa(uint32_t address);

}  // namespace core
