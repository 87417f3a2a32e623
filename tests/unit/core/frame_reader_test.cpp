// The frame reader: bytes from the socket in any pieces become whole frames,
// run through the receive filters, and reach dispatch once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/loop.h"
#include "core/vars.h"
#include "core/text.h"
#include "core_fixture.h"
#include "protocol/handler.h"

namespace {

using core::Connection;
using coretest::Calls;
using coretest::frame_bytes;
using coretest::hex;
using coretest::record_call;
using coretest::write_all;
using protocol::CommandEntry;

struct Expect {
    uint16_t tag;
    std::string payload;
};

class FrameReader : public coretest::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        CommandEntry e[] = {{7, record_call, protocol::CLASS_ANY, -1},
                            {300, record_call, protocol::CLASS_ANY, -1},
                            {301, record_call, protocol::CLASS_ANY, -1},
                            {700, record_call, protocol::CLASS_ANY, -1}};
        protocol::tcp_handlers_add(0, nullptr, e, 4, nullptr);
        c = connect_pair(&peer);
        ASSERT_NE(c, nullptr);
    }
    // The loop calls the reader once per readiness; a few calls drain what is there.
    void pump(int calls = 4) {
        for (int i = 0; i < calls && !c->dead(); ++i) protocol::handle_connection(c);
    }
    void expect_calls(const std::vector<Expect>& want) {
        ASSERT_EQ(Calls.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(Calls[i].tag, want[i].tag) << "frame " << i;
            EXPECT_EQ(Calls[i].bytes, want[i].payload) << "frame " << i;
            // Read as text, the payload ends at its own end (or an inner NUL), not at leftovers of earlier frames.
            EXPECT_EQ(Calls[i].text, std::string(want[i].payload.c_str())) << "frame " << i << " not NUL-terminated";
        }
    }
    Connection* c = nullptr;
    int peer = -1;
};

TEST_F(FrameReader, HeaderInTwoPiecesThenPayloadInTwo) {
    std::string f = frame_bytes(300, "hello world");
    const std::vector<std::string> pieces = {f.substr(0, 1), f.substr(1, 3), f.substr(4, 5), f.substr(9)};
    const size_t dispatched_after[] = {0, 0, 0, 1};
    for (size_t i = 0; i < pieces.size(); ++i) {
        write_all(peer, pieces[i]);
        pump();
        EXPECT_EQ(Calls.size(), dispatched_after[i]) << "after piece " << i;
    }
    expect_calls({{300, "hello world"}});
    EXPECT_FALSE(c->dead());
}

TEST_F(FrameReader, StreamsInAnyPiecesGiveTheSameFrames) {
    const std::vector<Expect> frames = {
        {300, "first"}, {7, ""}, {301, std::string(2048, 'L')}, {700, "x"}, {7, ""}, {300, std::string("a\0b", 3)}};
    std::string stream;
    for (const Expect& e : frames) stream += frame_bytes(e.tag, e.payload);
    struct Case {
        const char* name;
        size_t piece;
    };
    for (Case k : {Case{"all at once", 1u << 20}, Case{"a byte at a time", 1}, Case{"three bytes", 3},
                   Case{"seven bytes", 7}, Case{"1000 bytes", 1000}}) {
        SCOPED_TRACE(k.name);
        Calls.clear();
        for (size_t off = 0; off < stream.size(); off += k.piece) {
            write_all(peer, stream.substr(off, k.piece));
            pump(1);
        }
        pump(static_cast<int>(frames.size()) + 2);
        expect_calls(frames);
        EXPECT_FALSE(c->dead());
    }
}

TEST_F(FrameReader, ZeroLengthFrame) {
    write_all(peer, hex("00 00 07 00"));
    pump();
    expect_calls({{7, ""}});
}

TEST_F(FrameReader, PayloadLimit) {
    struct Case {
        const char* name;
        const char* max_command_length;
        size_t payload;
        bool closed;
        bool dispatched;
    };
    const Case cases[] = {
        {"2048 under the default", "2048", 2048, false, true},
        {"2049 under the default closes", "2048", 2049, true, false},
        {"a larger limit reads 2049 and ignores it", "4096", 2049, false, false},
        {"a larger limit still closes above it", "4096", 4097, true, false},
        {"a negative limit closes at a non-empty payload", "-1", 1, true, false},
        {"a negative limit still lets empty frames through", "-1", 0, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(core::set_var("max_command_length", k.max_command_length), 0);
        Calls.clear();
        int p;
        Connection* conn = connect_pair(&p);
        write_all(p, frame_bytes(300, std::string(k.payload, 'm')));
        for (int i = 0; i < 4 && !conn->dead(); ++i) protocol::handle_connection(conn);
        EXPECT_EQ(conn->dead(), k.closed);
        EXPECT_EQ(Calls.size(), k.dispatched ? 1u : 0u);
        if (!k.closed) {
            // The stream is still in step: the next frame arrives whole.
            Calls.clear();
            const std::string next = core::Max_Command_Length >= 4 ? "next" : "";
            write_all(p, frame_bytes(301, next));
            for (int i = 0; i < 4; ++i) protocol::handle_connection(conn);
            ASSERT_EQ(Calls.size(), 1u);
            EXPECT_EQ(Calls[0].tag, 301);
            EXPECT_EQ(Calls[0].text, next);
            EXPECT_FALSE(conn->dead());
        } else {
            EXPECT_NE(core::list_find(core::Destroy, conn), nullptr);
        }
    }
}

TEST_F(FrameReader, PeerClosing) {
    std::string f = frame_bytes(300, "hello");
    int p2;
    Connection* c2 = connect_pair(&p2);
    write_all(p2, f.substr(0, 6));
    protocol::handle_connection(c2);
    close_peer(p2);
    protocol::handle_connection(c2);
    EXPECT_TRUE(c2->dead()) << "end of stream inside a frame";

    int p3;
    Connection* c3 = connect_pair(&p3);
    close_peer(p3);
    protocol::handle_connection(c3);
    EXPECT_TRUE(c3->dead()) << "end of stream before any frame";
    EXPECT_TRUE(Calls.empty());
    pump();
    EXPECT_FALSE(c->dead()) << "nothing to read is not the end of the stream";
}

// Receive filters: drop frames whose payload starts with 'X'; otherwise the
// payload is a two-byte envelope around an inner frame.
int unwrap(Connection*, unsigned char* data, int length, unsigned char** cursor) {
    if (length > 0 && data[0] == 'X') return -1;
    if (length < 6) return -1;
    *cursor = data + 2;
    return length - 2;
}
// Claims an inner frame longer than the bytes it decoded (but short enough to dispatch).
int lying(Connection*, unsigned char* data, int length, unsigned char** cursor) {
    core::store_le16(data, 100);
    core::store_le16(data + 2, 300);
    *cursor = data;
    return length;
}

TEST_F(FrameReader, ReceiveFilters) {
    protocol::recv_callback_add(c, unwrap);
    std::string inner = frame_bytes(700, "inner");
    write_all(peer, frame_bytes(300, "Xdropped"));
    write_all(peer, frame_bytes(301, "ZZ" + inner));
    // Padding after the inner frame, as the record layer leaves it: the handler still sees just the text.
    write_all(peer, frame_bytes(301, "ZZ" + frame_bytes(700, "hello") + "PADPAD"));
    pump();
    expect_calls({{700, "inner"}, {700, "hello"}});
    EXPECT_FALSE(c->dead()) << "a dropped frame keeps the connection";
}

// Takes off a two-byte envelope that must start with Mark.
template <char Mark>
int unwrap_marked(Connection*, unsigned char* data, int length, unsigned char** cursor) {
    if (length < 6 || data[0] != Mark) return -1;
    *cursor = data + 2;
    return length - 2;
}

TEST_F(FrameReader, ChainedReceiveFiltersRunInOrder) {
    protocol::recv_callback_add(c, unwrap_marked<'A'>);
    protocol::recv_callback_add(c, unwrap_marked<'B'>);
    // Outer envelope for the first filter, inner one for the second: each sees the payload the previous left.
    write_all(peer, frame_bytes(300, "AA" + frame_bytes(301, "BB" + frame_bytes(7, "A then B"))));
    write_all(peer, frame_bytes(300, "BB" + frame_bytes(301, "AA" + frame_bytes(7, "B then A"))));
    pump();
    expect_calls({{7, "A then B"}});
}

TEST_F(FrameReader, FilterThatOverstatesItsInnerFrameIsDropped) {
    protocol::recv_callback_add(c, lying);
    write_all(peer, frame_bytes(300, "abcdefgh"));
    pump();
    EXPECT_TRUE(Calls.empty());
    EXPECT_FALSE(c->dead());
}

TEST_F(FrameReader, EmptyFilterSlotDropsTheFrame) {
    protocol::recv_callback_add(c, nullptr);
    write_all(peer, frame_bytes(300, "abcdefgh"));
    pump();
    EXPECT_TRUE(Calls.empty());
}

// Handlers that change the connection while later frames of the same read
// are waiting: one adds the two-byte envelope filter, one closes.
void add_unwrap_filter(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    record_call(c, tag, length, payload);
    protocol::recv_callback_add(c, unwrap);
}
void close_connection(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    record_call(c, tag, length, payload);
    core::destroy_connection(c);
}

// Answers with the next tag and the same text; 305 closes after answering.
void echo(Connection* c, uint16_t tag, uint16_t, char* payload) {
    core::send_cmd(c, static_cast<uint16_t>(tag + 1), "%s", payload);
    if (tag == 305) core::destroy_connection(c);
}

class FrameReaderInOneRead : public FrameReader {
protected:
    void SetUp() override {
        FrameReader::SetUp();
        CommandEntry e[] = {{302, add_unwrap_filter, protocol::CLASS_ANY, -1},
                            {303, close_connection, protocol::CLASS_ANY, -1},
                            {304, echo, protocol::CLASS_ANY, -1},
                            {305, echo, protocol::CLASS_ANY, -1}};
        protocol::tcp_handlers_add(0, nullptr, e, 4, nullptr);
    }
};

TEST_F(FrameReaderInOneRead, EveryWaitingFrameIsHandledInOneCall) {
    std::string stream;
    std::vector<Expect> frames;
    for (int i = 0; i < 200; ++i) {
        frames.push_back({static_cast<uint16_t>(i % 2 ? 300 : 301), std::string("frame ").append(std::to_string(i))});
        stream += frame_bytes(frames.back().tag, frames.back().payload);
    }
    // Ends inside a header: the three bytes wait for the rest.
    std::string last = frame_bytes(700, "last");
    write_all(peer, stream + last.substr(0, 3));
    protocol::handle_connection(c);
    expect_calls(frames);
    write_all(peer, last.substr(3));
    protocol::handle_connection(c);
    frames.push_back({700, "last"});
    expect_calls(frames);
    EXPECT_FALSE(c->dead());
}

// A filter a handler adds applies from the next frame on, however the bytes
// arrive: the frame after 302 is unwrapped, the one before is not.
TEST_F(FrameReaderInOneRead, FilterAddedByAHandlerAppliesFromTheNextFrame) {
    const std::string stream = frame_bytes(300, "ZZplain") + frame_bytes(302, "add") +
                               frame_bytes(301, "ZZ" + frame_bytes(700, "unwrapped")) +
                               frame_bytes(300, "Xdropped") + frame_bytes(301, "ZZ" + frame_bytes(7, "again"));
    const std::vector<Expect> want = {{300, "ZZplain"}, {302, "add"}, {700, "unwrapped"}, {7, "again"}};
    for (size_t piece : {stream.size(), size_t{1}, size_t{5}, size_t{13}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Calls.clear();
        int p;
        c = connect_pair(&p);
        for (size_t off = 0; off < stream.size(); off += piece) {
            write_all(p, stream.substr(off, piece));
            protocol::handle_connection(c);
        }
        expect_calls(want);
        EXPECT_FALSE(c->dead());
    }
}

TEST_F(FrameReaderInOneRead, NothingAfterAClosingHandlerIsHandled) {
    write_all(peer, frame_bytes(300, "before") + frame_bytes(303, "close") + frame_bytes(301, "after"));
    protocol::handle_connection(c);
    expect_calls({{300, "before"}, {303, "close"}});
    EXPECT_TRUE(c->dead());
}

// The replies to the frames of one read leave together, in order; one whose
// handler closes the connection still goes out before the close.
TEST_F(FrameReaderInOneRead, RepliesToOneReadLeaveInOrderAndBeforeAClose) {
    std::string stream;
    auto text = [](int i) { return std::string(1, 'r').append(std::to_string(i)); };
    for (int i = 0; i < 50; ++i) stream += frame_bytes(304, text(i));
    write_all(peer, stream);
    protocol::handle_connection(c);
    ASSERT_TRUE(core::take_held_output()) << "the loop is told to write the batch";
    ASSERT_EQ(core::send_queued_data(c), 0);
    std::vector<coretest::Frame> got = coretest::parse_frames(coretest::read_available(peer));
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)].tag, 305);
        EXPECT_EQ(got[static_cast<size_t>(i)].payload, text(i));
    }

    write_all(peer, frame_bytes(304, "first") + frame_bytes(304, "second") + frame_bytes(305, "last"));
    protocol::handle_connection(c);
    core::take_held_output();
    EXPECT_TRUE(c->dead());
    bool hung_up = false;
    got = coretest::parse_frames(coretest::read_available(peer, &hung_up));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[1].payload, "second");
    EXPECT_EQ(got[2].tag, 306);
    EXPECT_EQ(got[2].payload, "last");
    EXPECT_TRUE(hung_up);
}

// An over-long header closes the connection when it is seen, wherever it lies
// in a read; the frames before it are handled, and nothing is grown for it.
TEST_F(FrameReaderInOneRead, OverLongHeaderClosesBeforeAnythingIsAllocated) {
    std::string over = frame_bytes(301, "x");
    core::store_le16(reinterpret_cast<unsigned char*>(over.data()), 60000);
    struct Case {
        const char* name;
        std::string bytes;
        size_t dispatched;
    };
    const Case cases[] = {
        {"after a whole frame", frame_bytes(300, "ok") + over + frame_bytes(300, "never"), 1},
        {"its header ends the read", frame_bytes(300, "ok") + over.substr(0, 4), 1},
        {"first in the read", over, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Calls.clear();
        int p;
        Connection* conn = connect_pair(&p);
        write_all(p, k.bytes);
        protocol::handle_connection(conn);
        EXPECT_TRUE(conn->dead());
        EXPECT_EQ(Calls.size(), k.dispatched);
        ASSERT_NE(conn->in_buffer, nullptr);
        EXPECT_LT(conn->in_buffer->capacity, 100);
    }
}

// Frames larger than one read's room (the limit raised to the field's
// maximum) continue in the connection's buffer; the stream stays in step.
TEST_F(FrameReaderInOneRead, FramesLargerThanOneReadStayInStep) {
    ASSERT_EQ(core::set_var("max_command_length", "65535"), 0);
    std::string stream;
    for (size_t len : {40000u, 65535u, 30000u}) stream += frame_bytes(300, std::string(len, 'b'));
    stream += frame_bytes(301, "small");
    // The peer end takes what the socket buffer holds; the rest follows as the agent reads.
    size_t off = 0;
    for (int i = 0; i < 10000 && Calls.size() < 1; ++i) {
        if (off < stream.size()) {
            size_t n = std::min<size_t>(8192, stream.size() - off);
            write_all(peer, stream.substr(off, n));
            off += n;
        }
        protocol::handle_connection(c);
    }
    expect_calls({{301, "small"}});
    EXPECT_FALSE(c->dead());
}

TEST_F(FrameReader, LocalApplicationsNeverReachTheCommandTable) {
    int p;
    Connection* app = connect_pair(&p, core::CONN_USERAPP);
    write_all(p, frame_bytes(300, "relay me"));
    for (int i = 0; i < 3; ++i) protocol::handle_connection(app);
    EXPECT_TRUE(Calls.empty());
    EXPECT_FALSE(app->dead());
}

}  // namespace
