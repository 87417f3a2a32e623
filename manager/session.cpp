#include "manager/session.h"

#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "channel/record.h"
#include "core/text.h"
#include "manager/address.h"

namespace manager {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t TAG_HS_ERR = 10, TAG_HS_11 = 11, TAG_HS_12 = 12, TAG_HS_13 = 13, TAG_HS_14 = 14;
constexpr uint16_t TAG_LOGIN = 25, TAG_LOGIN_FAILED = 27, TAG_CLOCK = 98, TAG_NOTICE = 100;
constexpr uint16_t TAG_REGISTER = 201, TAG_REGISTERED = 202;
constexpr uint16_t TAG_LOGIN_RESET = 20, TAG_SEARCH = 90, TAG_REGISTRY_ROW = 91, TAG_REGISTRY_END = 92;
constexpr uint16_t TAG_RELAY = 99;
constexpr uint16_t TAG_MENU_ROW = 211, TAG_MENU_END = 212, TAG_PASSWORD = 251;

// Gives poll() a usable timeout. A passed deadline becomes 0, since a negative value would make
// poll() wait without end, and a very distant one is cut to the largest int. Fractions are
// dropped, so 0.9 ms left already counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Whole seconds are shown as such: 3000 gives "3 s", 1500 gives "1500 ms".
std::string millis_text(Millis m) {
    if (m.count() % 1000 == 0) return std::to_string(m.count() / 1000) + " s";
    return std::to_string(m.count()) + " ms";
}

std::string errno_text(int e) { return std::strerror(e); }

// The names checked here go into payloads whose fields are separated by blanks, where a blank
// inside a name would shift the fields after it. NUL needs its own search because the character
// list ends at its terminator.
bool plain_name(std::string_view name) {
    return !name.empty() && name.find_first_of(" \t\r\n\"") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::array<unsigned char, 16>> parse_primary_key(std::string_view hex) {
    std::array<unsigned char, 16> key{};
    if (hex.size() != 32) return fail(Errc::invalid_argument, "primary key must be 32 hex digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(Errc::invalid_argument, "primary key must be 32 hex digits");
        // The first digit of a pair is the high half: "7f" gives 7 * 16 + 15 = 127.
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

Session::Session(Session&& o) noexcept
    : fd_(o.fd_), opt_(std::move(o.opt_)), peer_(std::move(o.peer_)), local_address_(std::move(o.local_address_)), registered_(std::move(o.registered_)),
      named_(o.named_), cipher_(o.cipher_), reader_(std::move(o.reader_)), dropped_(o.dropped_),
      received_(o.received_), out_(std::move(o.out_)), put_back_(std::move(o.put_back_)),
      transfer_number_(o.transfer_number_), write_timeout_(o.write_timeout_), via_(std::move(o.via_)),
      via_listed_(o.via_listed_), via_seen_(o.via_seen_), via_gone_(o.via_gone_),
      via_description_(std::move(o.via_description_)) {
    o.fd_ = -1;
    o.via_.clear();
    o.cipher_ = nullptr;
}

Session& Session::operator=(Session&& o) noexcept {
    if (this != &o) {
        close();
        channel::cipher_state_free(cipher_);
        fd_ = o.fd_;
        opt_ = std::move(o.opt_);
        peer_ = std::move(o.peer_);
        local_address_ = std::move(o.local_address_);
        registered_ = std::move(o.registered_);
        named_ = o.named_;
        cipher_ = o.cipher_;
        reader_ = std::move(o.reader_);
        dropped_ = o.dropped_;
        received_ = o.received_;
        out_ = std::move(o.out_);
        put_back_ = std::move(o.put_back_);
        transfer_number_ = o.transfer_number_;
        write_timeout_ = o.write_timeout_;
        via_ = std::move(o.via_);
        via_listed_ = o.via_listed_;
        via_seen_ = o.via_seen_;
        via_gone_ = o.via_gone_;
        via_description_ = std::move(o.via_description_);
        o.via_.clear();
        o.fd_ = -1;
        o.cipher_ = nullptr;
    }
    return *this;
}

Session::~Session() {
    close();
    // close() leaves the cipher state in place, because closed_failure() still looks at it after a
    // close. The destructor and the move assignment are where it is freed.
    channel::cipher_state_free(cipher_);
}

// Can be called repeatedly, as a second call finds fd_ at -1. Messages still queued are discarded,
// not sent; an owner who wants them delivered calls flush() first.
void Session::close() {
    if (fd_ >= 0 && !via_.empty() && !via_gone_) {
        // Tag 20: the device forgets the gateway connection's login.
        out_.clear();
        // A single attempt that does not block and whose result is ignored, since the socket is
        // closed next in either case. write_all() would not do here: it calls close() itself when
        // it fails.
        if (Result<std::string> f = encode_frame(TAG_LOGIN_RESET, via_); f) (void)::send(fd_, f->data(), f->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    out_.clear();
}

// Zero stands for "no start drawn yet", so it is not handed out: after 0xffffffff the counter
// wraps to 0 and is raised once more to 1. If getrandom() fails, the clock supplies the start. The
// mask keeps the start in the lower half of the range, which leaves over two billion numbers
// before the first wrap.
uint32_t Session::new_transfer_number() {
    if (transfer_number_ == 0) {
        // A random start, so that two programs on one connection's peer are
        // unlikely to pick the same numbers.
        if (getrandom(&transfer_number_, sizeof transfer_number_, 0) != sizeof transfer_number_)
            transfer_number_ = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
        transfer_number_ &= 0x7fffffff;
    }
    if (++transfer_number_ == 0) ++transfer_number_;
    return transfer_number_;
}

// Asks the kernel, so it works while the socket is open and returns an empty string otherwise.
// connect_socket() therefore stores a copy for messages written after a close.
std::string Session::local_address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    return ipv4_text(a.sin_addr.s_addr);
}

Failure Session::closed_failure() const {
    std::string text = "the agent at " + peer_ + " closed the connection";
    // The agent keeps one connection per peer address and closes a second
    // one right after its key agreement.
    if (cipher_ && received_ == 0) text += " (is another manager connected from " + local_address_ + "?)";
    return fail(Errc::closed, text);
}

// Expects a session without a socket; source is in network byte order and is used when bind_source
// is set. The host is resolved before the socket is created, and later failures close it again, so
// a failed call leaves no descriptor behind.
Status Session::connect_socket(const Options& o, uint32_t source, bool bind_source) {
    opt_ = o;
    reader_ = FrameReader(kMaxPayload);
    Result<uint32_t> dest = resolve_ipv4(o.host);
    if (!dest) return dest.error();
    peer_ = ipv4_text(*dest) + ":" + std::to_string(o.port);

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(Errc::connect, "socket: " + errno_text(errno));
    int one = 1;
    // Without this, a small message could be held back by the kernel until earlier data has been
    // acknowledged, which slows a dialogue of short requests and replies.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind_source) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = source;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            // Saved first because close() makes system calls that may change errno. The same is
            // done at the other failures below that report it.
            int e = errno;
            close();
            return fail(Errc::connect, "cannot bind source address " + ipv4_text(source) + ": " + errno_text(e));
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = *dest;
    to.sin_port = htons(o.port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // On a non-blocking socket EINPROGRESS is the normal answer and means that the connection
        // is still being set up.
        if (errno != EINPROGRESS) {
            int e = errno;
            close();
            if (e == ECONNREFUSED) return fail(Errc::connect_refused, "connection refused by " + peer_);
            return fail(Errc::connect, "cannot connect to " + peer_ + ": " + errno_text(e));
        }
        pollfd p{fd_, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, static_cast<int>(o.connect_timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            close();
            return fail(Errc::timeout, "no connection to " + peer_ + " within " + millis_text(o.connect_timeout));
        }
        // A writable socket tells that the attempt is over, not that it succeeded; SO_ERROR holds
        // its outcome, with 0 for a connection.
        int err = 0;
        socklen_t len = sizeof err;
        if (n < 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            close();
            if (err == ECONNREFUSED) return fail(Errc::connect_refused, "connection refused by " + peer_);
            return fail(Errc::connect, "cannot connect to " + peer_ + ": " + errno_text(err));
        }
    }
    local_address_ = local_address();
    return Ok{};
}

Result<Session> Session::open(const Options& o) {
    Session s;
    uint32_t source = 0;
    if (!o.source.empty()) {
        Result<uint32_t> a = resolve_ipv4(o.source);
        if (!a) return a.error();
        source = *a;
    }
    if (Status st = s.connect_socket(o, source, !o.source.empty()); !st) return st.error();
    // This can be tested only after connecting, because without a bound source the kernel chooses
    // the address. The test comes before the key agreement, so such a connection ends without a
    // frame being sent.
    if (s.local_address_ == "127.0.0.1") {
        s.close();
        return fail(Errc::local_source,
                    "the connection to " + s.peer_ +
                        " comes from 127.0.0.1, where the agent expects local parties; "
                        "bind another source address (for example 127.0.0.2)");
    }
    if (Status st = s.handshake(); !st) {
        s.close();
        return st.error();
    }
    return s;
}

// The agent speaks first: its tag 11 is answered with our proof in tag 12, its own proof comes in
// tag 13, and tag 14 completes the exchange. Both waits share one deadline, so a slow tag 11
// leaves less time for tag 13. Any failure leaves the session unusable, and open() closes it.
Status Session::handshake() {
    using namespace channel;
    auto deadline = Clock::now() + opt_.reply_timeout;
    // Used for faults found on this side. After a timeout, a closed connection or the agent's own
    // tag 10 no such notice is sent. The write's result is ignored because the session is being
    // closed anyway.
    auto refuse = [this](Errc code, std::string text) -> Status {
        // Tell the agent why we stop, as its own failure path does.
        unsigned char h[kHeaderSize];
        put_header(h, 0, TAG_HS_ERR);
        (void)write_all(std::string_view(reinterpret_cast<char*>(h), sizeof h));
        close();
        return fail(code, std::move(text));
    };
    auto await = [&](uint16_t wanted, size_t size, const char* what) -> Result<Frame> {
        Result<Frame> f = read_frame(deadline);
        if (!f) {
            if (f.error().code == Errc::timeout)
                return fail(Errc::timeout, "no key agreement from " + peer_ + ": " + what + " did not come within " +
                                               millis_text(opt_.reply_timeout));
            if (f.error().code == Errc::closed)
                return fail(Errc::closed, "the agent at " + peer_ + " closed the connection during the key agreement");
            return f.error();
        }
        // The question about the key is added only while waiting for tag 13, because by then the
        // agent has received a proof that depends on the primary key. A refusal before tag 11
        // cannot have that cause.
        if (f->tag == TAG_HS_ERR)
            return fail(Errc::handshake_refused, "the agent at " + peer_ + " refused the key agreement (tag 10)" +
                                                     (wanted == TAG_HS_13 ? "; is the primary key the same?" : ""));
        // The exact size matters as much as the tag: the channel functions below get a bare
        // pointer to the payload without a length, and a shorter one would be read past its end.
        if (f->tag != wanted || f->payload.size() != size)
            return fail(Errc::handshake_protocol, "key agreement with " + peer_ + ": expected tag " +
                                                      std::to_string(wanted) + " of " + std::to_string(size) +
                                                      " bytes, got tag " + std::to_string(f->tag) + " of " +
                                                      std::to_string(f->payload.size()));
        return f;
    };

    Result<Frame> m11 = await(TAG_HS_11, HS_11_LEN, "tag 11");
    if (!m11) {
        if (m11.error().code == Errc::handshake_protocol) return refuse(m11.error().code, m11.error().text);
        return m11.error();
    }
    cipher_ = cipher_state_new(opt_.primary_key.data());
    if (!cipher_) return refuse(Errc::io, "cannot allocate the channel state");
    // One buffer serves tags 12 and 14, which both carry a proof of HS_PROOF_LEN bytes right
    // behind the header.
    unsigned char out[kHeaderSize + HS_PROOF_LEN];
    put_header(out, HS_PROOF_LEN, TAG_HS_12);
    if (hs_build_12(cipher_, reinterpret_cast<const unsigned char*>(m11->payload.data()), out + kHeaderSize) != HS_OK)
        return refuse(Errc::io, "cannot derive the channel keys");
    if (Status st = write_all(std::string_view(reinterpret_cast<char*>(out), sizeof out)); !st) return st;

    Result<Frame> m13 = await(TAG_HS_13, HS_PROOF_LEN, "tag 13");
    if (!m13) {
        if (m13.error().code == Errc::handshake_protocol) return refuse(m13.error().code, m13.error().text);
        return m13.error();
    }
    // The agent's proof is checked before tag 14 is built, so an agent that fails the check does
    // not receive our final proof.
    int rc = hs_check_13(cipher_, reinterpret_cast<const unsigned char*>(m13->payload.data()));
    if (rc == HS_BAD_DIGEST)
        return refuse(Errc::handshake_digest,
                      "key agreement with " + peer_ + ": the agent's proof (tag 13) does not match");
    if (rc != HS_OK) return refuse(Errc::io, "key agreement with " + peer_ + ": digest computation failed");

    // The frame is assembled by hand and passed to write_all(), because cipher_ is already set and
    // send() would seal it.
    put_header(out, HS_PROOF_LEN, TAG_HS_14);
    if (hs_build_14(cipher_, out + kHeaderSize) != HS_OK) return refuse(Errc::io, "cannot build tag 14");
    // Tag 14 goes out in clear; everything after it is a record.
    if (Status st = write_all(std::string_view(reinterpret_cast<char*>(out), sizeof out)); !st) return st;
    named_ = true;
    return Ok{};
}

Result<Session> Session::open_local(const Options& o, std::string_view party) {
    if (!plain_name(party))
        return fail(Errc::invalid_argument, "party name \"" + std::string(party) +
                                                "\" must be non-empty, without white space or double quotes");
    Result<uint32_t> dest = resolve_ipv4(o.host);
    if (!dest) return dest.error();
    if (!is_loopback(*dest))
        return fail(Errc::invalid_argument, "a local party reaches the agent over loopback; " + o.host +
                                                " is not a 127.x address");
    Session s;
    if (Status st = s.connect_socket(o, htonl(INADDR_LOOPBACK), true); !st) return st.error();
    if (Status st = s.send(TAG_REGISTER, party); !st) return st.error();
    auto deadline = Clock::now() + o.reply_timeout;
    for (;;) {
        Result<Message> m = s.receive(Millis(remaining_ms(deadline)));
        if (!m) {
            if (m.error().code == Errc::closed)
                return fail(Errc::closed, "the agent at " + s.peer_ + " closed the connection after tag 201 " +
                                              "(name " + std::string(party) + " taken or refused)");
            if (m.error().code == Errc::timeout)
                return fail(Errc::timeout, "no answer to tag 201 from " + s.peer_ + " within " +
                                               millis_text(o.reply_timeout));
            return m.error();
        }
        if (m->tag == TAG_REGISTERED) {
            s.registered_ = m->payload;
            // Applications talk through the name layer; the local manager does not.
            s.named_ = party != "MNGR";
            return s;
        }
        if (m->tag == TAG_NOTICE) return fail(Errc::refused, m->payload);
    }
}

Result<Session> Session::open_via(const Options& o, const std::string& device) {
    if (!plain_name(device))
        return fail(Errc::invalid_argument, "device name \"" + device + "\" must be non-empty, without white space or double quotes");
    Result<Session> s = open_local(o, "MNGR");
    if (!s) {
        if (s.error().code == Errc::closed)
            return fail(Errc::closed, s.error().text + "; is another local manager registered at the gateway?");
        return s.error();
    }
    s->via_ = device;
    // The gateway lists its devices at once when a manager registers; its
    // announcements (90) bring devices that are not connected yet. Frames
    // are read here one by one: the rows that list the device are no
    // messages, and waiting for a message would wait out the whole slice.
    auto deadline = Clock::now() + o.connect_timeout;
    bool searched = false;
    while (!s->via_listed_) {
        int left = remaining_ms(deadline);
        if (left == 0)
            return fail(Errc::timeout, "the gateway at " + s->peer_ + " does not list the device " + device +
                                           " within " + millis_text(o.connect_timeout) +
                                           " (is it running, and in the gateway's gateways file or on its UDP port?)");
        Result<FrameReader::View> raw = s->read_view(Clock::now() + Millis(std::min(left, 1000)));
        if (raw) {
            if (std::optional<Message> m = s->decode(*raw)) s->put_back_.push_back(std::move(*m));
            continue;
        }
        if (raw.error().code != Errc::timeout) return raw.error();
        if (!searched) {
            Result<std::string> f = encode_frame(TAG_SEARCH, "");
            if (Status st = s->send_raw(*f); !st) return st.error();
            searched = true;
        }
    }
    return s;
}

// Writes everything or fails. A timeout or write error closes the session, because part of a frame
// may already be out and the agent could no longer tell where the next one starts.
Status Session::write_all(std::string_view bytes) {
    if (fd_ < 0) return closed_failure();
    Millis wait = std::max(opt_.reply_timeout, write_timeout_);
    auto deadline = Clock::now() + wait;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            // Progress restarts the allowance, so the limit applies to a stall and not to the
            // whole transfer. With a wait of 5 s, a large write may take minutes as long as some
            // bytes are accepted within every 5 s.
            deadline = Clock::now() + wait;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int left = remaining_ms(deadline);
            if (left == 0 || poll(&p, 1, left) == 0) {
                close();
                return fail(Errc::timeout, "the agent at " + peer_ + " did not take data within " +
                                               millis_text(wait));
            }
            continue;
        }
        int e = errno;
        close();
        if (e == EPIPE || e == ECONNRESET) return closed_failure();
        return fail(Errc::io, "write to " + peer_ + ": " + errno_text(e));
    }
    return Ok{};
}

Result<Frame> Session::read_frame(Clock::time_point deadline) {
    Result<FrameReader::View> v = read_view(deadline);
    if (!v) return v.error();
    return Frame{v->tag, std::string(v->payload, v->size)};
}

Result<FrameReader::View> Session::read_view(Clock::time_point deadline) {
    for (;;) {
        if (std::optional<FrameReader::View> f = reader_.next_view()) return *f;
        if (reader_.failed()) {
            close();
            return fail(Errc::protocol, "the agent at " + peer_ + " announced a frame of " +
                                            std::to_string(reader_.bad_length()) + " bytes");
        }
        if (fd_ < 0) return closed_failure();
        // Whatever we still hold may be what the agent answers.
        if (!out_.empty())
            if (Status st = flush(); !st) return st.error();
        // Large reads straight into the reader: a file transfer brings a
        // record of about 1.4 KB per chunk. The socket does not block; poll
        // only when nothing is there.
        constexpr size_t READ_SIZE = 256 * 1024;
        ssize_t got = ::recv(fd_, reader_.space(READ_SIZE), READ_SIZE, 0);
        if (got > 0) {
            reader_.commit(static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = remaining_ms(deadline);
            if (left == 0) return fail(Errc::timeout, "no message from " + peer_);  // a look only
            pollfd p{fd_, POLLIN, 0};
            int n = poll(&p, 1, left);
            if (n == 0) return fail(Errc::timeout, "no message from " + peer_);
            continue;
        }
        int e = got < 0 ? errno : 0;
        close();
        if (got == 0 || e == ECONNRESET) return closed_failure();
        return fail(Errc::io, "read from " + peer_ + ": " + errno_text(e));
    }
}

std::optional<Message> Session::decode_via(Frame raw) {
    std::string_view p = raw.payload;
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    switch (raw.tag) {
        case TAG_RELAY: {
            size_t b1 = p.find(' ');
            if (b1 == std::string_view::npos || !same(p.substr(0, b1), via_)) return std::nullopt;
            size_t b2 = p.find(' ', b1 + 1);
            std::string_view num = p.substr(b1 + 1, b2 == std::string_view::npos ? std::string_view::npos : b2 - b1 - 1);
            unsigned long tag = 0;
            if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string_view::npos ||
                (tag = std::stoul(std::string(num))) > 0xffff) {
                ++dropped_;
                return std::nullopt;
            }
            std::string data = b2 == std::string_view::npos ? std::string() : std::string(p.substr(b2 + 1));
            return Message{"MNGR", static_cast<uint16_t>(tag), std::move(data)};
        }
        case TAG_REGISTRY_ROW: {
            size_t blank = p.find(' ');
            if (blank != std::string_view::npos && same(p.substr(0, blank), via_)) {
                via_listed_ = via_seen_ = true;
                via_description_ = std::string(p.substr(blank + 1));
            }
            return std::nullopt;
        }
        case TAG_REGISTRY_END:
            // Devices are listed in the group MNGR: a round of it without ours
            // means that its connection to the gateway has ended.
            if (p == "MNGR") {
                if (via_listed_ && !via_seen_) via_gone_ = true;
                via_seen_ = false;
            }
            return std::nullopt;
        default:
            return Message{{}, raw.tag, std::move(raw.payload)};
    }
}

std::optional<Message> Session::decode(FrameReader::View raw) {
    if (!via_.empty()) return decode_via(Frame{raw.tag, std::string(raw.payload, raw.size)});
    // Outer and name-layer tags are ignored: the message frame has its own.
    // The record opens in place in the reader's buffer; the message's
    // payload is the one copy made.
    std::string_view frame(raw.payload, raw.size);
    uint16_t tag = raw.tag;
    if (cipher_) {
        unsigned char* cursor = nullptr;
        int n = channel::record_open(cipher_, reinterpret_cast<unsigned char*>(raw.payload),
                                     static_cast<int>(raw.size), &cursor);
        if (n < 0) {
            ++dropped_;
            return std::nullopt;
        }
        std::string_view inner(reinterpret_cast<char*>(cursor), static_cast<size_t>(n));
        size_t length = inner.size() >= kHeaderSize ? core::load_le16(cursor) : 0;
        if (inner.size() < kHeaderSize || kHeaderSize + length > inner.size()) {
            ++dropped_;
            return std::nullopt;
        }
        tag = core::load_le16(cursor + 2);
        frame = inner.substr(kHeaderSize, length);
    }
    if (!named_) return Message{{}, tag, std::string(frame)};
    Result<Message> m = name_unwrap(frame);
    if (!m) {
        ++dropped_;
        return std::nullopt;
    }
    return std::move(*m);
}

void Session::put_back(std::vector<Message> messages) {
    // Going backwards while pushing to the front keeps the order: putting back A and B before a
    // waiting C gives A, B, C. Beyond kMaxPutBack, messages are discarded from the front, which
    // are the earliest.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) put_back_.push_front(std::move(*it));
    while (put_back_.size() > kMaxPutBack) put_back_.pop_front();
}

Result<Message> Session::receive(Millis timeout) {
    if (!put_back_.empty()) {
        Message m = std::move(put_back_.front());
        put_back_.pop_front();
        return m;
    }
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Result<FrameReader::View> raw = read_view(deadline);
        if (!raw) {
            if (raw.error().code == Errc::timeout)
                return fail(Errc::timeout, "no message from " + peer_ + " within " + millis_text(timeout));
            return raw.error();
        }
        if (std::optional<Message> m = decode(*raw)) {
            ++received_;
            return std::move(*m);
        }
        if (via_gone_) {
            close();
            return fail(Errc::closed, "the device " + via_ + " left the gateway at " + peer_ +
                                          " (its connection to the gateway closed)");
        }
    }
}

Status Session::seal_into(std::string& out, std::string_view name, uint16_t tag, std::string_view head,
                          std::string_view tail, Corrupt* corrupt) {
    if (!via_.empty()) {
        std::string payload = std::string(head) + std::string(tail);
        // The gateway sends the data on as a frame of its own, in the name
        // layer ("MNGR ") and a record: the device reads at most as much too.
        int at_device = channel::record_size(static_cast<int>(2 * kHeaderSize + 5 + payload.size()));
        std::string body = via_ + " " + std::to_string(tag) + " " + std::string(payload);
        size_t limit = std::min<size_t>(opt_.max_frame_payload, 2044);
        if (static_cast<size_t>(at_device) > opt_.max_frame_payload || body.size() > limit)
            return fail(Errc::too_long, "a " + std::to_string(payload.size()) +
                                            "-byte payload does not fit one message through the gateway");
        Result<std::string> f = encode_frame(TAG_RELAY, body);
        if (!f) return f.error();
        out += *f;
        return Ok{};
    }
    if (named_ && (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos ||
                   name.find('\0') != std::string_view::npos))
        return fail(Errc::invalid_argument, "name \"" + std::string(name) + "\" is empty or holds white space");
    const size_t payload_size = head.size() + tail.size();
    // The body: the name layer's "NAME " and the message frame, or the bare payload.
    const size_t body = named_ ? name.size() + 1 + kHeaderSize + payload_size : payload_size;
    if (payload_size > kMaxPayload || body > kMaxPayload)
        return fail(Errc::too_long, named_ ? "named message of " + std::to_string(body) + " bytes does not fit a frame"
                                           : "payload of " + std::to_string(body) +
                                                 " bytes does not fit a frame (at most 65535)");
    // Writes the body at p.
    auto put_body = [&](unsigned char* p) {
        if (named_) {
            std::memcpy(p, name.data(), name.size());
            p += name.size();
            *p++ = ' ';
            put_header(p, static_cast<uint16_t>(payload_size), tag);
            p += kHeaderSize;
        }
        if (!head.empty()) std::memcpy(p, head.data(), head.size());
        if (!tail.empty()) std::memcpy(p + head.size(), tail.data(), tail.size());
    };
    const size_t at = out.size();
    if (cipher_) {
        // The name-layer frame carries 0 as its tag, the outer frame the
        // message's. It is written where the record holds it and sealed there.
        const int layer = static_cast<int>(kHeaderSize + body);
        const int size = channel::record_size(layer);
        if (static_cast<size_t>(size) > opt_.max_frame_payload)
            return fail(Errc::too_long, "a " + std::to_string(payload_size) + "-byte payload makes a record of " +
                                            std::to_string(size) + " bytes; the agent reads at most " +
                                            std::to_string(opt_.max_frame_payload));
        out.resize(at + kHeaderSize + static_cast<size_t>(size));
        auto* rec = reinterpret_cast<unsigned char*>(out.data() + at + kHeaderSize);
        put_header(rec + channel::RECORD_OVERHEAD, static_cast<uint16_t>(body), 0);
        put_body(rec + channel::RECORD_OVERHEAD + kHeaderSize);
        unsigned char seq[channel::BLOCK_LEN];
        std::memcpy(seq, cipher_->send_seq, sizeof seq);
        int n = channel::record_seal_placed(cipher_, rec, layer, size);
        if (n != size) {
            out.resize(at);
            return fail(Errc::io, "cannot seal the record");
        }
        if (corrupt) {
            if (corrupt->offset >= static_cast<size_t>(n)) {
                out.resize(at);
                return fail(Errc::invalid_argument, "offset " + std::to_string(corrupt->offset) +
                                                        " is outside the " + std::to_string(n) + "-byte record");
            }
            rec[corrupt->offset] ^= static_cast<unsigned char>(1u << (corrupt->bit & 7));
            // The agent drops this record without advancing its counter.
            std::memcpy(cipher_->send_seq, seq, sizeof seq);
        }
        put_header(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<uint16_t>(n), tag);
        return Ok{};
    }
    if (body > opt_.max_frame_payload)
        return fail(Errc::too_long, "a " + std::to_string(body) + "-byte frame payload exceeds the " +
                                        std::to_string(opt_.max_frame_payload) + " bytes the agent reads");
    out.resize(at + kHeaderSize + body);
    auto* f = reinterpret_cast<unsigned char*>(out.data() + at);
    put_header(f, static_cast<uint16_t>(body), tag);
    put_body(f + kHeaderSize);
    return Ok{};
}

Status Session::send(uint16_t tag, std::string_view payload) { return send_to(opt_.name, tag, payload); }

Status Session::send_to(std::string_view name, uint16_t tag, std::string_view payload) {
    if (fd_ < 0) return closed_failure();
    if (Status st = seal_into(out_, name, tag, payload, {}, nullptr); !st) return st;
    return flush();
}

Status Session::queue(uint16_t tag, std::string_view payload, std::string_view more) {
    if (fd_ < 0) return closed_failure();
    if (Status st = seal_into(out_, opt_.name, tag, payload, more, nullptr); !st) return st;
    if (out_.size() >= kFlushAt) return flush();
    return Ok{};
}

Status Session::flush() {
    if (out_.empty()) return Ok{};
    // The buffer keeps its room for the next messages.
    Status st = write_all(out_);
    out_.clear();
    return st;
}

Status Session::send_corrupted(uint16_t tag, std::string_view payload, size_t offset, int bit) {
    if (fd_ < 0) return closed_failure();
    if (!cipher_) return fail(Errc::invalid_argument, "a local session carries no records to corrupt");
    if (Status st = flush(); !st) return st;
    Corrupt c{offset, bit};
    if (Status st = seal_into(out_, opt_.name, tag, payload, {}, &c); !st) return st;
    return flush();
}

// Adds no frame, name or record; the caller supplies finished bytes. The flush keeps them behind
// messages queued earlier.
Status Session::send_raw(std::string_view bytes) {
    if (Status st = flush(); !st) return st;
    return write_all(bytes);
}

// Gathers messages until the line has been quiet long enough, the total limit is reached, the
// closing tag comes or the session fails. With quiet 500 ms and limit 3000 ms, a single reply
// after 200 ms ends the wait at 700 ms, while a message every 300 ms runs to the limit. What was
// gathered before a failure is still returned.
Replies Session::collect(const Collect& how) {
    Replies r;
    auto start = Clock::now();
    auto last = start;
    for (;;) {
        auto quiet_end = last + how.quiet;
        auto limit_end = start + how.limit;
        auto until = std::min(quiet_end, limit_end);
        int wait = remaining_ms(until);
        if (wait == 0) {
            r.end = quiet_end <= limit_end ? Replies::End::quiet : Replies::End::limit;
            return r;
        }
        Result<Message> m = receive(Millis(wait));
        if (!m) {
            if (m.error().code == Errc::timeout) continue;  // the deadlines above decide
            r.end = m.error().code == Errc::closed ? Replies::End::closed : Replies::End::failed;
            r.status = m.error();
            return r;
        }
        last = Clock::now();
        // Noted before the message is moved into the list; the closing message itself is part of
        // the result.
        bool closing = how.until_tag && m->tag == *how.until_tag;
        r.messages.push_back(std::move(*m));
        if (closing) {
            r.end = Replies::End::closing_tag;
            return r;
        }
    }
}

Replies Session::command(uint16_t tag, std::string_view payload, const Collect& how) {
    // A failed send is reported in the form of a reply without messages, so callers have one place
    // to look for errors.
    if (Status st = send(tag, payload); !st) {
        Replies r;
        r.end = st.error().code == Errc::closed ? Replies::End::closed : Replies::End::failed;
        r.status = st;
        return r;
    }
    return collect(how);
}

// Has two phases: menu rows until the end of the menu, then the first clock report. A clock report
// that comes during the menu is passed over, and so are unrelated messages in both phases; they
// are not put back for later callers.
Result<LoginResult> Session::login(std::string_view user, std::string_view password) {
    Result<std::string> args = quote_args({{"the user name", user}, {"the password", password}});
    if (!args) return args.error();
    if (Status st = send(TAG_LOGIN, *args); !st) return st.error();
    LoginResult result;
    bool menu_done = false;
    // Menu rows restart the wait; other messages (the periodic clock report,
    // notices) do not, so they cannot keep an unanswered login waiting.
    auto deadline = Clock::now() + opt_.reply_timeout;
    for (;;) {
        Result<Message> m = receive(Millis(remaining_ms(deadline)));
        if (!m) {
            // The end of the menu already proves the login, so a missing clock report leaves
            // clock_report unset and is no failure.
            if (menu_done && m.error().code == Errc::timeout) return result;  // logged in; no clock report
            if (m.error().code == Errc::timeout)
                return fail(Errc::timeout, "no answer to the login from " + peer_ + " within " +
                                               millis_text(opt_.reply_timeout));
            return m.error();
        }
        if (!menu_done) {
            if (m->tag == TAG_LOGIN_FAILED) return fail(Errc::login_refused, m->payload);
            if (m->tag == TAG_MENU_ROW) {
                std::optional<MenuEntry> e = parse_menu_row(m->payload);
                if (!e) return fail(Errc::protocol, "malformed menu row: " + printable(m->payload));
                result.menu.push_back(std::move(*e));
                deadline = Clock::now() + opt_.reply_timeout;
            } else if (m->tag == TAG_MENU_END) {
                menu_done = true;
                deadline = Clock::now() + opt_.reply_timeout;
            }
        } else if (m->tag == TAG_CLOCK) {
            result.clock_report = m->payload;
            return result;
        }
    }
}

// Success is the agent's tag 251, whose payload is not examined, and a notice is returned as the
// refusal with the agent's own text. Other messages are discarded without extending the deadline,
// so periodic reports cannot keep an unanswered request waiting.
Status Session::change_password(std::string_view user, std::string_view old_password,
                                std::string_view new_password) {
    Result<std::string> args = quote_args(
        {{"the user name", user}, {"the old password", old_password}, {"the new password", new_password}});
    if (!args) return args.error();
    if (Status st = send(TAG_PASSWORD, *args); !st) return st;
    auto deadline = Clock::now() + opt_.reply_timeout;
    for (;;) {
        Result<Message> m = receive(Millis(remaining_ms(deadline)));
        if (!m) {
            if (m.error().code == Errc::timeout)
                return fail(Errc::timeout, "no answer to the password change from " + peer_ + " within " +
                                               millis_text(opt_.reply_timeout) + " (is the session logged in?)");
            return m.error();
        }
        if (m->tag == TAG_PASSWORD) return Ok{};
        if (m->tag == TAG_NOTICE) return fail(Errc::refused, m->payload);
    }
}

}  // namespace manager
