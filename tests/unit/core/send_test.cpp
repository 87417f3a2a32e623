// The output path: send_cmd's frames, the send filter chain, writing at once
// or queueing, and draining the queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/loop.h"
#include "core/poller.h"
#include "core/text.h"
#include "core/vars.h"
#include "core_fixture.h"
#include "protocol/handler.h"

namespace {

using coretest::frame_bytes;
using coretest::hex;
using coretest::parse_frames;
using coretest::read_available;
using core::Connection;

// Connects socket pairs and compares the bytes the peer receives with frames built by hand. A
// frame is a 4-byte header, payload length then tag, both low byte first, followed by the payload.
// send_cmd formats a frame into Buf, while queue_data takes a finished one. Either way the frame
// passes the connection's filters and goes straight to the socket, or into out_queue when the
// socket is full or older output is waiting. send_queued_data empties that queue later, so several
// tests shrink the send buffer to force queueing and then alternate draining with reading.
class Send : public coretest::CoreFixture {};

// A payload of 2043 characters plus the header makes 2047 bytes. 2043 is 0x07FB, so the length
// bytes are FB 07; tag 300 is 0x012C, sent as 2C 01. A longer text is cut and the length field
// carries the cut size, so the peer can still find the next frame.
TEST_F(Send, SendCmdFrames) {
    struct Case {
        const char* name;
        void (*send)(Connection*);
        std::string bytes;
    };
    const Case cases[] = {
        {"tag 212, empty", [](Connection* c) { core::send_cmd(c, 212, "%s", ""); }, hex("00 00 D4 00")},
        {"tag 211, a menu row", [](Connection* c) { core::send_cmd(c, 211, "%d \"%s\"", 1, "Networking"); },
         hex("0E 00 D3 00") + "1 \"Networking\""},
        {"3000 characters are cut to 2043",
         [](Connection* c) { core::send_cmd(c, 300, "%s", std::string(3000, 'x').c_str()); },
         hex("FB 07 2C 01") + std::string(2043, 'x')},
        {"2043 characters fit", [](Connection* c) { core::send_cmd(c, 300, "%s", std::string(2043, 'y').c_str()); },
         hex("FB 07 2C 01") + std::string(2043, 'y')},
        {"the payload ends at the first NUL", [](Connection* c) { core::send_cmd(c, 5, "ab%ccd", 0); },
         hex("02 00 05 00") + "ab"},
        {"tag above 255, low byte first", [](Connection* c) { core::send_cmd(c, 0x1234, "%s", "z"); },
         hex("01 00 34 12") + "z"},
        {"a peer's text is data, not format", [](Connection* c) { core::send_cmd(c, 100, "%s", "%s%n"); },
         hex("04 00 64 00") + "%s%n"},
    };
    int peer;
    Connection* c = connect_pair(&peer);
    ASSERT_NE(c, nullptr);
    // The cases share one connection, so bytes left over from one would spoil the comparison in
    // the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.send(c);
        EXPECT_EQ(c->out_queue, nullptr) << "an idle socket takes a reply at once";
        EXPECT_EQ(read_available(peer), k.bytes);
    }
    core::send_cmd(nullptr, 212, "%s", "");  // a missing connection is ignored
}

size_t node_count(const core::Buffer* b) {
    size_t n = 0;
    for (; b; b = b->next) ++n;
    return n;
}

// The bytes repeat with a period of 251. No power of two is a multiple of that, so a lost, doubled
// or swapped block of such a size shows in the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

// Gives 1006 characters: five digits, a blank and 1000 letters, hence a 1010-byte frame. The size
// holds up to number 99999, and the callers' loop bound of 100000 stays within that.
std::string numbered(int i) {
    char head[16];
    std::snprintf(head, sizeof head, "%05d ", i);
    return head + std::string(1000, static_cast<char>('a' + i % 26));
}

TEST_F(Send, QueuedRepliesKeepTheirOrderAcrossNodesAndDrain) {
    int peer;
    Connection* c = connect_pair(&peer);
    ASSERT_NE(c, nullptr);
    int small = 4096;
    ASSERT_EQ(setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    int sent = 0;
    core::send_cmd(c, 300, "%s", numbered(sent++).c_str());
    EXPECT_EQ(c->out_queue, nullptr);
    // Until the socket refuses and the queue spans three nodes; 1010-byte frames
    // do not divide 4096, so frames straddle node boundaries.
    while (node_count(c->out_queue) < 3 && sent < 100000) core::send_cmd(c, 300, "%s", numbered(sent++).c_str());
    ASSERT_GE(node_count(c->out_queue), 3u);
    ASSERT_FALSE(c->dead());

    // Once something is queued, a new reply goes behind it even when the socket has room again.
    std::string received = read_available(peer);
    // The peer has just been read empty, so the socket has room again, but reading alone takes
    // nothing out of out_queue.
    size_t queued = core::buffer_pending(c->out_queue);
    for (int k = 0; k < 3; ++k) core::send_cmd(c, 300, "%s", numbered(sent++).c_str());
    EXPECT_EQ(core::buffer_pending(c->out_queue), queued + 3 * 1010);
    EXPECT_EQ(read_available(peer), "") << "a reply overtook the queue";

    // The loop learns that there is something to flush from the wait primitive.
    ASSERT_GE(core::poller_wait(0), 1);
    EXPECT_TRUE(core::ready_write(c->fd)) << "a connection with queued output must be watched for writing";

    // A call writes no more than the socket has room for, so each round reads the peer to make
    // room for the next. The round limit turns a stalled queue into a failed assertion instead of
    // an endless loop.
    for (int round = 0; c->out_queue && round < 100000; ++round) {
        ASSERT_EQ(core::send_queued_data(c), 0);
        received += read_available(peer);
    }
    ASSERT_EQ(c->out_queue, nullptr);
    // Draining an empty queue on a live connection is no error and returns 0.
    EXPECT_EQ(core::send_queued_data(c), 0);
    received += read_available(peer);
    core::poller_wait(0);
    EXPECT_FALSE(core::ready_write(c->fd)) << "a drained connection must not keep the loop awake";

    std::vector<coretest::Frame> frames = parse_frames(received);
    // A lost or doubled frame changes the count here; a swapped or damaged one fails in the loop
    // below.
    ASSERT_EQ(frames.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(frames[static_cast<size_t>(i)].tag, 300) << i;
        ASSERT_EQ(frames[static_cast<size_t>(i)].payload, numbered(i)) << i;
    }
}

// Interest reaches the wait primitive only at the wait: taken and dropped
// again before it, it is never reported; a descriptor closed and its number
// taken by a new connection before the wait is watched as the new one.
TEST_F(Send, InterestChangesBeforeTheWaitAndAReusedNumber) {
    int peer;
    Connection* c = connect_pair(&peer);
    ASSERT_NE(c, nullptr);
    int fd = c->fd;
    core::set_write(fd);
    core::clear_write(fd);
    core::poller_wait(0);
    EXPECT_FALSE(core::ready_write(fd)) << "interest dropped before the wait";
    core::set_write(fd);
    ASSERT_GE(core::poller_wait(0), 1);
    EXPECT_TRUE(core::ready_write(fd)) << "interest held over the wait";
    core::clear_write(fd);
    core::poller_wait(0);
    EXPECT_FALSE(core::ready_write(fd));

    // Closed with write interest pending, and the number given to a new socket in the same pass.
    core::set_write(fd);
    core::destroy_connection(c);
    core::reap_connections();
    int sv[2];
    ASSERT_TRUE(unitsupport::nonblocking_socketpair(sv));
    if (sv[0] != fd) {
        ASSERT_EQ(dup2(sv[0], fd), fd);
        close(sv[0]);
    }
    Connection* again = core::proxy_add_connection(fd, 0x0100007f, 4001);
    ASSERT_NE(again, nullptr);
    unitsupport::write_all(sv[1], frame_bytes(300, "x"));
    ASSERT_GE(core::poller_wait(0), 1);
    EXPECT_TRUE(core::ready_read(fd)) << "the new socket on the old number is watched";
    EXPECT_FALSE(core::ready_write(fd)) << "the old one's write interest did not carry over";
    close(sv[1]);
}

TEST_F(Send, PeerThatNeverReadsIsClosedAtTheQueueLimit) {
    // The limit has room for 64 frames of 1010 bytes (64640); a 65th would make 65650.
    ASSERT_EQ(core::set_var("max_output_queue", "65536"), 0);
    int peer;
    Connection* c = connect_pair(&peer);
    ASSERT_NE(c, nullptr);
    int small = 4096;
    ASSERT_EQ(setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    int sent = 0;
    while (!c->dead() && sent < 100000) {
        core::send_cmd(c, 300, "%s", numbered(sent++).c_str());
        if (!c->dead()) {
            // The pending total may reach the limit but not pass it while the connection lives.
            ASSERT_LE(core::buffer_pending(c->out_queue), 65536u);
        }
    }
    EXPECT_TRUE(c->dead()) << "the queue grew without limit";
    // Besides the 64 or so frames in the queue, the system's socket buffers hold some, so the
    // bound is loose but still far below the loop's own limit.
    EXPECT_LT(sent, 200);
    for (const char* bad : {"0", "-1", "x"}) EXPECT_EQ(core::set_var("max_output_queue", bad), -1) << bad;
}

TEST_F(Send, PartlyWrittenFrameKeepsItsRestInTheQueue) {
    int peer;
    Connection* c = connect_pair(&peer);
    int small = 4096;
    ASSERT_EQ(setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Far more than the socket takes at once: the write is cut short, not refused.
    std::string big = frame_bytes(339, pattern(60000));
    // send_cmd would cut this payload at 2043 characters, so the finished frame of 60004 bytes is
    // handed over directly.
    core::queue_data(c, reinterpret_cast<const unsigned char*>(big.data()), static_cast<int>(big.size()));
    ASSERT_NE(c->out_queue, nullptr);
    size_t queued = core::buffer_pending(c->out_queue);
    std::string received = read_available(peer);
    EXPECT_GT(received.size(), 0u) << "expected a partial write";
    // Written and pending bytes must add up to the frame: a larger sum would mean that its start
    // is sent again, a smaller one a gap.
    EXPECT_EQ(received.size() + queued, big.size());
    // This reply comes while the large frame is unfinished. It has to wait behind the rest, or its
    // header would land inside the other frame's payload.
    core::send_cmd(c, 212, "%s", "");
    for (int round = 0; c->out_queue && round < 100000; ++round) {
        ASSERT_EQ(core::send_queued_data(c), 0);
        received += read_available(peer);
    }
    EXPECT_EQ(received, big + hex("00 00 D4 00"));
}

TEST_F(Send, FailedWriteClosesTheConnection) {
    int peer;
    Connection* c = connect_pair(&peer);
    // The other end is closed before anything is sent, so it is the direct write that fails.
    close_peer(peer);
    core::send_cmd(c, 212, "%s", "");
    EXPECT_TRUE(c->dead());
    // The failed connection is marked dead and put on the Destroy list but not yet freed, which is
    // why c can still be examined here.
    EXPECT_NE(core::list_find(core::Destroy, c), nullptr);
    EXPECT_EQ(c->out_queue, nullptr);
}

TEST_F(Send, FailedQueuedWriteAsksTheLoopToClose) {
    int peer;
    Connection* c = connect_pair(&peer);
    int small = 4096;
    setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Fills the socket until a reply is queued, so that the later failure comes from draining and
    // not from a direct write.
    for (int i = 0; !c->out_queue && i < 100000; ++i) core::send_cmd(c, 300, "%s", numbered(i).c_str());
    ASSERT_NE(c->out_queue, nullptr);
    close_peer(peer);
    // Here the failure is a return value: -1 tells the caller to close the connection.
    EXPECT_EQ(core::send_queued_data(c), -1);
}

TEST_F(Send, DeadConnectionIsSentNothing) {
    int peer;
    Connection* c = connect_pair(&peer);
    c->flags |= core::FLAG_DEAD;
    core::send_cmd(c, 212, "%s", "");
    core::Frame(212).send(c);
    EXPECT_EQ(read_available(peer), "");
    EXPECT_EQ(c->out_queue, nullptr);
    EXPECT_EQ(core::send_queued_data(c), -1);
    c->flags &= static_cast<uint8_t>(~core::FLAG_DEAD);  // shutdown closes live records only
}

// ---- send filters -------------------------------------------------------------

// Tiny filters: each puts its mark in front of the frame it is given (header included).
template <char... Mark>
int mark_filter(Connection*, const unsigned char* in, int length, unsigned char* out, int room) {
    static const char mark[] = {Mark...};
    const int n = static_cast<int>(sizeof...(Mark));
    // Room is checked before anything is written, and -1 refuses the frame. Otherwise the result
    // is the new length, mark plus input.
    if (n + length > room) return -1;
    std::memcpy(out, mark, n);
    std::memcpy(out + n, in, static_cast<size_t>(length));
    return n + length;
}
// Like the name layer of a connection without a sender-or-target name.
constexpr core::SendFilter name_layer = mark_filter<'M', 'N', 'G', 'R', ' '>;
constexpr core::SendFilter record_layer = mark_filter<'R', 'E', 'C'>;
constexpr core::SendFilter third = mark_filter<'Z'>;
// A lambda without captures converts to a plain function pointer, so it can serve as a SendFilter.
constexpr core::SendFilter expand_200 = [](Connection*, const unsigned char* in, int length, unsigned char* out,
                                           int room) {
    if (length + 200 > room) return -1;
    std::memset(out, '+', 200);
    std::memcpy(out + 200, in, static_cast<size_t>(length));
    return length + 200;
};
int refuse(Connection*, const unsigned char*, int, unsigned char*, int) { return -1; }

// Finds a filter's mark by comparing function addresses. A filter without an entry here, such as
// expand_200, records a test failure and yields an empty mark.
std::string mark_of(core::SendFilter f) {
    if (f == name_layer) return "MNGR ";
    if (f == record_layer) return "REC";
    if (f == third) return "Z";
    ADD_FAILURE() << "unknown filter";
    return "";
}

// The chain is given in the order the filters run; send_callback_add puts each at the front.
void install(Connection* c, const std::vector<core::SendFilter>& chain) {
    // Walks backwards: for A to run before B, B has to be added first. Null entries are added too
    // and become the empty slots.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) protocol::send_callback_add(c, *it);
}

// The first, third, ... wrapping header carries tag 0; the second, fourth, ... the message's tag.
std::string expected_wrap(const std::vector<core::SendFilter>& chain, const std::string& frame, uint16_t tag) {
    std::string cur = frame;
    int applied = 0;
    for (core::SendFilter f : chain) {
        // An empty slot adds no header and leaves the count alone, so it does not change which tag
        // the next header gets.
        if (!f) continue;
        ++applied;
        std::string body = mark_of(f) + cur;
        // For the 8-byte "host" frame, "MNGR " makes a body of 13 (0D), 17 bytes with its header.
        // "REC" then makes 20 (14), 24 with its header, and "Z" makes 25 (19).
        cur = frame_bytes(applied % 2 ? 0 : tag, "") + body;
        // frame_bytes wrote length 0 for its empty payload; the real body size goes over it.
        core::store_le16(cur.data(), static_cast<uint16_t>(body.size()));
    }
    return cur;
}

TEST_F(Send, SendChainHeaderTags) {
    struct Case {
        const char* name;
        std::vector<core::SendFilter> chain;
        std::string outer_head;  // the header bytes the peer sees first
    };
    // The message is tag 440 (B8 01) with the payload "host" (8-byte frame).
    const Case cases[] = {
        {"name layer only: outer tag 0", {name_layer}, hex("0D 00 00 00")},
        {"name layer then record layer: outer tag is the message's", {name_layer, record_layer}, hex("14 00 B8 01")},
        {"three filters: outer tag 0 again", {name_layer, record_layer, third}, hex("19 00 00 00")},
        {"an empty slot is skipped", {nullptr, name_layer}, hex("0D 00 00 00")},
        {"an empty slot does not count", {name_layer, nullptr, record_layer}, hex("14 00 B8 01")},
    };
    const std::string frame = hex("04 00 B8 01") + "host";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int peer;
        Connection* c = connect_pair(&peer);
        install(c, k.chain);
        core::send_cmd(c, 440, "%s", "host");
        std::string got = read_available(peer);
        EXPECT_EQ(got, expected_wrap(k.chain, frame, 440));
        EXPECT_EQ(got.substr(0, 4), k.outer_head);
        // A frame is only read by the chain: the same one can go to the next connection.
        core::Frame f(440);
        ASSERT_EQ(f.append("host", 4), 0);
        f.send(c);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.bytes()), static_cast<size_t>(f.size())), frame);
        EXPECT_EQ(read_available(peer), got);
    }
}

// A producer that sends while another frame is on its way (here a filter
// that tells a second connection about each frame it wraps, as a relay or a
// tracing filter would) changes neither frame: each has its own bytes and
// the wrapping its own buffers.
Connection* Bystander;
int telling_filter(Connection* c, const unsigned char* in, int length, unsigned char* out, int room) {
    core::send_cmd(Bystander, 100, "frame of %d bytes for fd %d", length, c->fd);
    return mark_filter<'T'>(c, in, length, out, room);
}

TEST_F(Send, ASendFromInsideTheChainCorruptsNoFrame) {
    int peer, bystander_peer;
    Connection* c = connect_pair(&peer);
    Bystander = connect_pair(&bystander_peer);
    install(Bystander, {name_layer, record_layer});
    install(c, {telling_filter, record_layer});
    core::send_cmd(c, 440, "%s", "host");
    core::Frame f(339);
    ASSERT_EQ(f.append("7 chunk", 7), 0);
    f.send(c);

    const std::string inner1 = frame_bytes(440, "host"), inner2 = frame_bytes(339, "7 chunk");
    auto wrapped = [](const std::string& inner, uint16_t tag) {
        std::string t = frame_bytes(0, "T" + inner);
        return frame_bytes(tag, "REC" + t);
    };
    EXPECT_EQ(read_available(peer), wrapped(inner1, 440) + wrapped(inner2, 339));
    const std::vector<core::SendFilter> chain = {name_layer, record_layer};
    std::string notices;
    for (int n : {8, 11})
        notices += expected_wrap(chain, frame_bytes(100, "frame of " + std::to_string(n) + " bytes for fd " +
                                                              std::to_string(c->fd)),
                                 100);
    EXPECT_EQ(read_available(bystander_peer), notices);
    Bystander = nullptr;
}

TEST_F(Send, InnerHeadersOfTwoFilters) {
    int peer;
    Connection* c = connect_pair(&peer);
    install(c, {name_layer, record_layer});
    core::send_cmd(c, 440, "%s", "host");
    // Record layer header (message tag), its mark, the name layer header (tag 0), the name, the frame.
    EXPECT_EQ(read_available(peer),
              hex("14 00 B8 01") + "REC" + hex("0D 00 00 00") + "MNGR " + hex("04 00 B8 01") + "host");
}

TEST_F(Send, RefusedFrameSendsNothing) {
    struct Case {
        const char* name;
        std::vector<core::SendFilter> chain;
    };
    // The refusal may come before or after another filter has wrapped the frame. Even then the
    // half-wrapped frame must not reach the peer.
    const Case cases[] = {
        {"only filter refuses", {refuse}},
        {"second filter refuses", {name_layer, refuse}},
        {"first filter refuses", {refuse, record_layer}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int peer;
        Connection* c = connect_pair(&peer);
        install(c, k.chain);
        core::send_cmd(c, 440, "%s", "host");
        EXPECT_EQ(read_available(peer), "");
        EXPECT_EQ(c->out_queue, nullptr);
        EXPECT_FALSE(c->dead()) << "a refused frame costs the frame, not the connection";
    }
}

TEST_F(Send, FrameThatOutgrowsTheWorkBufferIsRefusedNotCut) {
    int peer;
    Connection* c = connect_pair(&peer);
    // A full 2047-byte reply grown by 200 bytes per filter: once fits, twice does not.
    install(c, {expand_200, expand_200});
    // The first wrap adds 200 bytes and a 4-byte header, 2047 to 2251. The second would need 2455,
    // more than the work buffer holds.
    core::send_cmd(c, 300, "%s", std::string(2043, 'x').c_str());
    EXPECT_EQ(read_available(peer), "");
    EXPECT_EQ(c->out_queue, nullptr);

    int peer2;
    Connection* c2 = connect_pair(&peer2);
    install(c2, {expand_200});
    core::send_cmd(c2, 300, "%s", std::string(2043, 'x').c_str());
    std::string got = read_available(peer2);
    ASSERT_EQ(got.size(), 4u + 200u + 2047u);
    // The body is 200 + 2047 = 2247 bytes, 0x08C7, and the tag is 0 as for any first wrap. The
    // original frame starts at offset 204, behind the header and the filler.
    EXPECT_EQ(got.substr(0, 4), hex("C7 08 00 00"));
    EXPECT_EQ(got.substr(204), hex("FB 07 2C 01") + std::string(2043, 'x'));
}

TEST_F(Send, RawFrameLargerThanTheWorkBuffersIsRefusedOnlyWhenItMustBeWrapped) {
    // The payload alone has the size of a work buffer, so the header makes the frame too large for
    // one.
    std::string big = frame_bytes(66, std::string(core::WORK_BUF_SIZE, 'b'));
    const auto* bytes = reinterpret_cast<const unsigned char*>(big.data());
    int peer;
    Connection* wrapped = connect_pair(&peer);
    install(wrapped, {name_layer});
    core::queue_data(wrapped, bytes, static_cast<int>(big.size()));
    EXPECT_EQ(read_available(peer), "");
    EXPECT_FALSE(wrapped->dead());

    int peer2;
    Connection* plain = connect_pair(&peer2);
    // With no filter there is nothing to wrap, and the work buffer's size does not limit the
    // frame.
    core::queue_data(plain, bytes, static_cast<int>(big.size()));
    EXPECT_EQ(read_available(peer2), big);
}

TEST_F(Send, SendAllQueuesTheSameFrameOnEveryMatchingConnection) {
    int p1, p2, p3;
    Connection* logged_in = connect_pair(&p1, core::CONN_LOGGED_IN);
    Connection* fresh = connect_pair(&p2, core::CONN_NEW);
    Connection* remote = connect_pair(&p3, core::CONN_REMOTE);
    install(logged_in, {name_layer, record_layer});
    install(remote, {name_layer});
    // Logged-in and remote connections get the frame, a new one does not. Each chain has to start
    // from the same bare frame; going on from the previous result would give p3 the layers meant
    // for p1.
    core::send_all_clients(93, "%s", "desc");
    const std::string frame = hex("04 00 5D 00") + "desc";
    EXPECT_EQ(read_available(p1), expected_wrap({name_layer, record_layer}, frame, 93));
    EXPECT_EQ(read_available(p2), "");
    EXPECT_EQ(read_available(p3), expected_wrap({name_layer}, frame, 93));

    // Mask 0: every connection.
    core::send_all(100, 0, "%s", "all");
    // The second connection has no filters, so it sees the plain frame. For the two wrapped ones
    // it is enough that something arrived.
    EXPECT_EQ(read_available(p2), frame_bytes(100, "all"));
    EXPECT_NE(read_available(p1), "");
    EXPECT_NE(read_available(p3), "");
    (void)fresh;
}

}  // namespace
