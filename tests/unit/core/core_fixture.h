// Shared fixture of the core unit tests. The server core keeps its state in
// process-wide variables (global, Users, the command table, timers, settings);
// every test starts from a clean core and leaves nothing behind for the next.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/conn.h"
#include "support/wire.h"

namespace coretest {

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A connection over a socketpair: the agent end (non-blocking) belongs to
    // the record, the other end is the peer the test reads and writes.
    core::Connection* connect_pair(int* peer, uint8_t conn_class = core::CONN_LOGGED_IN);
    // Closes a peer end before the test ends (the peer hangs up).
    void close_peer(int peer);

private:
    std::vector<int> peers_;
};

using unitsupport::Frame;
using unitsupport::frame_bytes;
using unitsupport::parse_frames;
using unitsupport::read_available;
using unitsupport::write_all;

// Bytes written in hexadecimal, blanks ignored: hex("0E 00 D3 00").
std::string hex(const char* digits);

// What a command handler saw during its call.
struct Call {
    core::Connection* conn;
    uint16_t tag;
    uint16_t length;
    std::string text;        // the payload read as a NUL-terminated text
    std::string bytes;       // the payload's length bytes
    std::string sender;      // sender_or_target during the call ("" when none)
};
extern std::vector<Call> Calls;
void record_call(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace coretest
