// Hex constants of the test vectors, and a readable comparison of byte strings.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace channel_test {

using Bytes = std::vector<unsigned char>;

// Decodes two digits per output byte. The bound i + 1 < size drops an unpaired last digit and
// gives empty output for an empty string. Nothing checks the digits, so callers must pass hex
// characters.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    // Setting bit 0x20 folds upper case onto lower case: 'F' becomes 'f', then 0x66 - 0x61 + 10 =
    // 15.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes bytes_of(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame: length and tag little-endian, then the payload.
inline Bytes frame(unsigned tag, const Bytes& payload) {
    // The length field counts the payload without this 4-byte header and holds 16 bits, so a
    // payload must stay below 65536 bytes. Tag 7 with "hello world!" starts 0c 00 07 00.
    Bytes f(4 + payload.size());
    f[0] = static_cast<unsigned char>(payload.size());
    f[1] = static_cast<unsigned char>(payload.size() >> 8);
    f[2] = static_cast<unsigned char>(tag);
    f[3] = static_cast<unsigned char>(tag >> 8);
    // An empty vector may return a null data(), which memcpy must not be given.
    if (!payload.empty()) std::memcpy(f.data() + 4, payload.data(), payload.size());
    return f;
}

inline Bytes text_frame(unsigned tag, const char* text) { return frame(tag, bytes_of(text, std::strlen(text))); }

}  // namespace channel_test
