// The boot-loader block in memory: the entry walk, get/set/add by type, the
// CRC, and the device's block as the simulated device ships it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text.h"
#include "firmware/bootblock.h"
#include "firmware/bootblock_device.h"
#include "fw_fixture.h"

namespace fwtest {
namespace {

using namespace firmware;

// The brace list keeps zero bytes, which building from a C string would cut off.
std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

// Writes one entry by hand at offset, as the boot loader lays it out.
size_t put_raw(Block& b, size_t at, uint8_t type, const std::string& key, uint8_t sense, const std::string& enable,
               const std::string& value) {
    // The header is type, key length, sense and enable length. Both lengths count the closing
    // zero, and an enable length of 0 means no enable key. For "bootp_my_ip" enabled by "bootp"
    // the value starts 4 + 12 + 6 = 22 bytes into the entry.
    b[at] = type;
    b[at + 1] = static_cast<uint8_t>(key.size() + 1);
    b[at + 2] = sense;
    b[at + 3] = static_cast<uint8_t>(enable.empty() ? 0 : enable.size() + 1);
    at += 4;
    std::memcpy(&b[at], key.c_str(), key.size() + 1);
    at += key.size() + 1;
    if (!enable.empty()) {
        std::memcpy(&b[at], enable.c_str(), enable.size() + 1);
        at += enable.size() + 1;
    }
    // A value shorter than its slot leaves the remaining bytes as they were, while the returned
    // offset still moves past the full slot.
    std::memcpy(&b[at], value.data(), std::min(value.size(), config_length(type)));
    return at + config_length(type);
}

TEST(BootBlock, CrcIsTheReflectedCrc32WithoutComplements) {
    EXPECT_EQ(cyg_crc32("abc", 3), 0xCA6598D0u);
    EXPECT_EQ(cyg_crc32("", 0), 0u);
    // Accumulating in pieces gives the same as one pass.
    std::string data = random_bytes(10000, 3);
    uint32_t whole = cyg_crc32(data.data(), data.size());
    // With no inversion at the start or end, the result of one piece can be passed straight in as
    // the start value of the next; the split at 4321 is arbitrary.
    EXPECT_EQ(cyg_crc32_accumulate(cyg_crc32(data.data(), 4321), data.data() + 4321, data.size() - 4321), whole);
}

TEST(BootBlock, StoredCrcIsBigEndianOverTheFirst8188Bytes) {
    Block b = make_block({{5, {"kernel_ver", v4(2, 6, 0, 1)}}});
    // The CRC fills the block's last four bytes, 8188 to 8191, and so is left out of its own
    // input.
    uint32_t crc = cyg_crc32(b.data(), 8188);
    EXPECT_EQ(b[8188], crc >> 24);
    EXPECT_EQ(b[8191], crc & 0xFF);
    EXPECT_EQ(stored_crc(b), crc);
}

TEST(BootBlock, ValueSizeByType) {
    // Type 6 occupies 8 bytes although only six are used, and types outside 1 to 7 have no value.
    const std::pair<unsigned, size_t> rows[] = {{0, 0}, {1, 4}, {2, 4}, {3, 128}, {4, 512},
                                                {5, 4}, {6, 8}, {7, 128}, {8, 0}, {255, 0}};
    for (auto [type, size] : rows) EXPECT_EQ(config_length(type), size) << type;
}

TEST(BootBlock, EmptyAreaFailsGetAndSetAndAddWritesAtOffset8) {
    // In a zeroed block the type byte at offset 8 is 0, which ends the walk at once, so there is
    // nothing to get or set.
    Block b{};
    uint8_t out[MAX_VALUE_SIZE];
    EXPECT_EQ(config_get(b, "kernel_ver", out), -1);
    EXPECT_EQ(config_set(b, "kernel_ver", "\1\2\3\4"), -1);
    ASSERT_EQ(config_add(b, "kernel_ver", 5, "\2\6\0\1"), 0);
    EXPECT_EQ(b[8], 5);
    // The entry runs header 8 to 11, key 12 to 22, value 23 to 26, which puts the next type byte,
    // the terminator, at 27.
    EXPECT_EQ(b[9], 11);  // "kernel_ver" and its zero
    EXPECT_EQ(b[10], 0);
    EXPECT_EQ(b[11], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[12]), "kernel_ver");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[23]), 4), v4(2, 6, 0, 1));
    EXPECT_EQ(b[27], 0);  // still terminated
    ASSERT_EQ(config_get(b, "kernel_ver", out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), v4(2, 6, 0, 1));
}

TEST(BootBlock, ValueOfAnEntryWithAnEnableKeyFollowsTheEnableKey) {
    Block b{};
    size_t at = put_raw(b, 8, 1, "bootp", 0, "", v4(0, 0, 0, 1));
    put_raw(b, at, 5, "bootp_my_ip", 1, "bootp", v4(10, 1, 2, 3));
    uint8_t out[MAX_VALUE_SIZE];
    ASSERT_EQ(config_get(b, "bootp_my_ip", out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), v4(10, 1, 2, 3));
    ASSERT_EQ(config_set(b, "bootp_my_ip", v4(9, 9, 9, 9).data()), 0);
    // The first entry takes 4 + 6 + 4 = 14 bytes, so at is 22 and this value lies at 44.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[at + 4 + 12 + 6]), 4), v4(9, 9, 9, 9));
}

TEST(BootBlock, DuplicateKeyGetAndSetActOnTheFirstOnly) {
    Block b{};
    size_t second = put_raw(b, 8, 5, "kernel_ver", 0, "", v4(1, 0, 0, 0));
    put_raw(b, second, 5, "kernel_ver", 0, "", v4(7, 7, 7, 7));
    uint8_t out[MAX_VALUE_SIZE];
    ASSERT_EQ(config_get(b, "kernel_ver", out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), v4(1, 0, 0, 0));
    ASSERT_EQ(config_set(b, "kernel_ver", v4(2, 0, 0, 0).data()), 0);
    // The first value is at 23 and the entry ends at 27, where the second one begins with its own
    // value at 42.
    EXPECT_EQ(b[8 + 4 + 11], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[second + 4 + 11]), 4), v4(7, 7, 7, 7));
}

TEST(BootBlock, KeysCompareExactlyAndCaseSensitively) {
    Block b = make_block({{5, {"kernel_ver", v4(1, 0, 0, 0)}}});
    uint8_t out[MAX_VALUE_SIZE];
    // A shorter and a longer key catch a comparison that stops at either string's length.
    for (const char* key : {"KERNEL_VER", "kernel_ve", "kernel_ver2", ""}) EXPECT_EQ(config_get(b, key, out), -1) << key;
    EXPECT_EQ(config_get(b, nullptr, out), -1);
    EXPECT_EQ(config_get(b, "kernel_ver", nullptr), -1);
    EXPECT_EQ(config_set(b, "kernel_ver", nullptr), -1);
}

TEST(BootBlock, AddingAnExistingKeyFailsAndChangesNothing) {
    Block b = make_block({{5, {"kernel_ver", v4(1, 0, 0, 0)}}});
    Block before = b;
    EXPECT_EQ(config_add(b, "kernel_ver", 5, "\2\6\0\1"), -1);
    EXPECT_EQ(b, before);
}

TEST(BootBlock, AddRefusesBadArguments) {
    Block b{};
    // Type 0 would read as the terminator, and 8 is the first type past those that have a value.
    EXPECT_EQ(config_add(b, "k", 0, "\0\0\0\0"), -1);
    EXPECT_EQ(config_add(b, "k", 8, "\0\0\0\0"), -1);
    EXPECT_EQ(config_add(b, nullptr, 5, "\0\0\0\0"), -1);
    EXPECT_EQ(config_add(b, "k", 5, nullptr), -1);
    EXPECT_EQ(config_add(b, std::string(255, 'k').c_str(), 5, "\0\0\0\0"), -1);  // key length would not fit a byte
    EXPECT_EQ(b, Block{});
}

TEST(BootBlock, Type6IsReadAndWrittenAsSixBytesOfItsEight) {
    Block b{};
    put_raw(b, 8, 6, "esa", 0, "", std::string("\x00\x90\xe8\x01\x02\x03\xAA\xBB", 8));
    uint8_t out[MAX_VALUE_SIZE];
    // The fill pattern makes a write beyond the sixth byte visible.
    std::memset(out, 0x77, sizeof out);
    ASSERT_EQ(config_get(b, "esa", out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("\x00\x90\xe8\x01\x02\x03", 6));
    EXPECT_EQ(out[6], 0x77);
    ASSERT_EQ(config_set(b, "esa", "\x11\x22\x33\x44\x55\x66\x99\x99"), 0);
    // The value follows the area's start at 8, the 4 header bytes and the 4 bytes of "esa" with
    // its zero, so it begins at 16. The bytes AA BB there must survive the set.
    size_t value = 8 + 4 + 4;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[value]), 8), std::string("\x11\x22\x33\x44\x55\x66\xAA\xBB", 8));
}

TEST(BootBlock, TextValuesAreCutToFitWithTheirZero) {
    Block b{};
    size_t next = put_raw(b, 8, 3, "name", 0, "", "old");
    // This neighbour sits directly behind the 128-byte slot, so a text written too long would
    // damage it.
    put_raw(b, next, 5, "after", 0, "", v4(1, 2, 3, 4));
    std::string long_text(300, 'x');
    ASSERT_EQ(config_set(b, "name", long_text.c_str()), 0);
    char out[MAX_VALUE_SIZE];
    ASSERT_EQ(config_get(b, "name", out), 0);
    EXPECT_EQ(std::string(out), std::string(127, 'x'));
    uint8_t after[MAX_VALUE_SIZE];
    ASSERT_EQ(config_get(b, "after", after), 0);  // the next entry is untouched
    EXPECT_EQ(std::string(reinterpret_cast<char*>(after), 4), v4(1, 2, 3, 4));
    // A script (type 4) holds 511 characters.
    ASSERT_EQ(config_add(b, "script", 4, long_text.c_str()), 0);
    ASSERT_EQ(config_get(b, "script", out), 0);
    EXPECT_EQ(std::string(out), long_text);
}

// Fills [at, end) with valueless entries (type 9) of 100 to 200 bytes.
size_t pad_to(Block& b, size_t at, size_t end) {
    while (end - at > 400) at = put_raw(b, at, 9, std::string(195, 'p'), 0, "", "");
    size_t r = end - at;
    // A valueless entry takes 4 bytes, its key and a zero, so a key of r / 2 - 5 fills r / 2 bytes
    // and the next entry takes the rest. With 301 bytes left they are 150 and 151, which lands
    // exactly on end.
    at = put_raw(b, at, 9, std::string(r / 2 - 5, 'p'), 0, "", "");
    return put_raw(b, at, 9, std::string(r - r / 2 - 5, 'q'), 0, "", "");
}

TEST(BootBlock, AddFitsOnlyWhenTheValueEndsBefore8184) {
    // A type-5 entry with key "k" takes 4 + 2 + 4 = 10 bytes.
    for (size_t gap : {size_t(10), size_t(9)}) {
        Block b{};
        // Checks the padding itself, since the test depends on the gap being exact to the byte.
        ASSERT_EQ(pad_to(b, 8, ENTRY_AREA_END - gap), ENTRY_AREA_END - gap);
        Block before = b;
        int rc = config_add(b, "k", 5, "\1\2\3\4");
        if (gap == 10) {
            EXPECT_EQ(rc, 0);
            // With a gap of 10 the entry starts at 8174 and its value fills 8180 to 8183, the last
            // usable bytes. One byte less and the value would reach 8184, so the add is refused
            // and the block stays unchanged.
            EXPECT_EQ(b[8183], 4);
            uint8_t out[MAX_VALUE_SIZE];
            EXPECT_EQ(config_get(b, "k", out), 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(b, before);
        }
    }
}

TEST(BootBlock, WalkEndsAt8184WithoutATerminator) {
    Block b{};
    // Each step reads a key length and an enable length of 9 and moves 4 + 9 + 9 = 22 bytes. No
    // type 0 ever turns up, so only the area's end can stop the walk.
    std::memset(b.data() + 8, 9, 8176);  // type 9 entries of key length 9 ... up to the end
    uint8_t out[MAX_VALUE_SIZE];
    EXPECT_EQ(config_get(b, "kernel_ver", out), -1);
    EXPECT_EQ(config_add(b, "kernel_ver", 5, "\1\2\3\4"), -1);
}

TEST(BootBlock, AnEntryWhoseValueRunsPastTheAreaIsNotRead) {
    Block b{};
    size_t at = 8176;  // type 5 at 8176: key "k" then value 8182..8185
    ASSERT_EQ(pad_to(b, 8, at), at);
    // The sense and enable length stay 0 from the cleared block. Header and key end at 8181, so
    // the last two value bytes would fall outside the area, and neither get nor set may touch
    // them.
    b[at] = 5;
    b[at + 1] = 2;
    b[at + 4] = 'k';
    b[at + 5] = 0;
    Block before = b;
    uint8_t out[MAX_VALUE_SIZE];
    EXPECT_EQ(config_get(b, "k", out), -1);
    EXPECT_EQ(config_set(b, "k", "\1\2\3\4"), -1);
    EXPECT_EQ(b, before);
}

class DeviceBlock : public FirmwareTest {};

TEST_F(DeviceBlock, TheFactoryBlockIsValidAndReportsKernel1Dot0) {
    Block b;
    std::string mtd4 = get_file("/dev/mtd4");
    ASSERT_EQ(mtd4.size(), 65536u);
    // Only the first 8192 bytes of the 64 KiB partition are the block; the rest stays 0xFF.
    std::memcpy(b.data(), mtd4.data(), BLOCK_SIZE);
    EXPECT_EQ(stored_crc(b), block_crc(b));
    EXPECT_EQ(mtd4.substr(8192), std::string(65536 - 8192, '\xFF'));
    // Starting from 99 shows that the call really stores both numbers.
    unsigned major = 99, minor = 99;
    ASSERT_TRUE(bootblock_kernel_version(major, minor));
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);
    uint8_t out[MAX_VALUE_SIZE];
    for (const char* key : {"bios_ver", "rootdisk_ver", "boot_script", "bootp_my_ip"})
        EXPECT_EQ(config_get(b, key, out), 0) << key;
}

TEST_F(DeviceBlock, KernelVersionIsAbsentWithoutBlockOrEntry) {
    // This block is valid but holds no kernel_ver, which must count as absent just like an
    // unreadable one.
    put_file("/dev/mtd4", block_bytes(make_block({{5, {"bios_ver", v4(3, 4, 0, 0)}}})));
    unsigned major = 0, minor = 0;
    EXPECT_FALSE(bootblock_kernel_version(major, minor));
    put_file("/dev/mtd4", block_bytes(make_block({{5, {"kernel_ver", v4(2, 6, 0, 9)}}})));
    ASSERT_TRUE(bootblock_kernel_version(major, minor));
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 6u);
    // A short partition is a failed read; the block in memory stays as it was.
    put_file("/dev/mtd4", std::string(100, '\0'));
    std::fflush(stdout);
    EXPECT_FALSE(bootblock_kernel_version(major, minor));
    // 5 is the type of the first entry from the last successful read, so the failed one has not
    // overwritten the block in memory.
    EXPECT_EQ(firmware::config[8], 5);
    unlink(host("/dev/mtd4").c_str());
    EXPECT_EQ(config_init(), -1);
}

}  // namespace
}  // namespace fwtest
