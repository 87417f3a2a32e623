// Fixtures of the account tests: a temporary device root with its own /etc,
// and on top of it a connection over a socketpair whose peer end the test
// reads, with the accounts module's commands registered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/conn.h"
#include "support/wire.h"

namespace accountstest {

// crypt() of password under setting, computed independently of the code under test.
std::string make_hash(const char* password, const char* setting);
// A yescrypt setting from fixed salt bytes; empty when libcrypt lacks yescrypt.
std::string yescrypt_setting();

class DeviceRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Device paths ("/etc/shadow"), taken under the temporary root.
    void write_file(const char* device_path, std::string_view content, mode_t mode = 0644);
    std::string read_file(const char* device_path);
    bool exists(const char* device_path);
    std::string host_path(const char* device_path);

    std::string root_;
};

using unitsupport::Frame;

class CommandFixture : public DeviceRoot {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dispatches one request as the frame reader would; the payload buffer
    // stays in last_payload_ for inspection.
    void request(uint16_t tag, std::string_view payload);
    // Frames the peer has received since the last call; sets peer_closed_
    // when the agent end was closed.
    std::vector<Frame> replies();

    core::Connection* c_ = nullptr;
    int peer_ = -1;
    bool peer_closed_ = false;
    std::vector<char> last_payload_;
};

}  // namespace accountstest
