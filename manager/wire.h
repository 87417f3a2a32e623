// Byte-level pieces of the protocol as a manager sees them: frames, the
// incremental frame reader, the name layer and argument quoting. Pure
// functions over bytes, no sockets, so they are tested a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"

namespace manager {

inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxPayload = 0xffff;  // what a 16-bit length field can say

// One message: tag and payload (text or binary bytes, no NUL added).
struct Frame {
    uint16_t tag = 0;
    std::string payload;
};

// A message received through the name layer, with the name it came under.
struct Message {
    std::string sender;  // empty on connections without the name layer
    uint16_t tag = 0;
    std::string payload;
};

// Header (length, tag; 16-bit little-endian) followed by the payload.
Result<std::string> encode_frame(uint16_t tag, std::string_view payload);
void put_header(unsigned char* out, uint16_t length, uint16_t tag);

// Reassembles frames from a byte stream delivered in pieces of any size.
// A header announcing more than max_payload puts the reader in a failed
// state before anything is reserved for the payload.
class FrameReader {
public:
    explicit FrameReader(size_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

    void feed(const void* data, size_t n);
    // For a reader that receives straight into the buffer: room for at least
    // want bytes after what is held, then commit(the bytes written there).
    char* space(size_t want);
    void commit(size_t n);
    // The next complete frame, or none while one is incomplete or after failure.
    std::optional<Frame> next();
    // The same without a copy: the payload stays in the reader's buffer (and
    // may be changed in place) until the next call of any other member.
    struct View {
        uint16_t tag = 0;
        char* payload = nullptr;
        size_t size = 0;
    };
    std::optional<View> next_view();
    bool failed() const { return failed_; }
    // Length announced by the header that failed the reader.
    size_t bad_length() const { return bad_length_; }
    // Bytes received but not yet returned as frames.
    size_t buffered() const { return end_ - pos_; }

private:
    std::string buf_;  // bytes [pos_, end_) are held; the rest is room
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t max_payload_;
    size_t bad_length_ = 0;
    bool failed_ = false;
};

// Name layer: "NAME blank inner-frame". The result is the payload of the
// name-layer frame (its own header is added by the caller).
Result<std::string> name_wrap(std::string_view name, const Frame& inner);
// Takes the name off a name-layer payload: the name ends at the first blank,
// the inner frame header must follow and hold its whole payload; bytes after
// it are ignored.
Result<Message> name_unwrap(std::string_view payload);

// A complete frame at the start of bytes (header plus announced payload);
// trailing bytes, such as record padding, are ignored.
Result<Frame> leading_frame(std::string_view bytes);

// Arguments in double quotes separated by one blank. The protocol has no
// escapes, so a double quote (or a NUL, which ends the agent's text) inside
// an argument is refused; label names the argument in the message.
struct Arg {
    std::string_view label;
    std::string_view value;
};
Result<std::string> quote_args(std::initializer_list<Arg> args);

// The agent's own reading of a text payload: arguments separated by blanks,
// double quotes group (an empty pair is an empty argument), no escapes. At
// most max arguments; none when a quote is not closed.
std::optional<std::vector<std::string>> split_args(std::string_view text, size_t max = 64);

// One row of the function menu (tag 211): %d "%s".
struct MenuEntry {
    int id = 0;
    std::string name;
};
std::optional<MenuEntry> parse_menu_row(std::string_view payload);

// A device's text as one line that is safe to write to a terminal: printable
// ASCII and valid UTF-8 as they are; CR, LF and tab as \r, \n and \t; other
// C0 controls, DEL, C1 controls (U+0080-U+009F) and bytes that are not UTF-8
// as \xNN, one per byte. A backslash stays, so that applying it to a text
// already passed through it changes nothing. Every human-readable printer of
// ovekctl writes what the device sent through it.
std::string printable(std::string_view payload);

}  // namespace manager
