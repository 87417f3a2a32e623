// Text and byte helpers shared by every module: the argument parsers of
// command payloads, explicit byte order, random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// Splits text in place (writes NULs) into at most max arguments: blanks
// separate, double quotes group, no escapes. Returns the count or -1.
int split_line(char** items, int max, char* text);

// Takes the next argument from *cursor in place and advances it; the cursor
// becomes null after the last argument. Returns null when none is left.
char* next_arg(char** cursor);

// Backslashes become slashes and one trailing slash is dropped, in place.
// Returns the length the path had before.
int normalize_dir(char* path);

// Writes the 2*count upper-case hex digits of the first count bytes over the
// same buffer (no terminator); the buffer must hold 2*count bytes.
void expand_hex(unsigned char* bytes, int count);

// Copies at most size-1 characters of src into dst and terminates it: for
// fixed-size fields whose over-long texts are cut, never overflowed.
void copy_text(char* dst, size_t size, const char* src);

// Seeds rand() (transfer session numbers); random bytes come from the OS CSPRNG.
void init_random();
void get_random_bytes(void* buffer, size_t count);

// Reallocates *ref to size bytes; on failure *ref stays valid and unchanged.
int safe_realloc(void** ref, size_t size);

inline bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline uint16_t load_le16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void store_le16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t load_le32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline void store_le32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t load_be32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
inline void store_be32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The frame header's 16-bit fields, low byte first on every processor.
inline void set_val(void* dst, uint16_t v) { store_le16(dst, v); }

}  // namespace core
