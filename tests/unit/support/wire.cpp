/*
 * Builds and parses the frames a test exchanges with the agent, and moves their bytes over
 * descriptors. A test that reads in pieces appends what read_available returns to one pending
 * string and calls take_frames on it; parse_frames is for a stream expected to be complete.
 */
#include "support/wire.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/loop.h"
#include "core/text.h"

namespace unitsupport {

std::ostream& operator<<(std::ostream& os, const Frame& f) { return os << f.tag << " [" << f.payload << "]"; }

// The length counts the payload without the 4 header bytes: tag 5 with "abc" gives 03 00 05 00 61
// 62 63. It has 16 bits, so a payload may hold at most 65535 bytes.
std::string frame_bytes(uint16_t tag, const std::string& payload) {
    unsigned char h[4];
    core::store_le16(h, static_cast<uint16_t>(payload.size()));
    core::store_le16(h + 2, tag);
    return std::string(reinterpret_cast<char*>(h), 4) + payload;
}

std::vector<Frame> take_frames(std::string& pending) {
    std::vector<Frame> frames;
    size_t off = 0;
    while (off + 4 <= pending.size()) {
        uint16_t len = core::load_le16(pending.data() + off);
        uint16_t tag = core::load_le16(pending.data() + off + 2);
        // off stays on the header of the incomplete frame, so the erase below keeps that frame
        // whole for the next call.
        if (off + 4 + len > pending.size()) break;
        frames.push_back(Frame{tag, pending.substr(off + 4, len)});
        off += 4 + len;
    }
    pending.erase(0, off);
    return frames;
}

std::vector<Frame> parse_frames(const std::string& bytes) {
    std::string rest = bytes;
    std::vector<Frame> frames = take_frames(rest);
    EXPECT_TRUE(rest.empty()) << "stream ends inside a frame (" << rest.size() << " bytes left)";
    return frames;
}

std::string read_available(int fd, bool* hung_up) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && hung_up) *hung_up = true;
        // Reached at end of stream and on errors other than EINTR, such as EAGAIN when nothing is
        // waiting.
        break;
    }
    return out;
}

void write_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // On a non-blocking descriptor a full buffer gives EAGAIN, which fails the test here
        // instead of waiting.
        ASSERT_GT(n, 0) << "write: " << errno;
        off += static_cast<size_t>(n);
    }
}

bool nonblocking_socketpair(int sv[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
        ADD_FAILURE() << "socketpair: " << errno;
        return false;
    }
    return true;
}

core::Connection* connect_socketpair(int* peer, uint8_t conn_class, uint32_t peer_addr, uint16_t peer_port) {
    *peer = -1;
    int sv[2];
    if (!nonblocking_socketpair(sv)) return nullptr;
    // The table closes the agent end itself when it cannot take the connection.
    core::Connection* c = core::proxy_add_connection(sv[0], peer_addr, peer_port);
    if (!c) {
        close(sv[1]);
        ADD_FAILURE() << "no room for a connection";
        return nullptr;
    }
    c->conn_class = conn_class;
    *peer = sv[1];
    return c;
}

}  // namespace unitsupport
