#include "core_fixture.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/vars.h"
#include "platform/platform.h"
#include "protocol/handler.h"

// The loop and accept call these seams of the protocol modules. The agent's
// library does not pull them in for a program that never starts the modules,
// so the test program brings its own; the module's definitions win when linked.
namespace protocol {
__attribute__((weak)) void start_remote_handshake(core::Connection*) {}
__attribute__((weak)) void udp_handle_connection(core::Connection*) {}
}  // namespace protocol

namespace coretest {

std::vector<Call> Calls;

void record_call(core::Connection* c, uint16_t tag, uint16_t length, char* payload) {
    Calls.push_back(Call{c, tag, length, std::string(payload), std::string(payload, length),
                         c->sender_or_target ? c->sender_or_target : ""});
}

void CoreFixture::SetUp() {
    // A write to a closed peer must come back as EPIPE, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    Calls.clear();
    core::SigCaught = 0;
    core::config_defaults();
    ASSERT_EQ(core::poller_init(), 0);
    core::Users = core::hash_init<core::UserEntry>(53, core::free_user);
    ASSERT_NE(core::Users, nullptr);
    protocol::handler_init();
}

void CoreFixture::TearDown() {
    // Shutdown does not run the reap callbacks, so the filter lists are freed here.
    for (int i = 0; i < core::global.connection_count; ++i) protocol::conn_callback_reap(core::global.connections[i]);
    core::loop_shutdown();
    core::free_hash(core::Users);
    core::Users = nullptr;
    core::device_group_release();
    protocol::handler_release();
    core::free_timers();
    platform::set_clock_source(nullptr);
    core::free_config();
    core::log_set_target(core::LogTarget::none);
    core::poller_close();
    core::SigCaught = 0;
    for (int fd : peers_) close(fd);
    peers_.clear();
    Calls.clear();
}

core::Connection* CoreFixture::connect_pair(int* peer, uint8_t conn_class) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
        ADD_FAILURE() << "socketpair: " << errno;
        return nullptr;
    }
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    peers_.push_back(sv[1]);
    *peer = sv[1];
    core::Connection* c = core::proxy_add_connection(sv[0], 0x0100007f, 4000);
    if (c) c->conn_class = conn_class;
    return c;
}

void CoreFixture::close_peer(int peer) {
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i] == peer) {
            close(peer);
            peers_.erase(peers_.begin() + static_cast<long>(i));
            return;
        }
    }
    ADD_FAILURE() << "not a peer of this test: " << peer;
}

std::string read_available(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return out;
}

void write_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "write: " << errno;
        off += static_cast<size_t>(n);
    }
}

std::string frame_bytes(uint16_t tag, const std::string& payload) {
    unsigned char h[4];
    core::store_le16(h, static_cast<uint16_t>(payload.size()));
    core::store_le16(h + 2, tag);
    return std::string(reinterpret_cast<char*>(h), 4) + payload;
}

std::vector<Frame> parse_frames(const std::string& bytes) {
    std::vector<Frame> frames;
    size_t off = 0;
    while (off + 4 <= bytes.size()) {
        uint16_t len = core::load_le16(bytes.data() + off);
        uint16_t tag = core::load_le16(bytes.data() + off + 2);
        if (off + 4 + len > bytes.size()) break;
        frames.push_back(Frame{tag, bytes.substr(off + 4, len)});
        off += 4 + len;
    }
    EXPECT_EQ(off, bytes.size()) << "stream ends inside a frame";
    return frames;
}

std::string hex(const char* digits) {
    std::string out;
    int nibble = -1;
    for (const char* p = digits; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace coretest
