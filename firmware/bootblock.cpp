/*
 * Looks up, changes and appends typed entries in an 8192-byte block held in memory, and computes
 * the CRC kept in its last four bytes. entry_at decodes one entry and config_walk hops from entry
 * to entry with it; config_get and config_set reach a value through find_value, while config_add
 * uses the walk both to refuse a duplicate key and to find the place to append. Setting or adding
 * leaves the stored CRC as it was, so store_crc has to come after the last edit.
 */
#include "firmware/bootblock.h"

#include <cstring>
#include <zlib.h>

#include "core/text.h"

namespace firmware {

namespace {

// A zero-terminated text at offset that ends inside the block, or null.
const char* text_at(const Block& block, size_t offset) {
    if (offset >= BLOCK_SIZE) return nullptr;
    const char* p = reinterpret_cast<const char*>(block.data() + offset);
    return std::memchr(p, 0, BLOCK_SIZE - offset) ? p : nullptr;
}

// The value of the first entry with key, inside the entry area.
bool find_value(const Block& block, const char* key, size_t* value_offset, unsigned* type) {
    size_t at = 0;
    if (!key || !config_walk(block, key, &at)) return false;
    size_t next = 0;
    EntryView e = entry_at(block, at, &next);
    // The walk matches on the key alone, so the entry found may still have a value that runs past
    // 8184; refusing it here keeps both reading and writing inside the entry area.
    if (!e.value_inside) return false;
    *value_offset = e.value_offset;
    *type = e.type;
    return true;
}

void write_value(uint8_t* value, unsigned type, const void* in) {
    size_t size = config_length(type);
    switch (type) {
        case 1:
        case 2:
        case 5:
            std::memcpy(value, in, 4);
            break;
        case 6:
            // The value takes 8 bytes in the block but only 6 are copied; the last two keep what
            // they held.
            std::memcpy(value, in, 6);
            break;
        case 3:
        case 4:
        case 7: {
            const char* text = static_cast<const char*>(in);
            // One byte is kept back for the zero: for type 3, a text of 200 characters is cut to
            // 127.
            size_t n = strnlen(text, size - 1);
            std::memcpy(value, text, n);
            std::memset(value + n, 0, size - n);
            break;
        }
        default:
            break;
    }
}

}  // namespace

size_t config_length(unsigned type) {
    switch (type) {
        case 1:
        case 2:
        case 5:
            return 4;
        case 3:
        case 7:
            return 128;
        case 4:
            return 512;
        case 6:
            return 8;
        default:
            return 0;
    }
}

// An entry is four single bytes (type, key length, enable sense, enable key length), then key,
// enable key and value. With an 11-byte key, no enable key and type 4 at offset 8, the value
// starts at 23 and the next entry at 535.
EntryView entry_at(const Block& block, size_t offset, size_t* next) {
    EntryView e;
    e.offset = offset;
    e.type = block[offset];
    unsigned key_len = block[offset + 1];
    e.enable_sense = block[offset + 2];
    unsigned enable_len = block[offset + 3];
    e.key = text_at(block, offset + 4);
    if (enable_len) e.enable_key = text_at(block, offset + 4 + key_len);
    e.value_offset = offset + 4 + key_len + enable_len;
    e.value_size = config_length(e.type);
    e.value_inside = e.value_offset + e.value_size <= ENTRY_AREA_END;
    *next = e.value_offset + e.value_size;
    return e;
}

bool config_walk(const Block& block, const char* key, size_t* at) {
    size_t pos = ENTRY_AREA_START;
    // The highest position entered is 8183, so the four leading bytes are still within the block.
    // Each step moves on by at least 4, even for a type of size 0, so the loop ends.
    while (pos < ENTRY_AREA_END && block[pos] != 0) {
        size_t next = 0;
        EntryView e = entry_at(block, pos, &next);
        if (e.key && key && std::strcmp(e.key, key) == 0) {
            *at = pos;
            return true;
        }
        pos = next;
    }
    *at = pos;
    return false;
}

int config_get(const Block& block, const char* key, void* out) {
    size_t value = 0;
    unsigned type = 0;
    if (!out || !find_value(block, key, &value, &type)) return -1;
    const uint8_t* v = block.data() + value;
    switch (type) {
        case 1:
        case 2:
        case 5:
            std::memcpy(out, v, 4);
            break;
        case 6:
            std::memcpy(out, v, 6);
            break;
        case 3:
        case 4:
        case 7: {
            size_t size = config_length(type);
            size_t n = strnlen(reinterpret_cast<const char*>(v), size - 1);
            std::memcpy(out, v, n);
            static_cast<char*>(out)[n] = '\0';
            break;
        }
        default:
            break;
    }
    return 0;
}

int config_set(Block& block, const char* key, const void* in) {
    size_t value = 0;
    unsigned type = 0;
    if (!in || !find_value(block, key, &value, &type)) return -1;
    write_value(block.data() + value, type, in);
    return 0;
}

int config_add(Block& block, const char* key, unsigned type, const void* value) {
    if (!key || !value || type < 1 || type > 7) return -1;
    size_t key_len = std::strlen(key) + 1;
    // The length counts the terminating zero and has to fit the single byte e[1].
    if (key_len > 255) return -1;
    size_t at = 0;
    if (config_walk(block, key, &at)) return -1;
    // The walk may have ended beyond the area if the last value overruns it. A type 4 entry with
    // an 11-byte key needs 527 bytes, so it fits up to offset 7657.
    if (at >= ENTRY_AREA_END || at + 4 + key_len + config_length(type) > ENTRY_AREA_END) return -1;
    uint8_t* e = block.data() + at;
    e[0] = static_cast<uint8_t>(type);
    e[1] = static_cast<uint8_t>(key_len);
    e[2] = 0;
    e[3] = 0;
    std::memcpy(e + 4, key, key_len);
    write_value(e + 4 + key_len, type, value);
    return 0;
}

uint32_t cyg_crc32_accumulate(uint32_t crc, const void* data, size_t length) {
    // zlib complements on the way in and out; undo both.
    uLong z = ~crc & 0xFFFFFFFFul;
    const auto* p = static_cast<const Bytef*>(data);
    while (length > 0) {
        // zlib takes the length as a uInt, so longer data goes in pieces of 1 GiB, each continuing
        // from z.
        uInt n = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        z = crc32(z, p, n);
        p += n;
        length -= n;
    }
    return ~static_cast<uint32_t>(z);
}

uint32_t block_crc(const Block& block) { return cyg_crc32(block.data(), CRC_OFFSET); }
uint32_t stored_crc(const Block& block) { return core::load_be32(block.data() + CRC_OFFSET); }
void store_crc(Block& block) { core::store_be32(block.data() + CRC_OFFSET, block_crc(block)); }

}  // namespace firmware
