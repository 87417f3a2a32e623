// The frame reader and the dispatch behind it: the input arrives over a
// socketpair on one connection of the agent's table and handle_connection
// takes it in until the connection closes or the stream is used up. The core
// starts once, with the login, device, user-application and channel handlers.
// The first byte picks the connection class (bits 0-2) and whether the name
// layer is stacked on the receive side (bit 3); the rest is the stream.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "channel/cipher.h"
#include "core/conn.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/vars.h"
#include "fuzz/fuzz_socket.h"
#include "platform/platform.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/login.h"
#include "protocol/userapp.h"

namespace {

std::string Root;

void remove_root() {
    std::error_code ec;
    platform::set_root("/");
    if (!Root.empty()) std::filesystem::remove_all(Root, ec);
}

bool start() {
    std::signal(SIGPIPE, SIG_IGN);
    core::log_set_target(core::LogTarget::none);
    // Handlers that touch files do so under a private device root.
    char tmpl[] = "/tmp/ovek-fuzz-frames-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    Root = tmpl;
    platform::set_root(Root);
    std::atexit(remove_root);
    core::config_defaults();
    if (core::poller_init() != 0) std::abort();
    core::Users = core::hash_init<core::UserEntry>(53, core::free_user);
    if (!core::Users) std::abort();
    core::Server_Ip = inet_addr("10.0.0.2");
    // A local manager that registers starts announcements: aimed at port 0, they go nowhere.
    core::global.udp_port = 0;
    protocol::handler_init();
    protocol::login_init();
    protocol::device_init(0);
    protocol::userapp_init();
    // The parties are socketpairs, which the kernel's TCP table does not
    // list: any may register, so the local manager's relays are reached too.
    protocol::set_local_party_check([](core::Connection*) { return true; });
    channel::cipher_init();
    return true;
}

using fuzzsupport::drain;
using fuzzsupport::readable;

constexpr uint8_t Classes[] = {core::CONN_NEW, core::CONN_USERAPP, core::CONN_PROXY, core::CONN_REMOTE,
                               core::CONN_LOGGED_IN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = start();
    (void)ready;
    // More than a socket buffer holds would block the writer.
    if (size == 0 || size > 65536) return 0;
    uint8_t conn_class = Classes[(data[0] & 7) % sizeof Classes];
    bool named = data[0] & 8;
    ++data;
    --size;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) std::abort();
    core::Connection* c = core::proxy_add_connection(sv[0], inet_addr("127.0.0.1"), 4000);
    if (!c) std::abort();
    c->conn_class = conn_class;
    if (named) {
        protocol::recv_callback_add(c, protocol::xxx_recv);
        protocol::send_callback_add(c, protocol::xxx_send);
    }
    int peer = sv[1];
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(peer, data + off, size - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    // The end of the stream is part of the input too.
    shutdown(peer, SHUT_WR);
    for (int i = 0; i < 100000 && !c->dead() && readable(c->fd); ++i) {
        protocol::handle_connection(c);
        drain(peer);
    }
    // Every connection the input made goes, with its user and filter chains.
    while (core::global.connection_count > 0) {
        for (int i = 0; i < core::global.connection_count; ++i) core::destroy_connection(core::global.connections[i]);
        core::reap_connections();
    }
    close(peer);
    return 0;
}
