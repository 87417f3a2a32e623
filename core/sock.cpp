/*
 * Creates and configures the server's TCP and UDP sockets and looks up host names and interface
 * addresses. IPv4 addresses are passed in network byte order, ports in host order until htons
 * converts them. make_tcp_client chains the helpers: resolve, create, set options, start
 * connecting. Failure values differ: tcp_stratup_server and the address lookups give 0, the other
 * socket makers -1.
 */
#include "core/sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/loop.h"
#include "platform/platform.h"

namespace core {

int tcp_set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    // F_SETFL replaces the status flags as a whole, so the current ones are merged in.
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int tcp_new_socket(int options) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if ((options & SOCK_OPT_NONBLOCK) && tcp_set_nonblocking(fd) < 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    if ((options & SOCK_OPT_REUSE) && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_set_keepalive(int fd, int on) {
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ? -1 : 0;
}

int tcp_set_linger(int fd, int on) {
    // A short interval: close() may wait for unsent data, but not for long.
    linger l{on, on ? 5 : 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? -1 : 0;
}

// Turns off Nagle's algorithm, so small replies leave without waiting for earlier data to be
// acknowledged.
int tcp_set_nodelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ? -1 : 0;
}

int bind_interface(int fd, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? -1 : 0;
}

int tcp_stratup_server(uint32_t address, uint16_t port) {
    int fd = tcp_new_socket(SOCK_OPT_NONBLOCK | SOCK_OPT_REUSE);
    if (fd < 0) return 0;
    if (bind_interface(fd, address, port) < 0 || listen(fd, 128) < 0) {
        int error = errno;  // the caller reports why
        close(fd);
        errno = error;
        return 0;
    }
    if (fd == 0) {  // 0 means failure to callers: move it
        // Takes the lowest free number from 1 up. The duplicate shares the socket, so it is still
        // listening and non-blocking after the original is closed.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        return moved < 0 ? 0 : moved;
    }
    return fd;
}

int make_tcp_client(const char* host, uint16_t port, uint32_t* address_out) {
    // With a null host, *address_out is an input that already holds the address; otherwise the
    // lookup overwrites it.
    if (host) *address_out = lookup_ip(host);
    if (*address_out == 0) return -1;
    int fd = tcp_new_socket(SOCK_OPT_NONBLOCK);
    if (fd < 0) return -1;
    // Port 0 lets the system choose the source port; only the address is fixed.
    if (Interface) bind_interface(fd, Interface, 0);
    tcp_set_keepalive(fd, 1);
    tcp_set_linger(fd, 1);
    tcp_set_nodelay(fd);
    char peer[INET_ADDRSTRLEN];
    std::strcpy(peer, my_ntoa(*address_out));
    log_message("make_client_connection: connecting to %s:%hu", peer, port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = *address_out;
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        log_message("make_client_connection: tcp connection %d established to %s", fd, peer);
    } else if (errno == EINPROGRESS) {
        // This counts as success: the descriptor is returned before the peer has answered, and the
        // outcome shows later as readiness.
        log_message("make_client_connection: tcp connection %d to %s in progress", fd, peer);
    } else {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_socket(uint32_t address, uint16_t port, sockaddr_in* out) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = address;
    return fd;
}

int udp_startup_server(uint32_t address, uint16_t port) {
    sockaddr_in a;
    int fd = udp_socket(address, port, &a);
    if (fd > 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        log_message("udp_startup_server:bind");
        return -1;
    }
    return fd;
}

// A null host means broadcast, which the kernel refuses without SO_BROADCAST. A given host must be
// a dotted address, since inet_addr resolves no names.
int make_udp_client(const char* host, uint16_t port, sockaddr_in* out) {
    const char* dest = host ? host : "255.255.255.255";
    int fd = udp_socket(inet_addr(dest), port, out);
    if (!host && fd > 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    log_message("make_udp_client: make a udp client %d at port %d to %s", fd, port, dest);
    return fd;
}

// The buffer needs 256 bytes, as the canonical name may fill it. If resolving fails, the name from
// gethostname stays.
void lookup_hostname(char* buffer) {
    // The simulated device has a name of its own, never the host's.
    if (platform::simulated()) {
        std::snprintf(buffer, 256, "%s", platform::host_name().c_str());
        return;
    }
    if (gethostname(buffer, 64) < 0) {
        buffer[0] = '\0';
        return;
    }
    // gethostname may leave a truncated name unterminated.
    buffer[63] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(buffer, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) {
            std::strncpy(buffer, res->ai_canonname, 255);
            buffer[255] = '\0';
        }
        freeaddrinfo(res);
    }
}

uint32_t lookup_ip(const char* host) {
    log_message("lookup_ip: resolving %s", host);
    uint32_t a = inet_addr(host);
    if (a == INADDR_NONE) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            log_message("lookup_ip: can't find ip for host %s", host);
            return 0;
        }
        // The hints admit only IPv4 results, which makes this cast valid; the first one is used.
        a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }
    log_message("lookup_ip: %s is %s", host, my_ntoa(a));
    return a;
}

int get_net_ifaces(std::vector<platform::NetInterface>& out, int max) {
    int n = platform::net_interfaces(out);
    if (n < 0) return n;
    if (static_cast<int>(out.size()) > max) out.resize(static_cast<size_t>(max));
    return static_cast<int>(out.size());
}

// Takes the first interface other than lo whose fourth character is 0, or else the last one
// listed. Given lo, eth1, eth0 it passes over eth1 and stops at eth0; given eth1, eth2 it returns
// the address of eth2.
uint32_t lookup_ip_linux() {
    std::vector<platform::NetInterface> ifs;
    if (get_net_ifaces(ifs, 8) <= 0) return 0;
    uint32_t addr = 0;
    for (const auto& i : ifs) {
        if (i.name == "lo") continue;
        addr = i.addr;
        log_message("iface %s is %s", i.name.c_str(), my_ntoa(addr));
        if (i.name.size() > 3 && i.name[3] == '0') break;
    }
    return addr;
}

// The text lives in inet_ntoa's static buffer, so copy it if it must outlast the next call.
const char* my_ntoa(uint32_t address) {
    in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}

}  // namespace core
