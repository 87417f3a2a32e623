// Connection roles: the name layer's two filters, acceptance of a secured
// peer, login acceptance, and the login reset of tags 20 and 21.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "core/loop.h"
#include "platform/platform.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/login.h"
#include "tests/unit/protocol/protocol_fixture.h"

namespace prototest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_NEW;
using core::CONN_PROXY;
using core::CONN_REMOTE;

// Pattern: '9' stands for one digit, '*' for any run of characters without a
// blank or quote; everything else stands for itself.
bool matches(const char* text, const char* pattern) {
    // A used-up pattern matches only a used-up text, so the whole text has to fit, not just its
    // start.
    if (!*pattern) return !*text;
    if (*pattern == '*') {
        for (const char* t = text;; ++t) {
            if (matches(t, pattern + 1)) return true;
            if (!*t || *t == ' ' || *t == '"') return false;
        }
    }
    // The cast keeps isdigit defined for bytes above 127. The terminating zero is no digit, so the
    // recursion does not step past the end of the text.
    if (*pattern == '9') return std::isdigit(static_cast<unsigned char>(*text)) && matches(text + 1, pattern + 1);
    return *text == *pattern && matches(text + 1, pattern + 1);
}
bool matches(const std::string& text, const char* pattern) { return matches(text.c_str(), pattern); }

// One payload for xxx_recv and what must come of it. For "ab " plus 4 bytes the cursor is 3 and
// the result 7 - 3 = 4, the bytes left after the blank.
struct RecvCase {
    const char* what;
    std::string payload;
    int result;          // -1: dropped
    const char* name;    // sender_or_target afterwards (null: none)
    size_t cursor;       // offset of the inner frame
};

class NameLayerRecv : public ProtocolTest, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(NameLayerRecv, TakesTheNameUpToTheFirstBlank) {
    const RecvCase& tc = GetParam();
    Peer& p = connect(CONN_REMOTE, "10.0.0.9");
    // An old name is planted first, so that a dropped payload shows whether the filter clears it
    // instead of leaving it for the next reply.
    core::change_sender_or_target(p.c, "stale");
    std::string buf = tc.payload;
    auto* data = reinterpret_cast<unsigned char*>(buf.data());
    unsigned char* cursor = nullptr;
    int n = protocol::xxx_recv(p.c, data, static_cast<int>(buf.size()), &cursor);
    EXPECT_EQ(n, tc.result);
    if (tc.name) {
        ASSERT_NE(p.c->sender_or_target, nullptr);
        EXPECT_STREQ(p.c->sender_or_target, tc.name);
        EXPECT_EQ(cursor, data + tc.cursor);
    } else {
        EXPECT_EQ(p.c->sender_or_target, nullptr) << "the old name must be cleared";
    }
}

// The length is given because the constructor would otherwise stop at the first zero byte and
// yield an empty string.
const std::string empty_frame("\x00\x00\x00\x00", 4);
// The edges are the first blank and the name length. "a b " splits at offset 1 and leaves the 2
// bytes "b "; a blank at offset 0 gives an empty name, which is accepted. The name of 127 is a
// literal since the field is a plain pointer, which would dangle on a temporary string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameLayerRecv,
    ::testing::Values(RecvCase{"name_and_empty_frame", "ab " + empty_frame, 4, "ab", 3},
                      RecvCase{"name_ends_at_first_blank", "a b ", 2, "a", 2},
                      RecvCase{"empty_payload", "", -1, nullptr, 0},
                      RecvCase{"no_blank", "abcd", -1, nullptr, 0},
                      RecvCase{"empty_name", " " + empty_frame, 4, "", 1},
                      RecvCase{"name_of_127", std::string(127, 'n') + " " + empty_frame, 4,
                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
                               128},
                      RecvCase{"name_of_128_refused", std::string(128, 'n') + " " + empty_frame, -1, nullptr, 0}),
    [](const ::testing::TestParamInfo<RecvCase>& i) { return std::string(i.param.what); });

TEST_F(ProtocolTest, NameLayerSendWritesTheNameOrMngr) {
    Peer& p = connect(CONN_REMOTE, "10.0.0.9");
    const unsigned char frame[] = {0, 0, 7, 0};
    unsigned char out[64];
    // With no name set MNGR is used: 5 bytes of "MNGR " and the 4 of the frame make 9.
    EXPECT_EQ(protocol::xxx_send(p.c, frame, 4, out, sizeof out), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), "MNGR " + std::string("\x00\x00\x07\x00", 4));
    core::change_sender_or_target(p.c, "ab");
    EXPECT_EQ(protocol::xxx_send(p.c, frame, 4, out, sizeof out), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ab ");
    // The output needs 2 + 1 + 4 = 7 bytes, so a capacity of 6 is short by one.
    EXPECT_EQ(protocol::xxx_send(p.c, frame, 4, out, 6), -1) << "a frame that does not fit is refused";
}

// A reply carries the name its request came with; a message the agent sends
// on its own afterwards carries MNGR; the outer header of a connection with the
// name layer only carries tag 0.
TEST_F(ProtocolTest, RepliesCarryTheRequestsNameAndLaterMessagesMngr) {
    Peer& p = connect_named(CONN_LOGGED_IN, "10.0.0.9");
    p.send(0, named("ab", 21, ""));
    std::vector<Frame> got = p.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 0);
    std::string name;
    Frame inner;
    ASSERT_TRUE(unname(got[0].payload, &name, &inner));
    EXPECT_EQ(name, "ab");
    EXPECT_EQ(inner, (Frame{29, ""}));
    // The name lasts only as long as its request; if it stayed, the clock report below would go
    // out under ab.
    EXPECT_EQ(p.c->sender_or_target, nullptr);

    protocol::device_time_update(nullptr);
    got = p.take();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(unname(got[0].payload, &name, &inner));
    EXPECT_EQ(name, "MNGR");
    EXPECT_EQ(inner.tag, 98);
}

int logged_in_only_runs;
// Counts its runs at namespace scope, because the table entry takes a plain function that cannot
// carry state. A test that reads the counter sets it to zero first.
void logged_in_only(core::Connection*, uint16_t, uint16_t, char*) { ++logged_in_only_runs; }

// Tag 21 drops a login: a command for logged-in managers is refused until the
// next login, and the manager is told with tag 29.
TEST_F(ProtocolTest, Tag21DropsTheLogin) {
    protocol::CommandEntry e[] = {{500, logged_in_only, CONN_LOGGED_IN, 0}};
    protocol::tcp_handlers_add(0, nullptr, e, 1, nullptr);
    logged_in_only_runs = 0;
    Peer& p = connect_named(CONN_LOGGED_IN, "10.0.0.9");
    // Shows first that the handler can be reached at all; without this the later refusal could
    // pass for the wrong reason.
    p.send(0, named("MNGR", 500, ""));
    EXPECT_EQ(logged_in_only_runs, 1);
    p.send(0, named("MNGR", 21, ""));
    EXPECT_EQ(p.c->conn_class, CONN_REMOTE);
    p.send(0, named("MNGR", 500, ""));
    EXPECT_EQ(logged_in_only_runs, 1) << "refused after tag 21";
    EXPECT_FALSE(p.closed());
    p.take();
}

// Tag 20 from the local manager resets the named peer's login; nothing else
// happens for a missing or unknown name, and the requester gets no reply.
TEST_F(ProtocolTest, Tag20SendsTag21ToTheNamedPeer) {
    Peer& manager = connect(CONN_PROXY, "10.0.0.2");
    Peer& peer = connect_named(CONN_LOGGED_IN, "10.0.0.9");
    ASSERT_NE(core::user_new(peer.c, "10.0.0.9", nullptr, 1, CONN_REMOTE), nullptr);
    // The registration was made with CONN_REMOTE, so the logged-in class is set once more in case
    // that call touched it.
    peer.c->conn_class = CONN_LOGGED_IN;

    for (const char* payload : {"", "10.0.0.77", "   "}) {
        manager.send(20, payload);
        EXPECT_TRUE(peer.take().empty()) << "payload '" << payload << "'";
    }
    manager.send(20, "10.0.0.9");
    std::vector<Frame> got = peer.take();
    ASSERT_EQ(got.size(), 1u);
    std::string name;
    Frame inner;
    ASSERT_TRUE(unname(got[0].payload, &name, &inner));
    EXPECT_EQ(inner, (Frame{21, ""}));
    EXPECT_TRUE(manager.take().empty());
}

// The side that opened the connection (initiator 0) describes its device and
// announces its local applications; the accepting side sends nothing.
TEST_F(ProtocolTest, AcceptanceRegistersThePeerAndOnlyTheOpenerDescribesItself) {
    // The host name file has to exist before the acceptance below, which puts its text, without
    // the newline, into the fifth field of tag 93.
    ASSERT_EQ(mkdir(platform::sim_dir().c_str(), 0755), 0);
    std::ofstream(platform::sim_dir() + "/hostname") << "dev-7\n";
    Peer& app = connect(core::CONN_USERAPP, "10.0.0.2");
    ASSERT_NE(core::user_new(app.c, "10.0.0.2:logger", "logger", 1, core::CONN_USERAPP), nullptr);

    Peer& accepted = connect(CONN_NEW, "10.0.0.9");
    ASSERT_EQ(protocol::remote_connection_accept(accepted.c, 1), 0);
    EXPECT_EQ(accepted.c->conn_class, CONN_REMOTE);
    ASSERT_NE(accepted.c->user, nullptr);
    EXPECT_STREQ(accepted.c->user->name, "10.0.0.9");
    EXPECT_STREQ(accepted.c->user->group, "MNGR");
    EXPECT_TRUE(accepted.take().empty());

    Peer& opened = connect(CONN_NEW, "10.0.0.10");
    ASSERT_EQ(protocol::remote_connection_accept(opened.c, 0), 0);
    std::vector<Frame> got = opened.take();
    ASSERT_EQ(got.size(), 2u);
    std::string name;
    Frame inner;
    ASSERT_TRUE(unname(got[0].payload, &name, &inner));
    EXPECT_EQ(inner.tag, 93);
    EXPECT_TRUE(matches(inner.payload, "\"QM-905-ZT\" \"V1.0.0.0\" \"Linux Embedded Edition 2.6\" \"*\" \"dev-7\" \"\""))
        << inner.payload;
    ASSERT_TRUE(unname(got[1].payload, &name, &inner));
    EXPECT_EQ(inner, (Frame{205, "10.0.0.2:logger logger"}));
}

TEST_F(ProtocolTest, ASecondConnectionFromTheSameAddressIsClosed) {
    Peer& first = connect(CONN_NEW, "10.0.0.9");
    ASSERT_EQ(protocol::remote_connection_accept(first.c, 1), 0);
    Peer& second = connect(CONN_NEW, "10.0.0.9");
    // The address is the registry name, which the first connection already holds. The refused
    // connection is closed by the call itself, and the lookup below shows that the entry was not
    // handed over.
    EXPECT_EQ(protocol::remote_connection_accept(second.c, 1), -1);
    EXPECT_TRUE(second.closed());
    EXPECT_FALSE(first.closed());
    EXPECT_EQ(core::hash_lookup(core::Users, "10.0.0.9")->connection, first.c);
}

TEST_F(ProtocolTest, LoginAcceptanceSendsMenuThenClockReport) {
    protocol::CommandEntry a[] = {{600, logged_in_only, CONN_LOGGED_IN, 0}};
    protocol::CommandEntry b[] = {{601, logged_in_only, CONN_LOGGED_IN, 0}};
    protocol::tcp_handlers_add(22, "File Manager", a, 1, nullptr);
    protocol::tcp_handlers_add(1, "Networking", b, 1, nullptr);
    Peer& p = connect(CONN_REMOTE, "10.0.0.9");
    protocol::remote_login_accept(p.c);
    EXPECT_EQ(p.c->conn_class, CONN_LOGGED_IN);
    std::vector<Frame> got = p.take();
    ASSERT_EQ(got.size(), 4u);
    // The menu follows the order of registration, not the numbers: 22 comes before 1. Two 211, the
    // closing 212 and the clock report make 4 frames. They are compared without unname because
    // this peer was connected without the name layer.
    EXPECT_EQ(got[0], (Frame{211, "22 \"File Manager\""}));
    EXPECT_EQ(got[1], (Frame{211, "1 \"Networking\""}));
    EXPECT_EQ(got[2], (Frame{212, ""}));
    EXPECT_EQ(got[3].tag, 98);
    // Each 9 takes exactly one digit, so the numbers must be zero-padded; the stars leave the text
    // on both sides of the slashes open.
    EXPECT_TRUE(matches(got[3].payload, "\"9999 99 99 99 :99\" \"*/* */* */*\"")) << got[3].payload;
}

}  // namespace
}  // namespace prototest
