// A manager's connection to one agent. Remote sessions run the key
// agreement as the responder (the agent that accepts a TCP connection from
// an address other than 127.0.0.1 starts it) and then carry every message as
// a protected record around a name-layer frame. Local sessions come from
// 127.0.0.1, register with tag 201 and carry plain frames.
//
// Single-threaded and blocking, with a deadline on every wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/wire.h"

namespace channel {
struct CipherState;
}

namespace manager {

using Millis = std::chrono::milliseconds;

// "OVEK-PRIMARY-KEY", the agent's default primary key.
inline constexpr std::array<unsigned char, 16> kDefaultPrimaryKey = {
    'O', 'V', 'E', 'K', '-', 'P', 'R', 'I', 'M', 'A', 'R', 'Y', '-', 'K', 'E', 'Y'};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7000;
    // Address to bind before connecting; empty lets the system choose. A
    // manager on the agent's own host must not come from 127.0.0.1.
    std::string source;
    std::array<unsigned char, 16> primary_key = kDefaultPrimaryKey;
    // Name this side writes in the name layer.
    std::string name = "MNGR";
    Millis connect_timeout{5000};
    // Longest wait for an expected answer (key agreement, login, password change).
    Millis reply_timeout{5000};
    // Largest frame payload the agent reads (its max_command_length); longer
    // messages are refused here instead of making the agent close the connection.
    size_t max_frame_payload = 2048;
};

// Parses 32 hex digits into a primary key.
Result<std::array<unsigned char, 16>> parse_primary_key(std::string_view hex);

struct LoginResult {
    std::vector<MenuEntry> menu;  // tag 211 rows, in order
    std::optional<std::string> clock_report;  // tag 98 that follows the menu
};

// How collect() decides that the replies are complete.
struct Collect {
    std::optional<uint16_t> until_tag;  // stop after the first message with this tag
    Millis quiet{1000};                 // stop when nothing arrives for this long
    Millis limit{10000};                // stop in any case after this long
};

struct Replies {
    enum class End { closing_tag, quiet, limit, closed, failed };
    std::vector<Message> messages;
    End end = End::quiet;
    Status status;  // the failure when end is closed or failed
};

class Session {
public:
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // TCP connection and key agreement. Fails with local_source when the
    // connection would come from 127.0.0.1 (the agent would not run it).
    static Result<Session> open(const Options& options);

    // Local party: connects from 127.0.0.1, no key agreement, no records,
    // and registers with tag 201 under party ("MNGR" for the local manager).
    // Success is tag 202; registered_name() holds the name the agent gave.
    // An application's later frames carry the name layer; the local manager's do not.
    static Result<Session> open_local(const Options& options, std::string_view party);

    // Through a gateway: registers as the local manager "MNGR" on the gateway
    // (over loopback, as open_local) and carries every message to and from
    // device, the name of a device in the gateway's registry (its address),
    // in tag 99 envelopes; the device sees the gateway's own connection, so
    // login() logs that connection in. Waits up to connect_timeout for the
    // device to be listed. Fails with closed once the registry no longer
    // lists the device (its connection to the gateway ended). close() drops
    // the device's login again (tag 20), so that the next local manager on the
    // gateway does not inherit it.
    static Result<Session> open_via(const Options& gateway, const std::string& device);
    bool is_via() const { return !via_.empty(); }
    const std::string& via_device() const { return via_; }
    // Through a gateway: the device's description as the gateway's registry
    // last listed it (the six quoted fields of its 93, each cut to the
    // gateway's field size), or empty. The gateway keeps a device's 93 for
    // itself, on connecting and in answer to a host name (440); this is what
    // it learnt from it.
    const std::string& via_description() const { return via_description_; }

    // Tag 25. Success is the function menu (211 rows, empty 212), then the
    // 98 clock report; tag 27 fails with login_refused and the agent's text.
    Result<LoginResult> login(std::string_view user, std::string_view password);

    // Tag 251: 251 with an empty payload is success; tag 100 fails with
    // refused and the agent's text.
    Status change_password(std::string_view user, std::string_view old_password,
                           std::string_view new_password);

    // One message. In the name layer, send() writes Options::name: a remote
    // session's own name, or a local application's target ("MNGR" by
    // default); send_to() writes the given name.
    Status send(uint16_t tag, std::string_view payload);
    Status send_to(std::string_view name, uint16_t tag, std::string_view payload);

    // Like send(), but the message waits in this side's buffer until flush(),
    // until the buffer holds kFlushAt bytes, or until the next receive: bulk
    // data leaves in few large writes.
    static constexpr size_t kFlushAt = 64 * 1024;
    // The payload may come in two pieces (more follows payload), so that a
    // caller need not join them first.
    Status queue(uint16_t tag, std::string_view payload, std::string_view more = {});
    Status flush();
    // Bytes queued and not yet written.
    size_t queued() const { return out_.size(); }

    // The next message; timeout or closed when none comes. A timeout of 0
    // only looks at what has already arrived.
    Result<Message> receive(Millis timeout);
    // Messages a caller read while waiting for something else go back here,
    // in order, so that the next receive() returns them first. At most
    // kMaxPutBack are kept; the oldest are dropped beyond that.
    static constexpr size_t kMaxPutBack = 1024;
    void put_back(std::vector<Message> messages);
    Replies collect(const Collect& how);

    // Sends a request and collects its replies.
    Replies command(uint16_t tag, std::string_view payload, const Collect& how);

    void close();
    bool is_open() const { return fd_ >= 0; }
    // Address this side's socket is bound to, dotted.
    std::string local_address() const;
    const std::string& registered_name() const { return registered_; }
    const Options& options() const { return opt_; }
    // "host:port" of the agent, for messages.
    const std::string& peer() const { return peer_; }
    bool is_protected() const { return cipher_ != nullptr; }
    // A local party (open_local): the agent takes its commands from the local
    // tag sets (280-289 instead of 300-309).
    bool is_local() const { return cipher_ == nullptr && !registered_.empty() && via_.empty(); }
    // A transfer session number not yet used on this connection (never 0).
    uint32_t new_transfer_number();
    // Longest wait for the agent to take more data, when longer than
    // Options::reply_timeout (bulk transfers allow for a busy agent).
    void set_write_timeout(Millis m) { write_timeout_ = m; }
    // Records from the agent that failed their checks and were dropped.
    unsigned dropped_records() const { return dropped_; }

    // Test hook: the message goes out as a record with one bit flipped at
    // byte offset (of the record) and bit bit; the send sequence number is
    // not consumed, so the next genuine record is what the agent expects.
    Status send_corrupted(uint16_t tag, std::string_view payload, size_t offset, int bit);
    // Test hook: bytes written to the socket as they are.
    Status send_raw(std::string_view bytes);

private:
    Session() = default;
    Status connect_socket(const Options& options, uint32_t source, bool bind_source);
    Status handshake();
    Result<Frame> read_frame(std::chrono::steady_clock::time_point deadline);
    // The next frame left in the reader's buffer (valid until the next read).
    Result<FrameReader::View> read_view(std::chrono::steady_clock::time_point deadline);
    Status write_all(std::string_view bytes);
    struct Corrupt {
        size_t offset;
        int bit;
    };
    // Appends the message as it goes on the wire (a record, a relay frame or
    // a plain frame) to out; out is unchanged on failure.
    // The payload is head followed by tail.
    Status seal_into(std::string& out, std::string_view name, uint16_t tag, std::string_view head,
                     std::string_view tail, Corrupt* corrupt);
    // The message in a received frame, or none when a check drops it.
    std::optional<Message> decode(FrameReader::View raw);
    Failure closed_failure() const;

    int fd_ = -1;
    Options opt_;
    std::string peer_;           // "host:port" for messages
    std::string local_address_;  // our end, dotted, kept for messages after close
    std::string registered_;
    bool named_ = false;  // name layer on this connection
    channel::CipherState* cipher_ = nullptr;
    FrameReader reader_;
    unsigned dropped_ = 0;
    unsigned received_ = 0;  // messages since the connection opened
    std::string out_;        // sealed messages not yet written
    std::deque<Message> put_back_;
    uint32_t transfer_number_ = 0;
    Millis write_timeout_{0};
    std::string via_;         // device name through a gateway, or empty
    bool via_listed_ = false;  // the registry has listed the device since it was opened
    bool via_seen_ = false;    // listed in the current registry round
    bool via_gone_ = false;    // a round without it: its connection ended
    std::string via_description_;
    std::optional<Message> decode_via(Frame raw);
};

}  // namespace manager
