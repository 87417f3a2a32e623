// Runs the connection-role, registry and local-party handlers in one process:
// connections over socketpairs, frames fed through the real reader and
// dispatcher, replies read from the far end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conn.h"
#include "support/wire.h"

namespace prototest {

using unitsupport::Frame;

struct Peer {
    core::Connection* c = nullptr;
    int fd = -1;
    std::string pending;
    // Frames the agent has written to this peer so far.
    std::vector<Frame> take();
    // One frame from the peer, read and dispatched by the agent.
    void send(uint16_t tag, const std::string& payload);
    bool closed();
};

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A connection of the given class from the given dotted address.
    Peer& connect(uint8_t conn_class, const char* addr);
    // As the channel leaves a remote connection: the name layer stacked.
    Peer& connect_named(uint8_t conn_class, const char* addr);
    std::vector<Peer> peers_;
    std::string root_;
};

// Name-layer payload: name, one blank, an inner frame.
std::string named(const std::string& name, uint16_t tag, const std::string& payload);
// Splits a name-layer payload; fails the test when it is not one.
bool unname(const std::string& payload, std::string* name, Frame* inner);

}  // namespace prototest
