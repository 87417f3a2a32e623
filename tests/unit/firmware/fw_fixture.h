// In-process fixture of the firmware commands: a temporary simulated device
// with its factory flash, the firmware module registered, a logged-in
// connection over a socketpair whose far end the test reads, the console
// (standard output) captured, and every signal action restored afterwards
// (an upgrade ignores signals and then sets them to their defaults).
// Also a builder of firmware images that computes the checksums itself.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/conn.h"
#include "firmware/bootblock.h"
#include "support/wire.h"

namespace fwtest {

using unitsupport::Frame;

struct TestEntry {
    std::string name;
    uint32_t mtd = 0;
    std::string data;
    std::string reserved;  // header bytes after the fixed 148 (header_length grows with them)
    std::optional<uint32_t> header_length, checksum, data_length;
};

struct TestImage {
    std::vector<uint32_t> products;
    std::vector<TestEntry> entries;
    std::optional<uint32_t> header_length, file_count, image_checksum, body_length;
    std::string trailing;  // bytes after the last entry, counted in nothing
};

// Sum of little-endian words; a trailing partial word has zero high bytes.
uint32_t word_sum(const std::string& data);
std::string build_image(const TestImage& image);
std::string random_bytes(size_t n, uint32_t seed);
// A block with the boot loader's words and the given entries (type, key, value text).
firmware::Block make_block(const std::vector<std::pair<unsigned, std::pair<std::string, std::string>>>& entries);
std::string block_bytes(const firmware::Block& b);

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the tag-52 handler with this payload; the frames it sent, the
    // console text in console_, whether the connection was closed in hung_up_.
    std::vector<Frame> start(const std::string& payload);
    // Any handler on the connection, with the console captured.
    std::vector<Frame> call(void (*handler)(core::Connection*, uint16_t, uint16_t, char*), uint16_t tag,
                            const std::string& payload);

public:
    std::string host(const std::string& device_path) const { return root_ + device_path; }
    void put_file(const std::string& device_path, const std::string& bytes) const;
    std::string get_file(const std::string& device_path) const;

protected:
    // The five partitions' bytes, to show that nothing was written.
    std::vector<std::string> flash() const;
    std::string command_log() const { return get_file("/sim/commands.log"); }
    // The factory partitions again, and an empty command log.
    void reseed_flash();

    std::string root_;
    core::Connection* conn_ = nullptr;
    int peer_ = -1;
    std::string console_;
    bool hung_up_ = false;

private:
    struct sigaction saved_[33];
};

// 53 and 54 frames as "53 TEXT" / "54 TEXT".
std::vector<std::string> texts(const std::vector<Frame>& frames);

}  // namespace fwtest
