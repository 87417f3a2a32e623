// Datagrams on the UDP discovery port: the input is cut at 0xFF bytes into at
// most 16 datagrams (tag byte and text), sent from a loopback client to the
// agent's UDP server and read by its datagram reader. Connections that tag 1
// asks for are socketpairs here, never real connections; they are closed
// after each input, as their reaping would.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/vars.h"
#include "fuzz/fuzz_root.h"
#include "protocol/handler.h"
#include "protocol/udp.h"

namespace {

int Client = -1;
sockaddr_in ServerAddress{};
// Set once by start() and kept for the life of the process; the clean-up after each input must
// spare it, since the next input is read through it too.
core::Connection* Server = nullptr;
// The far ends of the socketpairs made for the current input. They stay open until that input is
// done, so the agent's side sees a live peer while it runs.
std::vector<int> FakePeers;

// Stands in for the real connector: one end of the pair becomes the agent's connection under the
// requested address and port, the other goes to FakePeers. Both ends are non-blocking, so a full
// buffer cannot hang the run.
core::Connection* fake_connect(const char* host, uint16_t port) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) return nullptr;
    FakePeers.push_back(sv[1]);
    return core::proxy_add_connection(sv[0], inet_addr(host), port);
}

// Binds with port 0 so that the kernel picks a free port, then reads the number back. The socket
// is closed before returning because the agent's server has to bind that port itself.
uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool start() {
    // Writing to a stream whose other end is closed would otherwise kill the process with SIGPIPE
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    core::log_set_target(core::LogTarget::none);
    fuzzsupport::enter_root("udp");
    core::config_defaults();
    if (core::poller_init() != 0) std::abort();
    core::Users = core::hash_init<core::UserEntry>(53, core::free_user);
    if (!core::Users) std::abort();
    core::Server_Ip = inet_addr("127.0.0.2");
    core::Interface = htonl(INADDR_LOOPBACK);
    protocol::handler_init();
    // Has to be in place before the first datagram is read, or a tag 1 request would not go to
    // fake_connect.
    protocol::set_udp_connector(fake_connect);
    uint16_t port = free_udp_port();
    core::global.udp_port = port;
    protocol::udp_device_init();
    for (int i = 0; i < core::global.connection_count; ++i)
        if (core::global.connections[i]->flags & core::FLAG_UDP) Server = core::global.connections[i];
    if (!Server) std::abort();
    Client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.5");
    if (bind(Client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
    ServerAddress.sin_family = AF_INET;
    ServerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ServerAddress.sin_port = htons(port);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = start();
    (void)ready;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    int sent = 0;
    // The <= lets an empty tail through as an empty datagram. "A\xFFB" sends "A" and then "B";
    // "A\xFF" sends "A" and then an empty one, because start has reached 2, the size; an empty
    // input sends one empty datagram.
    for (size_t start = 0; start <= all.size() && sent < 16; ++sent) {
        size_t cut = all.find('\xFF', start);
        std::string_view d = all.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (d.size() > 400) d = d.substr(0, 400);
        sendto(Client, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&ServerAddress), sizeof ServerAddress);
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    protocol::udp_read_datagram(Server);
    // What tag 1 opened goes, as its reaping would.
    for (int i = 0; i < core::global.connection_count; ++i)
        if (core::global.connections[i] != Server) core::destroy_connection(core::global.connections[i]);
    core::reap_connections();
    // Clearing the list matters as much as closing: a number left in it would be closed again
    // after the next input, when it may belong to another descriptor.
    for (int fd : FakePeers) close(fd);
    FakePeers.clear();
    char buf[1024];
    // Replies are thrown away so that they do not pile up across inputs; Client is non-blocking,
    // so an empty queue ends the loop.
    while (recv(Client, buf, sizeof buf, 0) > 0) {
    }
    return 0;
}
