// The agent's handshake handlers and record filters, driven through the real
// frame reader and command table over a socketpair: the test holds the other
// end and plays the peer with the record primitives.
#include "channel/cipher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/loop.h"
#include "core/vars.h"
#include "hex.h"
#include "protocol/handler.h"
#include "protocol/login.h"

using namespace channel_test;
using core::Connection;

namespace {

// Filled by the double of remote_connection_accept below: the connection, and 1 if the agent was
// the initiator or 0 if it was the responder. An entry means the handshake came to its end.
std::vector<std::pair<Connection*, int>> Accepted;

struct Message {
    Connection* c;
    uint16_t tag;
    std::string payload;
};
std::vector<Message> Received;

constexpr uint16_t ECHO_TAG = 7000;

// Copies the payload, since Received is read after the call has returned. The length bounds the
// copy, so an empty payload gives an empty string.
void capture(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    Received.push_back({c, tag, std::string(payload, length)});
}

}  // namespace

// Doubles for what later modules provide; weak, so a linked real definition wins.
namespace protocol {
__attribute__((weak)) int remote_connection_accept(Connection* c, int initiator) {
    Accepted.emplace_back(c, initiator);
    c->conn_class = core::CONN_REMOTE;
    return 0;
}
__attribute__((weak)) void userapp_relay_data_uapp(Connection*, uint16_t, uint16_t, char*) {}
__attribute__((weak)) void userapp_relay_data_mngr(Connection*, uint16_t, uint16_t, char*) {}
}  // namespace protocol

namespace {

using namespace channel;

class AgentEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        core::config_defaults();
        protocol::handler_init();
        cipher_init();
        // Gives the test a tag of its own that any connection class may use, so what comes out of
        // the record layer can be seen in Received.
        protocol::CommandEntry echo[] = {{ECHO_TAG, capture, protocol::CLASS_ANY, 0}};
        protocol::tcp_handlers_add(0, nullptr, echo, 1, nullptr);
    }
    void TearDown() override { protocol::handler_release(); }
};
const auto* const Env = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

struct Frame {
    uint16_t tag;
    Bytes payload;
};

// The header is four bytes, both numbers low byte first: 0000d400 is length 0 and tag 0xd4 = 212.
// A frame that is cut short ends the loop, and the check below then reports the leftover bytes.
std::vector<Frame> split_frames(const Bytes& b) {
    std::vector<Frame> out;
    size_t i = 0;
    while (i + 4 <= b.size()) {
        size_t len = b[i] | b[i + 1] << 8;
        uint16_t tag = static_cast<uint16_t>(b[i + 2] | b[i + 3] << 8);
        if (i + 4 + len > b.size()) break;
        out.push_back({tag, Bytes(b.begin() + static_cast<long>(i) + 4, b.begin() + static_cast<long>(i + 4 + len))});
        i += 4 + len;
    }
    EXPECT_EQ(i, b.size()) << "trailing partial frame";
    return out;
}

// Reads the frames a connection has to offer until the socket is drained.
void pump(Connection* c) {
    // The zero timeout is enough, as both ends live in this process and what was sent is already
    // there. The bound of 1000 keeps a connection that stays readable without progress from
    // hanging the test.
    for (int i = 0; i < 1000 && !c->dead(); ++i) {
        pollfd p{c->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        protocol::handle_connection(c);
    }
}

struct StateDeleter {
    void operator()(CipherState* st) const { cipher_state_free(st); }
};

// One agent connection; the test holds the peer's end of the socket.
class AgentLink : public ::testing::Test {
protected:
    void SetUp() override {
        Accepted.clear();
        Received.clear();
        int sv[2];
        // Non-blocking, because receive() reads until nothing is left and would otherwise hang
        // there.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        agent_ = core::proxy_add_connection(sv[0], htonl(0x7f000002), 40000);
        ASSERT_NE(agent_, nullptr);
        peer_fd_ = sv[1];
        unsigned char pk[16];
        // The peer must hold the agent's own primary key, or no proof in the handshake would check
        // out.
        cipher_get_primary_key(pk);
        peer_.reset(cipher_state_new(pk));
    }

    void TearDown() override {
        // Failure tests leave the agent's connection dead but not yet reaped, so this may destroy
        // one that is already closed. Reaping comes after, as the second step.
        for (int i = 0; i < core::global.connection_count; ++i) core::destroy_connection(core::global.connections[i]);
        core::reap_connections();
        close(peer_fd_);
    }

    void send_bytes(const Bytes& b) { ASSERT_EQ(write(peer_fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void send_frame(uint16_t tag, const Bytes& payload) { send_bytes(frame(tag, payload)); }
    void send_frame(uint16_t tag, const unsigned char* p, size_t n) { send_frame(tag, bytes_of(p, n)); }

    // Seals an inner frame with the peer's state and sends it as a record.
    void send_record(const Bytes& inner) { send_frame(0, seal(inner)); }
    // Each call uses up the next sequence number of peer_, so sealed records that are kept for
    // later must still be sent in the order they were sealed.
    Bytes seal(const Bytes& inner) {
        Bytes rec(static_cast<size_t>(record_size(static_cast<int>(inner.size()))));
        EXPECT_EQ(record_seal(peer_.get(), inner.data(), static_cast<int>(inner.size()), rec.data(),
                              static_cast<int>(rec.size())),
                  static_cast<int>(rec.size()));
        return rec;
    }

    // Everything the agent has written so far; notes whether it has closed.
    Bytes receive() {
        Bytes out;
        unsigned char buf[4096];
        for (;;) {
            ssize_t n = read(peer_fd_, buf, sizeof buf);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
                continue;
            }
            // A read of 0 is the agent's close; -1 is taken to mean that the socket is drained.
            // The flag is never reset, as each test gets a fixture of its own.
            if (n == 0) peer_closed_ = true;
            break;
        }
        return out;
    }

    // Uses EXPECT because ASSERT cannot stand in a function that returns a value; the early return
    // keeps fs[0] from being read when nothing arrived.
    Frame expect_one_frame(uint16_t tag, size_t length) {
        std::vector<Frame> fs = split_frames(receive());
        EXPECT_EQ(fs.size(), 1u);
        if (fs.empty()) return {};
        EXPECT_EQ(fs[0].tag, tag);
        EXPECT_EQ(fs[0].payload.size(), length);
        return fs[0];
    }

    // The agent accepted the connection: tag 11 is out, hs_state 1.
    Bytes agent_initiates() {
        EXPECT_EQ(cipher_handshake_start(agent_), 0);
        return expect_one_frame(11, 32).payload;
    }

    // The agent opened the connection and got the peer's tag 11: hs_state 2.
    Frame agent_responds() {
        // Here peer_ is the initiator. The tag 12 comes back unchecked: a test that goes on must
        // pass it to hs_check_12 before building tag 13.
        unsigned char t11[32];
        EXPECT_EQ(hs_build_11(peer_.get(), t11), HS_OK);
        send_frame(11, t11, 32);
        pump(agent_);
        return expect_one_frame(12, 48);
    }

    // The agent initiated and has answered a genuine tag 12: hs_state 3.
    Frame agent_awaits_14() {
        // Here peer_ is the responder and builds its tag 12 over the nonce the agent really sent.
        // The returned tag 13 is not checked yet; establish() does that before it builds tag 14.
        Bytes t11 = agent_initiates();
        unsigned char t12[48];
        EXPECT_EQ(hs_build_12(peer_.get(), t11.data(), t12), HS_OK);
        send_frame(12, t12, 48);
        pump(agent_);
        return expect_one_frame(13, 48);
    }

    // A complete handshake with the agent as initiator.
    void establish() {
        Frame t13 = agent_awaits_14();
        ASSERT_EQ(hs_check_13(peer_.get(), t13.payload.data()), HS_OK);
        unsigned char t14[48];
        ASSERT_EQ(hs_build_14(peer_.get(), t14), HS_OK);
        send_frame(14, t14, 48);
        pump(agent_);
        ASSERT_FALSE(agent_->dead());
        ASSERT_EQ(agent_->channel_state->hs_state, HS_ESTABLISHED);
        ASSERT_EQ(Accepted.size(), 1u);
    }

    // Opens one record the agent sent; returns its inner frame.
    Frame open_record(const Frame& outer) {
        // Works on a copy because record_open takes a writable buffer. The inner frame is cut out
        // by the length in its own header, which leaves the padding behind; at least 4 bytes must
        // be there to read that header.
        Bytes rec = outer.payload;
        unsigned char* cursor = nullptr;
        int n = record_open(peer_.get(), rec.data(), static_cast<int>(rec.size()), &cursor);
        EXPECT_GE(n, 4);
        if (n < 4) return {};
        std::vector<Frame> inner = split_frames(Bytes(cursor, cursor + 4 + (cursor[0] | cursor[1] << 8)));
        EXPECT_EQ(inner.size(), 1u);
        return inner.empty() ? Frame{} : inner[0];
    }

    Connection* agent_ = nullptr;
    int peer_fd_ = -1;
    bool peer_closed_ = false;
    std::unique_ptr<CipherState, StateDeleter> peer_;
};

TEST_F(AgentLink, RegistersTheHandshakeTagsForEveryClassWithoutAMenuEntry) {
    struct {
        uint32_t tag;
        protocol::Handler handler;
    } expected[] = {{10, cipher_handshake_err},
                    {11, cipher_handshake_1st},
                    {12, cipher_handshake_2nd},
                    {13, cipher_handshake_3rd},
                    {14, cipher_handshake_4th}};
    for (const auto& e : expected) {
        int i = protocol::find_handler(e.tag);
        ASSERT_GE(i, 0) << e.tag;
        EXPECT_EQ(protocol::Protocol[i].handler, e.handler) << e.tag;
        EXPECT_EQ(protocol::Protocol[i].class_mask, protocol::CLASS_ANY) << e.tag;
    }
    protocol::fmenu_query(agent_, 0, 0, nullptr);
    EXPECT_EQ(to_hex(receive()), "0000d400");  // only the closing tag 212
}

TEST_F(AgentLink, AsInitiatorSendsANonceAndCompletesTheHandshake) {
    Bytes t11 = agent_initiates();
    ASSERT_NE(agent_->channel_state, nullptr);
    EXPECT_EQ(agent_->channel_state->hs_state, HS_AWAIT_12);
    EXPECT_EQ(bytes_of(agent_->channel_state->nonce_i, 32), t11);
    EXPECT_EQ(bytes_of(agent_->channel_state->primary_key, 16), from_hex("4f56454b2d5052494d4152592d4b4559"));

    unsigned char t12[48];
    ASSERT_EQ(hs_build_12(peer_.get(), t11.data(), t12), HS_OK);
    send_frame(12, t12, 48);
    pump(agent_);
    Frame t13 = expect_one_frame(13, 48);
    EXPECT_EQ(agent_->channel_state->hs_state, HS_AWAIT_14);
    ASSERT_EQ(hs_check_13(peer_.get(), t13.payload.data()), HS_OK);
    // Acceptance waits for the peer's last proof: sending tag 13 must not yet accept the
    // connection.
    EXPECT_TRUE(Accepted.empty());

    unsigned char t14[48];
    ASSERT_EQ(hs_build_14(peer_.get(), t14), HS_OK);
    send_frame(14, t14, 48);
    pump(agent_);
    EXPECT_EQ(agent_->channel_state->hs_state, HS_ESTABLISHED);
    ASSERT_EQ(Accepted.size(), 1u);
    EXPECT_EQ(Accepted[0], std::make_pair(agent_, 1));
    EXPECT_EQ(agent_->recv_chain->data, cipher_recv);
    EXPECT_EQ(agent_->send_chain->data, cipher_send);
    // The initiator has nothing to send at the end: tag 14 completes its side in silence.
    EXPECT_TRUE(receive().empty());
    EXPECT_FALSE(peer_closed_);
}

TEST_F(AgentLink, AsResponderSendsTag14InClearThenProtects) {
    Frame t12 = agent_responds();
    EXPECT_EQ(agent_->channel_state->hs_state, HS_AWAIT_13);
    ASSERT_EQ(hs_check_12(peer_.get(), t12.payload.data()), HS_OK);
    unsigned char t13[48];
    ASSERT_EQ(hs_build_13(peer_.get(), t13), HS_OK);
    send_frame(13, t13, 48);
    pump(agent_);
    ASSERT_EQ(Accepted.size(), 1u);
    EXPECT_EQ(Accepted[0], std::make_pair(agent_, 0));
    EXPECT_EQ(agent_->channel_state->hs_state, HS_ESTABLISHED);

    // The tag 14 frame is plain; what follows it is a record.
    core::send_cmd(agent_, ECHO_TAG, "%s", "after");
    std::vector<Frame> fs = split_frames(receive());
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].tag, 14);
    ASSERT_EQ(hs_check_14(peer_.get(), fs[0].payload.data()), HS_OK);
    // "after" and its header are 9 bytes; with the 16 of the sequence block that is 25, padded to
    // 32, plus 32 bytes outside the encrypted part.
    EXPECT_EQ(fs[1].payload.size(), 64u);
    Frame inner = open_record(fs[1]);
    EXPECT_EQ(inner.tag, ECHO_TAG);
    EXPECT_EQ(std::string(inner.payload.begin(), inner.payload.end()), "after");
}

TEST_F(AgentLink, EstablishedChannelCarriesRecordsBothWays) {
    establish();
    // The empty text makes a record that holds a bare header. The rounds share one channel, so the
    // sequence numbers of both directions must move on from record to record.
    for (const char* text : {"hello", "", "a longer payload that spans several cipher blocks"}) {
        Received.clear();
        send_record(text_frame(ECHO_TAG, text));
        pump(agent_);
        ASSERT_EQ(Received.size(), 1u) << text;
        EXPECT_EQ(Received[0].payload, text);

        core::send_cmd(agent_, ECHO_TAG, "re: %s", text);
        std::vector<Frame> fs = split_frames(receive());
        ASSERT_EQ(fs.size(), 1u);
        Frame inner = open_record(fs[0]);
        EXPECT_EQ(inner.tag, ECHO_TAG);
        EXPECT_EQ(std::string(inner.payload.begin(), inner.payload.end()), std::string("re: ") + text);
    }
}

// The agent's send state, copied: the same keys, chaining value and counter,
// so it seals exactly the records the agent is about to send.
std::unique_ptr<CipherState, StateDeleter> mirror_of(const CipherState* agent) {
    std::unique_ptr<CipherState, StateDeleter> m(cipher_state_new(agent->primary_key));
    std::memcpy(m->nonce_i, agent->nonce_i, NONCE_LEN);
    std::memcpy(m->nonce_r, agent->nonce_r, NONCE_LEN);
    EXPECT_EQ(cipher_generate_keys(m.get()), 0);
    std::memcpy(m->send_iv, agent->send_iv, BLOCK_LEN);
    std::memcpy(m->send_seq, agent->send_seq, BLOCK_LEN);
    return m;
}

// An inner frame of n bytes in all (header included), tag 339, bytes that
// differ from frame to frame.
Bytes data_frame(size_t n, unsigned seed) {
    Bytes f(n);
    f[0] = static_cast<unsigned char>((n - 4) & 0xff);
    f[1] = static_cast<unsigned char>((n - 4) >> 8);
    f[2] = 339 & 0xff;
    f[3] = 339 >> 8;
    for (size_t i = 4; i < n; ++i) f[i] = static_cast<unsigned char>(i * 7 + seed * 13);
    return f;
}

// What the old path wrote for a frame: the record in a frame of tag 0.
Bytes expected_record(CipherState* mirror, const Bytes& inner) {
    Bytes out(4 + static_cast<size_t>(record_size(static_cast<int>(inner.size()))));
    int n = record_seal(mirror, inner.data(), static_cast<int>(inner.size()), out.data() + 4,
                        static_cast<int>(out.size() - 4));
    EXPECT_EQ(n, static_cast<int>(out.size() - 4));
    out[0] = static_cast<unsigned char>(n & 0xff);
    out[1] = static_cast<unsigned char>(n >> 8);
    out[2] = out[3] = 0;
    return out;
}

// Frame sizes at every boundary of the record (one below, at and past a
// block) up to the largest frame, repeated so that records fall at every
// offset of the queue's nodes.
std::vector<size_t> boundary_sizes() {
    std::vector<size_t> sizes;
    for (size_t n : {4, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 1315, 1316, 1317, 2032, 2047, 2048})
        sizes.push_back(n);
    std::vector<size_t> all;
    for (int round = 0; round < 12; ++round) all.insert(all.end(), sizes.begin(), sizes.end());
    return all;
}

// A frame that is queued is sealed straight into the output queue; on the
// wire that must be the very bytes of one written at once.
TEST_F(AgentLink, RecordsSealedIntoTheQueueAreTheBytesOfWrittenOnes) {
    establish();
    receive();
    auto mirror = mirror_of(agent_->channel_state);
    std::vector<size_t> sizes = boundary_sizes();
    Bytes expected;
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "queued (deferred writes)" : "written at once");
        expected.clear();
        Bytes got;
        {
            std::unique_ptr<core::DeferredWrites> scope(deferred ? new core::DeferredWrites : nullptr);
            for (size_t i = 0; i < sizes.size(); ++i) {
                Bytes f = data_frame(sizes[i], static_cast<unsigned>(i));
                Bytes r = expected_record(mirror.get(), f);
                expected.insert(expected.end(), r.begin(), r.end());
                core::queue_data(agent_, f.data(), static_cast<int>(f.size()));
                if (!deferred) {
                    Bytes now = receive();
                    ASSERT_EQ(now.size(), r.size()) << "frame " << i << " was not written at once";
                    got.insert(got.end(), now.begin(), now.end());
                }
            }
            if (deferred) {
                EXPECT_TRUE(receive().empty()) << "written before the scope ended";
            }
        }
        if (deferred) got = receive();
        EXPECT_EQ(agent_->out_queue, nullptr) << "the end of the scope writes the queue";
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// A socket that takes only part of the queue: the rest waits, frames queued
// meanwhile go behind it, and the stream opens record by record in order.
TEST_F(AgentLink, ShortWritesKeepTheSealedStreamIntact) {
    establish();
    receive();
    int small = 4096;
    ASSERT_EQ(setsockopt(agent_->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto mirror = mirror_of(agent_->channel_state);
    std::vector<size_t> sizes = boundary_sizes();
    Bytes expected, got;
    size_t next = 0;
    auto queue_some = [&](size_t count) {
        for (size_t k = 0; k < count && next < sizes.size(); ++k, ++next) {
            Bytes f = data_frame(sizes[next], static_cast<unsigned>(next));
            Bytes r = expected_record(mirror.get(), f);
            expected.insert(expected.end(), r.begin(), r.end());
            core::queue_data(agent_, f.data(), static_cast<int>(f.size()));
        }
    };
    {
        core::DeferredWrites scope;
        queue_some(sizes.size() / 2);
    }
    ASSERT_NE(agent_->out_queue, nullptr) << "a 4 KiB socket buffer took everything";
    ASSERT_FALSE(agent_->dead());
    // Behind the queue even when the socket has room again.
    got = receive();
    queue_some(sizes.size());
    for (int round = 0; agent_->out_queue && round < 100000; ++round) {
        ASSERT_EQ(core::send_queued_data(agent_), 0);
        Bytes more = receive();
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(agent_->out_queue, nullptr);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    std::vector<Frame> records = split_frames(got);
    ASSERT_EQ(records.size(), sizes.size());
    for (size_t i = 0; i < records.size(); ++i) {
        Frame inner = open_record(records[i]);
        Bytes f = data_frame(sizes[i], static_cast<unsigned>(i));
        ASSERT_EQ(inner.tag, 339) << "record " << i;
        ASSERT_TRUE(inner.payload == Bytes(f.begin() + 4, f.end())) << "record " << i;
    }
}

TEST_F(AgentLink, BadRecordsAreDroppedAndLoggedWhileTheConnectionStays) {
    establish();
    // The records are sealed in the order the agent will get them: r1, r2, overlong, r3. flipped
    // is a copy of r2 and shares its number.
    Bytes r1 = seal(text_frame(ECHO_TAG, "one"));
    Bytes r2 = seal(text_frame(ECHO_TAG, "two"));
    Bytes flipped = r2;
    flipped[flipped.size() - 1] ^= 0x20;
    // A header announcing 100 payload bytes inside a one-block record.
    Bytes overlong = seal({100, 0, ECHO_TAG & 0xff, ECHO_TAG >> 8, 'x', 'y'});
    Bytes r3 = seal(text_frame(ECHO_TAG, "three"));

    // flipped is sent before r2, so r2 opening afterwards shows that a record failing its hash
    // check does not move the agent's sequence number. overlong is properly sealed, so it draws
    // neither of the record errors and is dropped for what is inside. delivered is null where
    // nothing may reach the handler.
    struct Case {
        const char* what;
        Bytes payload;
        const char* log;
        const char* delivered;
    } cases[] = {
        {"genuine", r1, "", "one"},
        {"replay", r1, "cipher_recv: wrong seq #\n", nullptr},
        {"flipped bit", flipped, "cipher_recv: Fail hash check\n", nullptr},
        {"short", Bytes(20, 0), "cipher_recv: short packet (20 bytes)\n", nullptr},
        {"not whole blocks", Bytes(r2.begin(), r2.end() - 1), "", nullptr},
        {"next genuine", r2, "", "two"},
        {"inner frame longer than the record", overlong, "", nullptr},
        {"genuine after that", r3, "", "three"},
    };
    core::log_set_target(core::LogTarget::to_stderr);
    for (const Case& c : cases) {
        Received.clear();
        ::testing::internal::CaptureStderr();
        send_frame(0, c.payload);
        pump(agent_);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, c.log) << c.what;
        EXPECT_FALSE(agent_->dead()) << c.what;
        if (c.delivered) {
            ASSERT_EQ(Received.size(), 1u) << c.what;
            EXPECT_EQ(Received[0].payload, c.delivered) << c.what;
        } else {
            EXPECT_TRUE(Received.empty()) << c.what;
        }
    }
    core::log_set_target(core::LogTarget::none);
    EXPECT_TRUE(receive().empty());
}

TEST_F(AgentLink, Tag11StartsOverWhateverTheState) {
    agent_initiates();
    // Kept only to compare addresses; it must not be followed once tag 11 has replaced the state.
    CipherState* before = agent_->channel_state;
    // The agent had sent its own nonce as initiator; the peer's tag 11 makes it the responder, and
    // Accepted below must say 0.
    Frame t12 = agent_responds();
    EXPECT_NE(agent_->channel_state, before);
    EXPECT_EQ(agent_->channel_state->hs_state, HS_AWAIT_13);
    ASSERT_EQ(hs_check_12(peer_.get(), t12.payload.data()), HS_OK);
    unsigned char t13[48];
    ASSERT_EQ(hs_build_13(peer_.get(), t13), HS_OK);
    send_frame(13, t13, 48);
    pump(agent_);
    Frame t14 = expect_one_frame(14, 48);
    EXPECT_EQ(hs_check_14(peer_.get(), t14.payload.data()), HS_OK);
    ASSERT_EQ(Accepted.size(), 1u);
    EXPECT_EQ(Accepted[0], std::make_pair(agent_, 0));
}

TEST_F(AgentLink, HandshakeEndStacksAroundExistingFiltersAndOnlyOnce) {
    establish();
    // The chains as the acceptance of a remote peer leaves them.
    auto name_recv = +[](Connection*, unsigned char* d, int n, unsigned char** cur) {
        *cur = d;
        return n;
    };
    // The plus turns each lambda into a plain function pointer, the form in which the asserts
    // compare chain entries.
    auto name_send = +[](Connection*, const unsigned char*, int, unsigned char*, int) { return -1; };
    protocol::recv_callback_add(agent_, name_recv);
    protocol::send_callback_add(agent_, name_send);
    // A receive callback goes in behind cipher_recv, a send callback in front of cipher_send. With
    // the chains run from their head, data is decrypted first on the way in and encrypted last on
    // the way out.
    ASSERT_EQ(agent_->recv_chain->data, cipher_recv);
    ASSERT_EQ(agent_->recv_chain->next->data, name_recv);
    ASSERT_EQ(agent_->send_chain->data, name_send);
    ASSERT_EQ(agent_->send_chain->next->data, cipher_send);

    // A second completion would stack the record layer twice: refused, closed.
    EXPECT_EQ(cipher_handshake_end(agent_, 1), -1);
    EXPECT_TRUE(agent_->dead());
    EXPECT_EQ(Accepted.size(), 1u);
    // Still cipher_recv and name_recv: the refusal comes before another receive filter is added.
    EXPECT_EQ(core::list_count(agent_->recv_chain), 2);
}

TEST_F(AgentLink, ReapFreesTheState) {
    agent_initiates();
    ASSERT_NE(agent_->channel_state, nullptr);
    cipher_reap(agent_);
    EXPECT_EQ(agent_->channel_state, nullptr);
    cipher_reap(agent_);  // a connection without state
}

// The failure table: what each bad message draws, from each handshake state.
enum class Setup { no_state, awaiting_12, awaiting_13, awaiting_14 };

// draws_tag10 tells whether the agent sends an empty tag 10 before it closes; it closes in each
// case of the table.
struct FailureCase {
    const char* name;
    Setup setup;
    uint16_t tag;
    int length;
    bool draws_tag10;
};

// googletest finds this by the type of its argument and prints the name; without it a failing case
// would show as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HandshakeFailure : public AgentLink, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandshakeFailure, ClosesWithOrWithoutTag10) {
    const FailureCase& fc = GetParam();
    // The helpers read the agent's own handshake frames from the socket, so the receive() below
    // sees only what the bad message draws.
    switch (fc.setup) {
        case Setup::no_state:
            break;
        case Setup::awaiting_12:
            agent_initiates();
            break;
        case Setup::awaiting_13:
            agent_responds();
            break;
        case Setup::awaiting_14:
            agent_awaits_14();
            break;
    }
    core::log_set_target(core::LogTarget::to_stderr);
    ::testing::internal::CaptureStderr();
    // Right length for a proof, but not a genuine one.
    send_frame(fc.tag, Bytes(static_cast<size_t>(fc.length), 0x5c));
    pump(agent_);
    std::string log = ::testing::internal::GetCapturedStderr();
    core::log_set_target(core::LogTarget::none);

    EXPECT_TRUE(agent_->dead());
    EXPECT_EQ(to_hex(receive()), fc.draws_tag10 ? "00000a00" : "");
    // Set by the receive() just above, which reads on to the close; the two checks must keep their
    // order.
    EXPECT_TRUE(peer_closed_);
    EXPECT_EQ(log, fc.draws_tag10 ? "cipher_handshake_err\n" : "");
    if (fc.draws_tag10 && agent_->channel_state) {
        EXPECT_EQ(agent_->channel_state->hs_state, HS_FAILED);
    }
    EXPECT_TRUE(Accepted.empty());
}

// Tags 12 to 14 in a wrong state or of a wrong length close the connection without a word, and
// draw a tag 10 only when they come in time, at full length, with a bad digest. Tag 11 of a length
// other than 32 draws one in the states tried, and so does a tag 10 itself. Tag 11 of 32 bytes is
// left out because it would start a handshake.
const FailureCase failure_cases[] = {
    {"Tag11Of31Bytes", Setup::no_state, 11, 31, true},
    {"Tag11Of33Bytes", Setup::awaiting_12, 11, 33, true},
    {"Tag11Empty", Setup::awaiting_13, 11, 0, true},
    {"Tag12WithoutState", Setup::no_state, 12, 48, false},
    {"Tag12AtResponder", Setup::awaiting_13, 12, 48, false},
    {"Tag12AwaitingTag14", Setup::awaiting_14, 12, 48, false},
    {"Tag12Of47Bytes", Setup::awaiting_12, 12, 47, false},
    {"Tag12BadDigest", Setup::awaiting_12, 12, 48, true},
    {"Tag13WithoutState", Setup::no_state, 13, 48, false},
    {"Tag13AtInitiator", Setup::awaiting_12, 13, 48, false},
    {"Tag13Of49Bytes", Setup::awaiting_13, 13, 49, false},
    {"Tag13BadDigest", Setup::awaiting_13, 13, 48, true},
    {"Tag14WithoutState", Setup::no_state, 14, 48, false},
    {"Tag14AtResponder", Setup::awaiting_13, 14, 48, false},
    {"Tag14AwaitingTag12", Setup::awaiting_12, 14, 48, false},
    {"Tag14Empty", Setup::awaiting_14, 14, 0, false},
    {"Tag14BadDigest", Setup::awaiting_14, 14, 48, true},
    {"Tag10WithoutState", Setup::no_state, 10, 0, true},
    {"Tag10MidHandshake", Setup::awaiting_14, 10, 0, true},
};

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, HandshakeFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(AgentToAgent, HandshakeBetweenTwoAgentConnectionsThenTraffic) {
    Accepted.clear();
    Received.clear();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Connection* accepted = core::proxy_add_connection(sv[0], htonl(0x7f000002), 40000);
    Connection* opened = core::proxy_add_connection(sv[1], htonl(0x7f000003), 7000);
    ASSERT_TRUE(accepted && opened);
    ASSERT_EQ(cipher_handshake_start(accepted), 0);
    // Two rounds do the work: opened answers with 12 and accepted with 13, then opened checks it,
    // sends 14 and is accepted first, and accepted finishes on that 14. The other rounds find
    // nothing to read. That is why opened is Accepted[0].
    for (int i = 0; i < 4; ++i) {
        pump(opened);
        pump(accepted);
    }
    ASSERT_FALSE(accepted->dead() || opened->dead());
    ASSERT_EQ(Accepted.size(), 2u);
    EXPECT_EQ(Accepted[0], std::make_pair(opened, 0));
    EXPECT_EQ(Accepted[1], std::make_pair(accepted, 1));

    for (int round = 0; round < 3; ++round) {
        core::send_cmd(accepted, ECHO_TAG, "to opened %d", round);
        core::send_cmd(opened, ECHO_TAG, "to accepted %d", round);
        pump(opened);
        pump(accepted);
    }
    ASSERT_EQ(Received.size(), 6u);
    // One counter for each direction: Received mixes both, but within a direction the texts must
    // arrive in the order sent.
    int to_opened = 0, to_accepted = 0;
    for (const Message& m : Received) {
        if (m.c == opened) {
            EXPECT_EQ(m.payload, "to opened " + std::to_string(to_opened++));
        } else {
            EXPECT_EQ(m.payload, "to accepted " + std::to_string(to_accepted++));
        }
    }
    EXPECT_EQ(to_opened, 3);
    EXPECT_EQ(to_accepted, 3);

    // There is no fixture here, so the test must take down its own connections.
    core::destroy_connection(accepted);
    core::destroy_connection(opened);
    core::reap_connections();
}

}  // namespace
