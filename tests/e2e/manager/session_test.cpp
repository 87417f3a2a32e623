// The manager's session against a scripted peer on loopback that plays the
// agent's side of the key agreement and records with the shared record
// primitives, writing a byte at a time. Covers the failure reports of the
// key agreement and the record checks without a running agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "channel/record.h"
#include "manager/address.h"
#include "manager/session.h"
#include "manager/wire.h"

namespace manager {
namespace {

using namespace std::chrono_literals;

// The accepting side of one TCP connection, driven by a script in a thread.
class ScriptedAgent {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back. Listening starts here, before a script runs, so a manager that connects early waits in
    // the backlog instead of being refused.
    ScriptedAgent() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedAgent() {
        // The script's thread uses fd_, reader_ and st_, so it must have ended before they are
        // closed or freed.
        if (worker_.joinable()) worker_.join();
        if (fd_ >= 0) close(fd_);
        close(listen_fd_);
        channel::cipher_state_free(st_);
    }

    uint16_t port() const { return port_; }

    // Runs script on the accepted connection; the future holds its verdict.
    std::future<std::string> run(std::function<std::string(ScriptedAgent&)> script) {
        // The thread outlives this call, so it shares ownership of the promise. Call run once per
        // agent: assigning to worker_ while it holds a joinable thread ends the process.
        auto done = std::make_shared<std::promise<std::string>>();
        std::future<std::string> f = done->get_future();
        worker_ = std::thread([this, script, done] {
            pollfd p{listen_fd_, POLLIN, 0};
            // The wait is bounded, so a manager that does not connect gives a failed verdict after
            // 5 seconds instead of a test stuck in get().
            if (poll(&p, 1, 5000) != 1) {
                done->set_value("no connection");
                return;
            }
            fd_ = accept(listen_fd_, nullptr, nullptr);
            int one = 1;
            // Without this option the kernel may gather the single bytes of write_slowly into
            // larger segments, and the reader would be stopped at fewer positions.
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            done->set_value(script(*this));
        });
        return f;
    }

    // Writes one byte per call, so the reader must resume at every position.
    void write_slowly(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test process. The rest of the bytes is then dropped without a report, and
        // a script notices at its next read.
        for (char c : bytes)
            if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return;
    }
    void send_frame(uint16_t tag, const std::string& payload) {
        Result<std::string> f = encode_frame(tag, payload);
        if (f) write_slowly(*f);
    }
    std::optional<Frame> read_frame(int timeout_ms = 5000) {
        for (;;) {
            // Ask the reader before the socket: one recv may bring several frames, and polling
            // first could wait for bytes that are already here. The timeout starts anew with each
            // poll, so it limits the gap between pieces and not the whole frame.
            if (std::optional<Frame> f = reader_.next()) return f;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // A close, an error and a timeout look the same to the caller: nullopt.
            if (n <= 0) return std::nullopt;
            reader_.feed(buf, static_cast<size_t>(n));
        }
    }
    void hangup() {
        close(fd_);
        // The destructor closes a descriptor of 0 or more; left as it was, this number would be
        // closed twice and might by then belong to another socket.
        fd_ = -1;
    }
    // True when the peer closed (or reset) the connection within the time.
    bool peer_closed(int timeout_ms = 5000) {
        // A close makes the socket readable and recv returns 0; a reset returns -1. Waiting data
        // returns 1, so the answer is false, and that byte is lost to read_frame.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char c;
        return recv(fd_, &c, 1, 0) <= 0;
    }

    // The initiator's half of the key agreement; "" when the channel is up.
    std::string handshake(const unsigned char* key = kDefaultPrimaryKey.data()) {
        using namespace channel;
        // st_ is null until here, and send_record and read_record work on it, so a script must
        // finish the handshake before using them.
        st_ = cipher_state_new(key);
        // One buffer serves both outgoing messages; tag 11 sends its first HS_11_LEN bytes and tag
        // 13 fills it.
        unsigned char out[HS_PROOF_LEN];
        hs_build_11(st_, out);
        send_frame(11, std::string(reinterpret_cast<char*>(out), HS_11_LEN));
        std::optional<Frame> m12 = read_frame();
        // The length is checked first because hs_check_12 is given a bare pointer and cannot tell
        // a short payload. The same holds for tag 14 below.
        if (!m12 || m12->tag != 12 || m12->payload.size() != HS_PROOF_LEN) return "no tag 12";
        if (hs_check_12(st_, reinterpret_cast<const unsigned char*>(m12->payload.data())) != HS_OK) {
            // An empty tag 10 is the agent's refusal. The case with another primary key relies on
            // this branch and on its exact text.
            send_frame(10, "");
            return "tag 12 digest mismatch";
        }
        hs_build_13(st_, out);
        send_frame(13, std::string(reinterpret_cast<char*>(out), HS_PROOF_LEN));
        std::optional<Frame> m14 = read_frame();
        if (!m14 || m14->tag != 14 || m14->payload.size() != HS_PROOF_LEN) return "no tag 14";
        if (hs_check_14(st_, reinterpret_cast<const unsigned char*>(m14->payload.data())) != HS_OK)
            return "tag 14 digest mismatch";
        return "";
    }

    // A message as the agent sends it: record around "NAME blank frame",
    // 0 in the name-layer header, the message tag outside. flip_offset >= 0
    // flips one bit of the record.
    void send_record(uint16_t tag, const std::string& payload, const std::string& name = "MNGR",
                     int flip_offset = -1) {
        // The layers go on from the inside out: message frame, name, frame with tag 0, sealed
        // record, and last the outer frame with the message's tag. read_record takes them off in
        // the opposite order.
        Result<std::string> named = name_wrap(name, Frame{tag, payload});
        Result<std::string> layer = encode_frame(0, *named);
        // record_size gives the room needed for this length of plain text; the string is cut to
        // what record_seal reports once it has written.
        std::string rec(static_cast<size_t>(channel::record_size(static_cast<int>(layer->size()))), '\0');
        auto* out = reinterpret_cast<unsigned char*>(rec.data());
        unsigned char seq[channel::BLOCK_LEN];
        // Copied before sealing, so that a spoiled record can put the old value back.
        std::memcpy(seq, st_->send_seq, sizeof seq);
        int n = channel::record_seal(st_, reinterpret_cast<const unsigned char*>(layer->data()),
                                     static_cast<int>(layer->size()), out, static_cast<int>(rec.size()));
        rec.resize(static_cast<size_t>(n));
        if (flip_offset >= 0) {
            // The offset counts from the start of the sealed record and must lie inside it.
            rec[static_cast<size_t>(flip_offset)] ^= 0x01;
            // A dropped record must not cost the receiver's next sequence number.
            std::memcpy(st_->send_seq, seq, sizeof seq);
        }
        // The outer frame is built after the flip, so its framing is sound and the manager finds
        // the damage in the record check, not while splitting the stream.
        Result<std::string> outer = encode_frame(tag, rec);
        write_slowly(*outer);
    }

    // The next record opened and unwrapped; the result of record_open when
    // it is dropped.
    struct Opened {
        // From 0 up this is the length of the opened text; below 0 it is the failure code, and
        // then layer_tag and message keep their defaults while outer_tag is still set.
        int rc = 0;
        uint16_t outer_tag = 0;
        uint16_t layer_tag = 0;
        Message message;
    };
    std::optional<Opened> read_record() {
        std::optional<Frame> f = read_frame();
        // nullopt stands for no frame at all or, further down, a record that opened but held a
        // malformed layer. A record that failed its check is returned with its code instead, so a
        // script can tell the two apart.
        if (!f) return std::nullopt;
        Opened o;
        o.outer_tag = f->tag;
        unsigned char* cursor = nullptr;
        // On success cursor points at the opened text and the return value is its length; the two
        // form the view that leading_frame reads. The text must stay alive until name_unwrap is
        // done with it.
        o.rc = channel::record_open(st_, reinterpret_cast<unsigned char*>(f->payload.data()),
                                    static_cast<int>(f->payload.size()), &cursor);
        if (o.rc < 0) return o;
        Result<Frame> layer = leading_frame(std::string_view(reinterpret_cast<char*>(cursor), static_cast<size_t>(o.rc)));
        if (!layer) return std::nullopt;
        o.layer_tag = layer->tag;
        Result<Message> m = name_unwrap(layer->payload);
        if (!m) return std::nullopt;
        o.message = *m;
        return o;
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    // In host byte order, converted once in the constructor.
    uint16_t port_ = 0;
    std::thread worker_;
    // Keeps bytes beyond the frame just returned, for the next read_frame call.
    FrameReader reader_;
    // Made by handshake, used by the script's thread and freed in the destructor after the join.
    channel::CipherState* st_ = nullptr;
};

class SessionTest : public ::testing::Test {
protected:
    Options options() {
        Options o;
        o.host = "127.0.0.1";
        o.port = agent.port();
        o.source = ipv4_text(random_loopback_source());
        o.reply_timeout = 2000ms;
        return o;
    }
    // As a member of the fixture it is destroyed after the test body, so a Session made there is
    // already gone when the destructor waits for the script.
    ScriptedAgent agent;
};

TEST_F(SessionTest, KeyAgreementThenMessagesBothWays) {
    // A script runs in another thread and reports by its return value: empty for success,
    // otherwise the reason. The test compares it at its end, where get() also waits for the script
    // to finish.
    auto verdict = agent.run([](ScriptedAgent& a) -> std::string {
        if (std::string e = a.handshake(); !e.empty()) return e;
        std::optional<ScriptedAgent::Opened> r = a.read_record();
        if (!r || r->rc < 0) return "request not opened";
        // The request's tag shows twice, on the outer frame and on the inner message; the layer
        // between them carries 0.
        if (r->outer_tag != 25 || r->layer_tag != 0) return "outer/name-layer tags not 25/0";
        if (r->message.sender != "MNGR" || r->message.tag != 25) return "request not named MNGR, tag 25";
        if (r->message.payload != "\"admin\" \"ovek\"") return "payload " + r->message.payload;
        // Sent before the menu to tempt login into taking it as its clock report.
        a.send_record(98, "periodic clock");
        a.send_record(211, "29 \"Controls/Auto Launch\"");
        a.send_record(211, "21 \"System\"");
        // The empty tag 212 ends the menu rows of tag 211. The clock report that counts is the one
        // after it, so login must read on past this message.
        a.send_record(212, "");
        a.send_record(98, "\"2026 12 21 10 :30\" \"1/2 3/4 5/6\"");
        return "";
    });
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_TRUE(s->is_protected());
    Result<LoginResult> login = s->login("admin", "ovek");
    ASSERT_TRUE(login.ok()) << login.error().text;
    // Asserted, not just expected, because the lines below index two entries.
    ASSERT_EQ(login->menu.size(), 2u);
    EXPECT_EQ(login->menu[0].id, 29);
    EXPECT_EQ(login->menu[0].name, "Controls/Auto Launch");
    EXPECT_EQ(login->menu[1].name, "System");
    // The clock report before the menu is not the login's.
    EXPECT_EQ(login->clock_report, "\"2026 12 21 10 :30\" \"1/2 3/4 5/6\"");
    EXPECT_EQ(verdict.get(), "");
}

TEST_F(SessionTest, LoginRefusalCarriesTheAgentsText) {
    auto verdict = agent.run([](ScriptedAgent& a) -> std::string {
        if (std::string e = a.handshake(); !e.empty()) return e;
        // The refusal goes out only after a request has come in, so it answers the login and is
        // not there ahead of it.
        if (!a.read_record()) return "no request";
        a.send_record(27, "Failed to login! Incorrect ID/Pwd. Times: 1");
        return "";
    });
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    Result<LoginResult> login = s->login("admin", "wrong");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().code, Errc::login_refused);
    // The error text is the agent's payload word for word, so the user sees the count of attempts
    // too.
    EXPECT_EQ(login.error().text, "Failed to login! Incorrect ID/Pwd. Times: 1");
    EXPECT_EQ(verdict.get(), "");
}

// How each way of failing the key agreement is reported, and what the agent
// side sees of it.
struct HandshakeFailure {
    const char* what;
    // Plays the agent and returns "" if the manager also behaved as expected on the wire.
    std::function<std::string(ScriptedAgent&)> script;
    Errc code;
    // A part of the error text that must be there; the rest of the wording is free to change.
    const char* says;
};

class SessionHandshake : public SessionTest, public ::testing::WithParamInterface<HandshakeFailure> {};

TEST_P(SessionHandshake, FailureIsReportedClearly) {
    const HandshakeFailure& c = GetParam();
    auto verdict = agent.run(c.script);
    Options o = options();
    // Shorter than in the other tests, because the silent case waits for the whole of it.
    o.reply_timeout = 500ms;
    Result<Session> s = Session::open(o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, c.code) << s.error().text;
    EXPECT_NE(s.error().text.find(c.says), std::string::npos) << s.error().text;
    EXPECT_EQ(verdict.get(), "");
}

// Sixteen single characters, because a string literal would add a terminating zero and not fit the
// array.
const unsigned char OtherKey[16] = {'a', 'n', 'o', 't', 'h', 'e', 'r', '-', 'k', 'e', 'y', '-', '1', '2', '3', '4'};

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionHandshake,
    ::testing::Values(
        HandshakeFailure{"tag 10 instead of 11",
                         [](ScriptedAgent& a) {
                             a.send_frame(10, "");
                             return std::string();
                         },
                         Errc::handshake_refused, "tag 10"},
        HandshakeFailure{"silence",
                         [](ScriptedAgent& a) {
                             // Nothing is sent, so the manager should give up after its 500 ms and
                             // close; 3 seconds leave ample room for that.
                             return a.peer_closed(3000) ? std::string() : std::string("manager stayed");
                         },
                         Errc::timeout, "tag 11"},
        HandshakeFailure{"other primary key: the agent refuses tag 12",
                         [](ScriptedAgent& a) {
                             // The manager's proof in tag 12 does not fit this key, so handshake
                             // answers with tag 10. The first case sends the same tag in place of
                             // tag 11; coming after tag 12, it must be reported as a matter of the
                             // primary key.
                             std::string e = a.handshake(OtherKey);
                             return e == "tag 12 digest mismatch" ? std::string() : "handshake: " + e;
                         },
                         Errc::handshake_refused, "primary key"},
        HandshakeFailure{"tag 11 of 31 bytes",
                         [](ScriptedAgent& a) {
                             // One byte short. The manager must say so with tag 10 and not simply
                             // hang up.
                             a.send_frame(11, std::string(31, 'n'));
                             std::optional<Frame> f = a.read_frame();
                             return f && f->tag == 10 ? std::string() : std::string("no tag 10 back");
                         },
                         Errc::handshake_protocol, "tag 11 of 32 bytes"},
        HandshakeFailure{"forged proof in tag 13",
                         [](ScriptedAgent& a) {
                             // Tag 11 carries nothing the manager can check yet, so 32 bytes of
                             // filler are enough to draw out tag 12.
                             a.send_frame(11, std::string(32, 'n'));
                             if (!a.read_frame()) return std::string("no tag 12");
                             // The 48 bytes have the right length, so the failure is one of
                             // digest, handshake_digest, and not handshake_protocol as for the
                             // short tag 11.
                             a.send_frame(13, std::string(48, 'f'));
                             std::optional<Frame> f = a.read_frame();
                             return f && f->tag == 10 ? std::string() : std::string("no tag 10 back");
                         },
                         Errc::handshake_digest, "tag 13"},
        HandshakeFailure{"connection closed after tag 12",
                         [](ScriptedAgent& a) {
                             a.send_frame(11, std::string(32, 'n'));
                             if (!a.read_frame()) return std::string("no tag 12");
                             // Closing after tag 12 has arrived leaves the manager waiting for tag
                             // 13; it must report the close at once and not as a timeout.
                             a.hangup();
                             return std::string();
                         },
                         Errc::closed, "closed"}),
    [](const ::testing::TestParamInfo<HandshakeFailure>& i) { return "case" + std::to_string(i.index); });

TEST_F(SessionTest, RecordsFailingTheirChecksAreDroppedAndTheSessionGoesOn) {
    auto verdict = agent.run([](ScriptedAgent& a) -> std::string {
        if (std::string e = a.handshake(); !e.empty()) return e;
        // Bits flipped in the digest, the clear chaining value, the
        // sequence block and the frame; every copy fails and is dropped.
        for (int offset : {0, 20, 40, 60}) a.send_record(100, "forged", "MNGR", offset);
        // Sealed with the sequence number the four spoiled records gave back, so it is the one the
        // manager still expects.
        a.send_record(100, "genuine");
        // The manager's corrupted record fails here and does not consume a
        // sequence number: its next record opens.
        std::optional<ScriptedAgent::Opened> bad = a.read_record();
        if (!bad || bad->rc != channel::RECORD_BAD_DIGEST) return "corrupted record not refused by digest";
        std::optional<ScriptedAgent::Opened> good = a.read_record();
        if (!good || good->rc < 0 || good->message.payload != "after") return "next record not accepted";
        return "";
    });
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    // A single receive passes over the four spoiled records and returns the first that opens.
    Result<Message> m = s->receive(2000ms);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m->payload, "genuine");
    EXPECT_EQ(s->dropped_records(), 4u);
    // Sending succeeds although the record is damaged; the script's side is where the damage is
    // found.
    ASSERT_TRUE(s->send_corrupted(7, "before", 50, 3).ok());
    ASSERT_TRUE(s->send(7, "after").ok());
    EXPECT_EQ(verdict.get(), "");
}

TEST_F(SessionTest, MessagesTooLongForTheAgentAreRefusedBeforeSending) {
    auto verdict = agent.run([](ScriptedAgent& a) -> std::string {
        if (std::string e = a.handshake(); !e.empty()) return e;
        // This is the first record the script sees. Its size shows that nothing of the refused
        // message went out and that the session still works after the refusal.
        std::optional<ScriptedAgent::Opened> r = a.read_record();
        if (!r || r->rc < 0) return "largest message not received";
        // The record of 2048 bytes is the most the agent reads.
        return r->message.payload.size() == 1987 ? "" : "size " + std::to_string(r->message.payload.size());
    });
    Result<Session> s = Session::open(options());
    ASSERT_TRUE(s.ok()) << s.error().text;
    // One byte more than the longest payload that fits; the next length down, 1987, is sent below.
    Status too_long = s->send(300, std::string(1988, 'p'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().code, Errc::too_long);
    ASSERT_TRUE(s->send(300, std::string(1987, 'p')).ok());
    EXPECT_EQ(verdict.get(), "");
}

TEST(SessionOpen, RefusedPortAndLocalSourceAreReported) {
    // A port nobody listens on: bind one, close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 again: the kernel picks a free port, and closing the socket leaves that port with no
    // listener.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    Options o;
    o.port = ntohs(a.sin_port);
    o.source = "127.0.0.9";
    Result<Session> refused = Session::open(o);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, Errc::connect_refused);
    EXPECT_NE(refused.error().text.find("refused"), std::string::npos);

    ScriptedAgent agent;
    // The verdict is empty only if a connection was accepted and then ended without a byte from
    // the manager. The source is thus refused after connecting but before the key agreement
    // starts.
    auto verdict = agent.run([](ScriptedAgent& s) { return s.peer_closed() ? "" : std::string("not closed"); });
    Options local;
    local.port = agent.port();
    local.source = "127.0.0.1";
    Result<Session> s = Session::open(local);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, Errc::local_source);
    EXPECT_NE(s.error().text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(verdict.get(), "");
}

TEST(Addresses, RandomLoopbackSourceStaysInRangeAndAvoidsTheLocalAddress) {
    for (int i = 0; i < 2000; ++i) {
        // The address comes in network byte order, so it is turned round before being compared as
        // a number.
        uint32_t a = ntohl(random_loopback_source());
        ASSERT_GE(a, 0x7f000002u);
        ASSERT_LE(a, 0x7ffffffeu);
    }
    Result<std::string> src = default_source("127.0.0.1");
    ASSERT_TRUE(src.ok());
    EXPECT_NE(*src, "127.0.0.1");
    // rfind with position 0 tests for a prefix: the source is still a loopback address.
    EXPECT_EQ(src->rfind("127.", 0), 0u);
}

TEST(PrimaryKey, ParsesHexAndRefusesOtherText) {
    // Two hex digits make a byte, so a 16-byte key takes exactly 32 digits.
    Result<std::array<unsigned char, 16>> k = parse_primary_key("4f56454b2d5052494d4152592d4b4559");
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, kDefaultPrimaryKey);
    // Empty, too short, the right length with two characters that are not hex, and one byte too
    // long.
    for (const char* bad : {"", "4f56", "4f56454b2d5052494d4152592d4b45zz", "4f56454b2d5052494d4152592d4b455900"})
        EXPECT_FALSE(parse_primary_key(bad).ok()) << bad;
}

}  // namespace
}  // namespace manager
