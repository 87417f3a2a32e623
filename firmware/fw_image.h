// The firmware image and its checks, before anything is written: product,
// lengths, each entry's checksum and the image's. Every number of an image is
// a little-endian 32-bit word. The agent and the image tool run these same
// checks and send or print the same texts.
//
//   image header   header_length, file_count, image_checksum, body_length,
//                  then (header_length - 16) / 4 product ids
//   each entry     header_length (>= 148), name[128], mtd_number, checksum,
//                  data_length, reserved, further reserved bytes up to
//                  header_length, then data_length bytes of data
//
// An entry's checksum is the 32-bit wrapping sum of its data as little-endian
// words; a trailing partial word counts as one word whose missing high-order
// bytes are zero. The image checksum adds every byte of every entry header
// and every data word of every entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace firmware {

constexpr uint32_t IMAGE_HEADER_SIZE = 16;
constexpr uint32_t ENTRY_HEADER_SIZE = 148;
constexpr uint32_t ENTRY_NAME_SIZE = 128;
// Every image read and partition write goes through a static buffer of this
// size. 64 KiB rather than a page: a 16 MiB image is then checked at least as
// fast as it can be read (4 KiB reads cost a system call per page).
constexpr size_t WORK_SIZE = 64 * 1024;
constexpr const char* CONFIG_ENTRY_NAME = "configuration";
constexpr const char* UTILITY_VERSION = "QM-90X";

struct ImageHeader {
    uint32_t header_length = 0;
    uint32_t file_count = 0;
    uint32_t image_checksum = 0;
    uint32_t body_length = 0;
};

struct EntryRecord {
    uint32_t header_length = 0;
    std::string name;  // up to the first zero byte of the 128
    uint32_t mtd_number = 0;
    uint32_t checksum = 0;
    uint32_t data_length = 0;
    uint64_t offset = 0;       // of the entry header in the image
    uint64_t data_offset = 0;  // offset + header_length
};

// Where the texts of a check go: to the manager (the agent's tag 53) or to
// the console only.
struct CheckOutput {
    std::function<void(const std::string&)> manager;
    std::function<void(const std::string&)> console;
};

struct ImageCheck {
    ImageHeader header;
    std::vector<EntryRecord> entries;  // in image order
    int config_index = -1;             // the "configuration" entry, or -1
};

// Phase 1 of an upgrade up to the image's last check: the version line, open
// (host_path; the texts name shown_path), header, product, lengths, entries,
// checksums. True when the image is sound; the entries are then in result.
// Writes nothing anywhere. With keep_fd, a sound image stays open and its
// descriptor is handed over there, so that the bytes written later are the
// bytes checked.
bool check_image_file(const std::string& host_path, const std::string& shown_path, uint32_t myapid,
                      const CheckOutput& out, ImageCheck& result, int* keep_fd = nullptr);
// The same on a descriptor already opened (or -1 when the open failed); it
// is closed unless handed over through keep_fd.
bool check_image_fd(int fd, const std::string& shown_path, uint32_t myapid, const CheckOutput& out,
                    ImageCheck& result, int* keep_fd = nullptr);

// What a device says about its partition /dev/mtdN before an upgrade: it
// opens for writing and answers MEMGETINFO, or not.
struct PartitionState {
    enum class Kind { present, missing, no_info } kind = Kind::missing;
    uint32_t size = 0;  // bytes, when present
};
using PartitionProbe = std::function<PartitionState(uint32_t mtd_number)>;
// The boot loader's partition: an image never rewrites it (a failed write
// there leaves a device that cannot start).
constexpr uint32_t BOOT_LOADER_MTD = 0;

// The last check before anything is erased: every entry but the block goes
// to a partition the device has, not the boot loader's, and fits in it. Each
// entry that does not is named to out.manager; true when all do.
bool check_targets(const ImageCheck& image, const PartitionProbe& probe, const CheckOutput& out);

// Pieces of the check, for listing an image.

// Reads up to n bytes at offset, across short reads; the count read.
size_t read_at(int fd, void* buffer, size_t n, uint64_t offset);
// The 148 fixed bytes of an entry header.
void parse_entry_header(const uint8_t* fixed, uint64_t offset, EntryRecord& out);
// Adds the bytes of length bytes at offset to *sum, as unsigned 8-bit
// values; false when the file ends first (or memory to read it is short).
bool sum_bytes(int fd, uint64_t offset, uint64_t length, uint32_t* sum);
// Adds the data as little-endian words to *entry_sum and *image_sum; a read
// that returns nothing (or short memory) ends the sum early. The bytes summed.
uint64_t sum_words(int fd, uint64_t offset, uint64_t length, uint32_t* entry_sum, uint32_t* image_sum);
// The words of one buffer, as sum_words adds them.
uint32_t word_sum(const uint8_t* data, size_t n);

}  // namespace firmware
