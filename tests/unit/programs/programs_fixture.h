// Fixture of the programs tests: a temporary device root with /etc and the
// simulation's folder, a logged-in connection over a socketpair whose peer
// end the test reads, and the module's commands registered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/conn.h"
#include "support/wire.h"

namespace programstest {

using unitsupport::Frame;

class ProgramsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void request(uint16_t tag, std::string_view payload);
    std::vector<Frame> replies();

    // Device paths under the temporary root. read_file reads a 0111 file too.
    std::string host_path(const char* device_path);
    void write_file(const char* device_path, std::string_view content, mode_t mode = 0644);
    std::string read_file(const char* device_path);
    bool exists(const char* device_path);
    mode_t mode_of(const char* device_path);
    std::string command_log();

    std::string root_;
    core::Connection* c_ = nullptr;
    int peer_ = -1;
    std::vector<char> last_payload_;
};

}  // namespace programstest
