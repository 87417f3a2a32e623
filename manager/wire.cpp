#include "manager/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/text.h"

namespace manager {

void put_header(unsigned char* out, uint16_t length, uint16_t tag) {
    core::store_le16(out, length);
    core::store_le16(out + 2, tag);
}

Result<std::string> encode_frame(uint16_t tag, std::string_view payload) {
    // Checked before the cast to 16 bits below: a payload of 65536 bytes would otherwise be
    // announced as 0.
    if (payload.size() > kMaxPayload)
        return fail(Errc::too_long, "payload of " + std::to_string(payload.size()) +
                                        " bytes does not fit a frame (at most 65535)");
    std::string out(kHeaderSize + payload.size(), '\0');
    put_header(reinterpret_cast<unsigned char*>(out.data()), static_cast<uint16_t>(payload.size()), tag);
    out.replace(kHeaderSize, payload.size(), payload);
    return out;
}

void FrameReader::feed(const void* data, size_t n) {
    if (failed_ || n == 0) return;
    std::memcpy(space(n), data, n);
    commit(n);
}

char* FrameReader::space(size_t want) {
    // Drop what was handed out before growing, so the buffer holds at most
    // one partial frame plus the new bytes.
    if (pos_ > 0) {
        if (end_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (buf_.size() - end_ < want) buf_.resize(std::max(end_ + want, 2 * buf_.size()));
    return buf_.data() + end_;
}

void FrameReader::commit(size_t n) {
    if (failed_) return;
    end_ += std::min(n, buf_.size() - end_);
}

std::optional<FrameReader::View> FrameReader::next_view() {
    if (failed_ || end_ - pos_ < kHeaderSize) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    size_t length = core::load_le16(h);
    if (length > max_payload_) {
        failed_ = true;
        bad_length_ = length;
        return std::nullopt;
    }
    if (end_ - pos_ < kHeaderSize + length) return std::nullopt;
    View v{core::load_le16(h + 2), buf_.data() + pos_ + kHeaderSize, length};
    pos_ += kHeaderSize + length;
    return v;
}

std::optional<Frame> FrameReader::next() {
    std::optional<View> v = next_view();
    if (!v) return std::nullopt;
    return Frame{v->tag, std::string(v->payload, v->size)};
}

Result<std::string> name_wrap(std::string_view name, const Frame& inner) {
    // name_unwrap cuts at the first blank, so a blank inside the name would move the start of the
    // inner frame.
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return fail(Errc::invalid_argument, "name \"" + std::string(name) + "\" is empty or holds white space");
    // Name, blank, inner header and inner payload: "abc" with 10 payload bytes makes 3 + 1 + 4 +
    // 10 = 18.
    size_t total = name.size() + 1 + kHeaderSize + inner.payload.size();
    if (inner.payload.size() > kMaxPayload || total > kMaxPayload)
        return fail(Errc::too_long, "named message of " + std::to_string(total) + " bytes does not fit a frame");
    std::string out;
    out.reserve(total);
    out.append(name);
    out.push_back(' ');
    unsigned char h[kHeaderSize];
    put_header(h, static_cast<uint16_t>(inner.payload.size()), inner.tag);
    out.append(reinterpret_cast<const char*>(h), kHeaderSize);
    out.append(inner.payload);
    return out;
}

Result<Frame> leading_frame(std::string_view bytes) {
    if (bytes.size() < kHeaderSize)
        return fail(Errc::protocol, "inner frame shorter than its header (" + std::to_string(bytes.size()) + " bytes)");
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t length = core::load_le16(h);
    if (kHeaderSize + length > bytes.size())
        return fail(Errc::protocol, "inner frame announces " + std::to_string(length) + " bytes, " +
                                        std::to_string(bytes.size() - kHeaderSize) + " present");
    return Frame{core::load_le16(h + 2), std::string(bytes.substr(kHeaderSize, length))};
}

Result<Message> name_unwrap(std::string_view payload) {
    if (payload.empty()) return fail(Errc::protocol, "empty named message");
    // Only the first blank counts; a later 0x20 may well be a byte of the binary header or the
    // payload.
    size_t blank = payload.find(' ');
    if (blank == std::string_view::npos) return fail(Errc::protocol, "named message without a blank");
    // With the blank as last byte this passes an empty view, which leading_frame refuses as too
    // short.
    Result<Frame> inner = leading_frame(payload.substr(blank + 1));
    if (!inner) return inner.error();
    return Message{std::string(payload.substr(0, blank)), inner->tag, std::move(inner->payload)};
}

Result<std::string> quote_args(std::initializer_list<Arg> args) {
    std::string out;
    for (const Arg& a : args) {
        if (a.value.find('"') != std::string_view::npos)
            return fail(Errc::invalid_argument,
                        std::string(a.label) + " contains a double quote, which the protocol cannot carry");
        if (a.value.find('\0') != std::string_view::npos)
            return fail(Errc::invalid_argument, std::string(a.label) + " contains a NUL byte");
        // Even an empty argument has left two quotes in out, so out is empty only before the first
        // one.
        if (!out.empty()) out.push_back(' ');
        out.push_back('"');
        out.append(a.value);
        out.push_back('"');
    }
    return out;
}

std::optional<std::vector<std::string>> split_args(std::string_view text, size_t max) {
    std::vector<std::string> out;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    // Stops at max without looking at the rest, so an unclosed quote further on goes unnoticed.
    while (i < text.size() && out.size() < max) {
        if (text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.emplace_back(text.substr(i + 1, close - i - 1));
            // In "a" "b" the first closing quote is at 2, so i becomes 4, the next opening quote.
            // After a last argument i may lie past the end, which the loop conditions allow for.
            i = close + 2;  // the character after the closing quote is a separator
        } else {
            // A quote inside an unquoted word is an ordinary character: a"b is one argument.
            size_t start = i;
            while (i < text.size() && !blank(text[i])) ++i;
            out.emplace_back(text.substr(start, i - start));
        }
        while (i < text.size() && blank(text[i])) ++i;
    }
    return out;
}

std::optional<MenuEntry> parse_menu_row(std::string_view p) {
    size_t i = 0;
    bool negative = false;
    if (i < p.size() && p[i] == '-') {
        negative = true;
        ++i;
    }
    size_t digits = i;
    long id = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
        id = id * 10 + (p[i] - '0');
        // Tested after each digit, so a long run of digits is refused before id can grow far
        // beyond the int range.
        if (id > 0x7fffffff) return std::nullopt;
        ++i;
    }
    if (i == digits) return std::nullopt;
    // The size test keeps one quote from serving as both the opening and the closing one, as in a
    // row that ends right after its first quote.
    if (i + 2 > p.size() || p[i] != ' ' || p[i + 1] != '"' || p.back() != '"' || p.size() < i + 3)
        return std::nullopt;
    // For -3 "ab" i is 2 and the size 7, so the name is the 2 characters from index 4. Quotes
    // inside the name are kept.
    std::string_view name = p.substr(i + 2, p.size() - i - 3);
    return MenuEntry{static_cast<int>(negative ? -id : id), std::string(name)};
}

namespace {

// Length of the valid UTF-8 sequence of a non-ASCII code point at p[i] that
// is not a C1 control, or 0: overlong forms, surrogates and code points past
// U+10FFFF are not valid.
size_t utf8_printable_length(std::string_view p, size_t i) {
    auto at = [&](size_t k) { return k < p.size() ? static_cast<unsigned char>(p[k]) : 0u; };
    auto cont = [&](size_t k) { return (at(k) & 0xc0) == 0x80; };
    unsigned c = at(i);
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) && !(c == 0xc2 && at(i + 1) < 0xa0) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        unsigned c1 = at(i + 1);
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0)) return 0;
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        unsigned c1 = at(i + 1);
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90)) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::string printable(std::string_view payload) {
    std::string out;
    out.reserve(payload.size());
    for (size_t i = 0; i < payload.size();) {
        unsigned char c = static_cast<unsigned char>(payload[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\r' || c == '\n' || c == '\t') {
            out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
            ++i;
        } else if (size_t n = c >= 0x80 ? utf8_printable_length(payload, i) : 0) {
            out.append(payload.substr(i, n));
            i += n;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
            ++i;
        }
    }
    return out;
}

}  // namespace manager
