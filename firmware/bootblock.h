// The boot loader's configuration block: 8192 bytes at the start of
// /dev/mtd4, a list of typed entries between the boot loader's header and
// trailer words, and a CRC over everything before it. Every multi-byte number
// in it is big-endian (the device's own order). These operations work on a
// block held in memory and serve the device's block, the one an image carries
// and the files of the image tool alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace firmware {

constexpr size_t BLOCK_SIZE = 8192;
constexpr size_t ENTRY_AREA_START = 8;   // after the boot loader's length and marker words
constexpr size_t ENTRY_AREA_END = 8184;  // the trailer marker word
constexpr size_t CRC_OFFSET = 8188;
constexpr size_t MAX_VALUE_SIZE = 512;

using Block = std::array<uint8_t, BLOCK_SIZE>;

// Value size of an entry type: 4 for 1, 2 and 5; 128 for 3 and 7; 512 for
// 4; 8 for 6; 0 for every other type.
size_t config_length(unsigned type);

// Walks the entries from offset 8 while the position is below 8184 and the
// type byte is not 0. True with *at on the first entry whose key equals key;
// false with *at where the walk ended (the first type-0 byte, or 8184 or
// beyond). A key text that runs off the block matches nothing.
bool config_walk(const Block& block, const char* key, size_t* at);

// Value of the first entry with key into out (room for the type's value
// size; MAX_VALUE_SIZE always suffices): 4 bytes as they are (types 1, 2,
// 5), a zero-terminated text (3, 4, 7), the first 6 bytes (6). 0, or -1
// when there is no such entry, key or out is missing, or the entry's value
// does not lie inside the entry area.
int config_get(const Block& block, const char* key, void* out);
// Replaces that value from in, by the entry's own type; texts longer than
// the value size are cut to fit with their terminating zero, and the rest of
// the value is zeroed. The entry keeps its type and place. 0 or -1 as above.
int config_set(Block& block, const char* key, const void* in);
// Appends an entry where the walk ends: no enable key, enable sense 0.
// -1 when key or value is missing, the type is not 1 to 7, the key exists
// already or is over 254 characters, or the entry would not end before
// offset 8184; the block is then unchanged.
int config_add(Block& block, const char* key, unsigned type, const void* value);

// The boot loader's CRC: the reflected CRC-32 (polynomial 0xEDB88320) of
// IEEE 802.3, starting from crc, without the initial and final complement.
uint32_t cyg_crc32_accumulate(uint32_t crc, const void* data, size_t length);
inline uint32_t cyg_crc32(const void* data, size_t length) { return cyg_crc32_accumulate(0, data, length); }

// CRC of bytes 0 to 8187, as stored at 8188, and the one stored there.
uint32_t block_crc(const Block& block);
uint32_t stored_crc(const Block& block);
void store_crc(Block& block);

// One entry as the walk sees it, for listing a block.
struct EntryView {
    size_t offset = 0;
    unsigned type = 0;
    unsigned enable_sense = 0;
    const char* key = nullptr;         // null when the text runs off the block
    const char* enable_key = nullptr;  // null without an enable key
    size_t value_offset = 0;
    size_t value_size = 0;
    bool value_inside = false;  // the value ends at or before 8184
};
// The entry at offset (which must be below 8184 with a non-zero type byte)
// and the offset of the next one.
EntryView entry_at(const Block& block, size_t offset, size_t* next);

}  // namespace firmware
