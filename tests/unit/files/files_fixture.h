// In-process fixture for the file modules: one agent's command table with
// qrftp and fmngr registered, a temporary device root, a clock the test
// moves, and connections over socketpairs. A connection may face a peer the
// test plays byte by byte, or another connection of the same process, so two
// agents' ends of a transfer run side by side (sessions are told apart by
// number and connection).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/conn.h"
#include "support/wire.h"

namespace filestest {

using unitsupport::Frame;

// The far end of a socketpair, read and written by the test.
struct Peer {
    int fd = -1;
    std::string pending;  // bytes of a frame not complete yet

    void send(uint16_t tag, const std::string& payload) const;
    // Every complete frame that has arrived so far.
    std::vector<Frame> take();
};

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A connection of the agent with a registered name and the given class;
    // the test plays its far end.
    core::Connection* connect(Peer* peer, const char* name, uint8_t conn_class);
    // Two connections of this process joined to each other: a is the
    // requesting agent's connection to the responder, b the responder's back.
    void link(core::Connection** a, const char* a_name, uint8_t a_class, core::Connection** b, const char* b_name,
              uint8_t b_class);
    // Closes a peer's end (it hangs up).
    void hang_up(Peer* peer);

    // Runs loop passes until nothing is left to read: frames are read and
    // dispatched, output queues flushed, due timers run, closed connections reaped.
    void drive(int max_rounds = 100000);
    void advance(int seconds);

    // Device files, by device path.
    std::string host(const std::string& device_path) const;
    void put_file(const std::string& device_path, const std::string& bytes) const;
    std::string get_file(const std::string& device_path) const;
    bool exists(const std::string& device_path) const;
    // Names in a device directory (hidden ones included).
    std::vector<std::string> dir_names(const std::string& device_path) const;

    std::string root_;

public:
    static time_t Now;  // the clock the agent sees

private:
    std::vector<int> fds_;
};

std::string random_bytes(size_t n, unsigned seed);
// Byte-for-byte equality that reports sizes and the first difference, not the bytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);
// The data of 339 frames for one session, in order; other frames are returned in others.
std::string chunk_data(const std::vector<Frame>& frames, std::vector<Frame>* others = nullptr);
std::vector<std::string> tags_and_texts(const std::vector<Frame>& frames);
// The payload of every frame with this tag.
std::vector<std::string> payloads(const std::vector<Frame>& frames, uint16_t tag);

}  // namespace filestest
