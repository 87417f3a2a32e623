// Fixtures of the device-configuration tests: a fresh device root under /tmp
// for every test, and for the command handlers a clean server core with
// logged-in connections over socketpairs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/conn.h"
#include "support/wire.h"

namespace devtest {

// A golden or sample file of this folder's data/.
std::string data_file(const std::string& name);

std::string read_file(const std::string& path);  // "" when missing; reads mode-0111 files too
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
unsigned file_mode(const std::string& path);  // permission bits, or ~0u when missing
std::vector<std::string> lines_of(const std::string& text);

// What a block of code wrote to standard output and standard error.
struct Captured {
    std::string out;
    std::string err;
};
template <typename F>
Captured capture_output(F&& body);
Captured capture_begin();
void capture_end(Captured& c);

// Every test runs on its own device root; the root is set for the test's
// whole run and removed afterwards.
class DeviceRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A device path under the test's root.
    std::string dev(const std::string& device_path) const;
    std::string root_;
};

// The simulated device's network files.
void write_interfaces(const std::string& root, const std::string& lines);
void write_routes(const std::string& root, const std::vector<std::string>& rows);
// One row of the routing table as the host's kernel prints it.
std::string route_row(const char* iface, const char* dest, const char* gateway, unsigned flags, const char* mask);

using unitsupport::Frame;

// The server core, the store and the network module, as the agent has them
// after start-up, on a simulated device with two interfaces.
class NetworkTest : public DeviceRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
    core::Connection* connect(uint8_t conn_class = core::CONN_LOGGED_IN);
    // Dispatches one request as the frame reader would and returns the
    // frames the peer received.
    std::vector<Frame> request(core::Connection* c, uint16_t tag, const std::string& payload);
    std::vector<Frame> replies(core::Connection* c);
    bool peer_closed(core::Connection* c);
    int peer_of(core::Connection* c) const;

private:
    std::vector<std::pair<core::Connection*, int>> peers_;
};

template <typename F>
Captured capture_output(F&& body) {
    Captured c = capture_begin();
    body();
    capture_end(c);
    return c;
}

}  // namespace devtest
