/*
 * Runs firmware command handlers inside the test process against a temporary directory that stands
 * for the device, and builds the images and boot blocks fed to them. A test writes device files
 * with put_file, then start() passes a payload through call(), which captures the console and
 * afterwards reads the frames from the far end of the socketpair. The same directory holds the
 * partitions and the command log, so flash() and get_file see what the handler wrote. SetUp must
 * have filled root_ and conn_ before any of this works.
 */
#include "fw_fixture.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "firmware/upfirm.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "support/state.h"

namespace fwtest {

// The bytes 01 02 03 04 05 give 0x04030201 + 0x05 = 0x04030206, and sums wrap at 32 bits. The cast
// to uint8_t comes first because a signed char of 0x80 or more would spread its sign into the
// upper bits.
uint32_t word_sum(const std::string& data) {
    uint32_t s = 0;
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4 && i + k < data.size(); ++k) w |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + k])) << (8 * k);
        s += w;
    }
    return s;
}

namespace {
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    core::store_le32(s.data(), v);
    return s;
}
}  // namespace

// Each entry header is 4 + 128 + 4 * 4 = 148 bytes plus the reserved ones. The image checksum adds
// header bytes singly but data as words, and leaves out the image header and product list. An
// overridden entry field is summed as written, so a wrong entry checksum does not also spoil the
// image checksum.
std::string build_image(const TestImage& image) {
    std::string body;
    uint32_t image_sum = 0;
    for (const TestEntry& e : image.entries) {
        std::string head = le32(e.header_length.value_or(148 + static_cast<uint32_t>(e.reserved.size())));
        std::string name = e.name;
        name.resize(128, '\0');
        head += name + le32(e.mtd) + le32(e.checksum.value_or(word_sum(e.data))) +
                le32(e.data_length.value_or(static_cast<uint32_t>(e.data.size()))) + le32(0) + e.reserved;
        for (unsigned char b : head) image_sum += b;
        image_sum += word_sum(e.data);
        body += head + e.data;
    }
    uint32_t hl = image.header_length.value_or(16 + 4 * static_cast<uint32_t>(image.products.size()));
    std::string out = le32(hl) + le32(image.file_count.value_or(static_cast<uint32_t>(image.entries.size()))) +
                      le32(image.image_checksum.value_or(image_sum)) +
                      le32(image.body_length.value_or(static_cast<uint32_t>(body.size())));
    for (uint32_t p : image.products) out += le32(p);
    return out + body + image.trailing;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

firmware::Block make_block(const std::vector<std::pair<unsigned, std::pair<std::string, std::string>>>& entries) {
    firmware::Block b{};
    core::store_be32(b.data(), 8192);
    core::store_be32(b.data() + 4, 0x0BADFACE);
    core::store_be32(b.data() + 8184, 0xDEADDEAD);
    for (const auto& [type, kv] : entries) {
        // config_add gets a pointer without a length, so the short text is padded to 512 bytes for
        // it to read.
        std::string value = kv.second;
        value.resize(512, '\0');
        EXPECT_EQ(firmware::config_add(b, kv.first.c_str(), type, value.data()), 0) << kv.first;
    }
    firmware::store_crc(b);
    return b;
}

std::string block_bytes(const firmware::Block& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void FirmwareTest::SetUp() {
    // Saved before anything can change the signals; index 0 of saved_ stays unused.
    for (int s = 1; s <= 32; ++s) sigaction(s, nullptr, &saved_[s]);
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
    root_ = unitsupport::enter_temp_root("fwtest");
    ASSERT_FALSE(root_.empty());
    for (const char* d : {"/dev", "/sim", "/mnt", "/mnt/ramdisk"}) mkdir(host(d).c_str(), 0755);
    put_file("/sim/commands.log", "");
    ASSERT_EQ(platform::seed_flash(), 0);
    firmware::qrupfirm_init();
    conn_ = unitsupport::connect_socketpair(&peer_, core::CONN_LOGGED_IN);
    ASSERT_NE(conn_, nullptr);
}

void FirmwareTest::TearDown() {
    if (peer_ >= 0) close(peer_);
    unitsupport::stop_core();
    unitsupport::leave_temp_root(root_);
    for (int s = 1; s <= 32; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &saved_[s], nullptr);
}

std::vector<Frame> FirmwareTest::call(void (*handler)(core::Connection*, uint16_t, uint16_t, char*), uint16_t tag,
                                      const std::string& payload) {
    std::vector<char> buf(payload.begin(), payload.end());
    buf.push_back('\0');
    // Flushing before the switch keeps earlier output out of the capture, and flushing again
    // before switching back keeps the handler's output in it.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    std::string cap = root_ + "/console.txt";
    int fd = open(cap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    handler(conn_, tag, static_cast<uint16_t>(payload.size()), buf.data());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    console_ = get_file("/console.txt");
    hung_up_ = false;
    std::string bytes = unitsupport::read_available(peer_, &hung_up_);
    return unitsupport::parse_frames(bytes);
}

std::vector<Frame> FirmwareTest::start(const std::string& payload) { return call(firmware::upfirm_start, 52, payload); }

void FirmwareTest::put_file(const std::string& device_path, const std::string& bytes) const {
    std::ofstream out(host(device_path), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << device_path;
}

std::string FirmwareTest::get_file(const std::string& device_path) const {
    std::ifstream in(host(device_path), std::ios::binary);
    if (!in) return "<absent>";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void FirmwareTest::reseed_flash() {
    // Covers partitions that a test deleted or shortened; unlink failing on an absent one does not
    // matter.
    for (int i = 0; i < 10; ++i) unlink(host("/dev/mtd" + std::to_string(i)).c_str());
    ASSERT_EQ(platform::seed_flash(), 0);
    put_file("/sim/commands.log", "");
}

std::vector<std::string> FirmwareTest::flash() const {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) out.push_back(get_file("/dev/mtd" + std::to_string(i)));
    return out;
}

std::vector<std::string> texts(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(std::to_string(f.tag) + " " + f.payload);
    return out;
}

}  // namespace fwtest
