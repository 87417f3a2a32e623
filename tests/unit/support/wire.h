// Frames as they travel between the agent and a peer the test plays: 16-bit
// length and tag, low byte first, then the payload. Connections over a
// socketpair give the test the far end to read and write.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/conn.h"

namespace unitsupport {

struct Frame {
    uint16_t tag;
    std::string payload;
    bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Frame& f);

std::string frame_bytes(uint16_t tag, const std::string& payload);
// Takes the complete frames off the front of pending; a partial one stays.
std::vector<Frame> take_frames(std::string& pending);
// Splits a whole byte stream into frames; a trailing partial frame fails the test.
std::vector<Frame> parse_frames(const std::string& bytes);

// Everything a non-blocking descriptor has to read right now; *hung_up is
// set when the other end has closed (left alone otherwise).
std::string read_available(int fd, bool* hung_up = nullptr);
void write_all(int fd, const std::string& bytes);

// A socketpair with both ends non-blocking; false (and a failed test) without one.
bool nonblocking_socketpair(int sv[2]);

// A connection in the agent's table over a socketpair: the agent end belongs
// to the connection, the other end is returned in *peer and is the caller's
// to close. Null (and a failed test, *peer == -1) when it cannot be made.
core::Connection* connect_socketpair(int* peer, uint8_t conn_class, uint32_t peer_addr = 0x0100007f,
                                     uint16_t peer_port = 4000);

}  // namespace unitsupport
