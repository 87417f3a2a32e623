// The file-transfer and file-manager commands after login: a connection of
// the agent, already named, takes the input as its stream, beside a second
// named connection ("10.0.0.3") that plays the other agent of a transfer. The
// first byte picks the connection's class (bits 0-1: logged-in manager, local
// application, proxy (the local manager, "MNGR"), remote), the other one's
// (bit 2: remote, else logged in), and whether the name layer is stacked on
// the connection's receive side (bit 3). The device root
// holds a few files and folders to list, send, rename and delete; it is
// refilled for every input. The clock moves on after the stream ends, so the
// pump and the stall check run too.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/buffer.h"
#include "core/conn.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/timer.h"
#include "core/vars.h"
#include "files/fmngr.h"
#include "files/qrftp.h"
#include "fuzz/fuzz_root.h"
#include "fuzz/fuzz_socket.h"
#include "platform/platform.h"
#include "protocol/handler.h"
#include "protocol/login.h"

namespace {

time_t Now = 1'700'000'000;
time_t fake_clock() { return Now; }

bool start() {
    std::signal(SIGPIPE, SIG_IGN);
    core::log_set_target(core::LogTarget::none);
    fuzzsupport::enter_root("files");
    platform::set_mono_source(fake_clock);
    core::config_defaults();
    if (core::poller_init() != 0) std::abort();
    core::Users = core::hash_init<core::UserEntry>(53, core::free_user);
    if (!core::Users) std::abort();
    core::Server_Ip = inet_addr("10.0.0.2");
    protocol::handler_init();
    files::qrftp_init();
    files::fmngr_init();
    return true;
}

void fill_root() {
    fuzzsupport::clear_root();
    fuzzsupport::put("/f", "small file\n");
    fuzzsupport::put("/d/inner", std::string(3000, 'x'));
    fuzzsupport::put("/d/sub/deep", "");
    fuzzsupport::put("/up/old", "old content");
}

using fuzzsupport::drain;
using fuzzsupport::readable;

// Reads, sends queued output and runs due timers until nothing moves.
void settle(int peer_a, int peer_b) {
    for (int round = 0; round < 20000; ++round) {
        core::global.now = Now;
        bool busy = false;
        for (int i = 0; i < core::global.connection_count; ++i) {
            core::Connection* c = core::global.connections[i];
            if (!c->dead() && readable(c->fd)) {
                protocol::handle_connection(c);
                busy = true;
            }
            if (!c->dead() && c->out_queue && core::buffer_pending(c->out_queue)) {
                size_t before = core::buffer_pending(c->out_queue);
                if (core::send_queued_data(c) < 0) core::destroy_connection(c);
                else if (core::buffer_pending(c->out_queue) < before) busy = true;
            }
        }
        drain(peer_a);
        drain(peer_b);
        core::exec_timers(Now);
        core::reap_connections();
        if (!busy) return;
    }
}

constexpr uint8_t Classes[] = {core::CONN_LOGGED_IN, core::CONN_USERAPP, core::CONN_PROXY, core::CONN_REMOTE};

core::Connection* named(int* peer, const char* name, uint8_t conn_class, uint16_t port) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) std::abort();
    core::Connection* c = core::proxy_add_connection(sv[0], inet_addr("127.0.0.1"), port);
    if (!c) std::abort();
    c->conn_class = conn_class;
    if (!core::user_new(c, name, nullptr, 0, conn_class)) std::abort();
    *peer = sv[1];
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = start();
    (void)ready;
    if (size == 0 || size > 65536) return 0;
    uint8_t mine = Classes[data[0] & 3];
    uint8_t other = (data[0] & 4) ? core::CONN_REMOTE : core::CONN_LOGGED_IN;
    bool name_layer = data[0] & 8;
    ++data;
    --size;
    fill_root();

    int peer = -1, other_peer = -1;
    core::Connection* c = named(&peer, mine == core::CONN_PROXY ? "MNGR" : "mgr", mine, 4000);
    if (name_layer) {
        protocol::recv_callback_add(c, protocol::xxx_recv);
        protocol::send_callback_add(c, protocol::xxx_send);
    }
    named(&other_peer, "10.0.0.3", other, 4001);
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(peer, data + off, size - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            settle(peer, other_peer);
            continue;
        }
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    settle(peer, other_peer);
    // Past the stall limit: the check removes what the stream left waiting.
    Now += files::STALL_TIMEOUT + files::CHECK_INTERVAL + 1;
    settle(peer, other_peer);
    shutdown(peer, SHUT_WR);
    settle(peer, other_peer);

    while (core::global.connection_count > 0) {
        for (int i = 0; i < core::global.connection_count; ++i) core::destroy_connection(core::global.connections[i]);
        core::reap_connections();
    }
    close(peer);
    close(other_peer);
    return 0;
}
