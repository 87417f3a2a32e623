// Local parties: registration over the loopback address with tag 201, and
// the removal of what lived on a closed connection.
#include <arpa/inet.h>
#include <cstdio>

#include "core/loop.h"
#include "platform/peer.h"
#include "protocol/userapp.h"
#include "tests/unit/protocol/protocol_fixture.h"

namespace prototest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_NEW;
using core::CONN_REMOTE;

// 10.0.0.2 is the agent's own address (loopback peers carry it).
TEST_F(ProtocolTest, LocalManagerRegistersAsMngr) {
    Peer& p = connect(CONN_NEW, "10.0.0.2");
    p.send(201, "MNGR");
    EXPECT_EQ(p.take(), (std::vector<Frame>{{202, "MNGR"}}));
    EXPECT_EQ(p.c->conn_class, core::CONN_PROXY);
    EXPECT_EQ(p.c->recv_chain, nullptr) << "the local manager carries no name layer";
}

TEST_F(ProtocolTest, ApplicationGetsItsNickAndIsAnnouncedToRemotePeers) {
    Peer& remote = connect_named(CONN_LOGGED_IN, "10.0.0.9");
    // This connection exists before the application logs in, so its silence shows that it was
    // passed over, not that it came too late.
    Peer& fresh = connect(CONN_NEW, "10.0.0.12");
    Peer& app = connect(CONN_NEW, "10.0.0.2");
    app.send(201, "logger");
    EXPECT_EQ(app.take(), (std::vector<Frame>{{202, "10.0.0.2:logger"}}));
    EXPECT_EQ(app.c->conn_class, core::CONN_USERAPP);
    ASSERT_NE(app.c->user, nullptr);
    EXPECT_STREQ(app.c->user->group, "logger");

    std::vector<Frame> got = remote.take();
    ASSERT_EQ(got.size(), 1u);
    std::string name;
    Frame inner;
    ASSERT_TRUE(unname(got[0].payload, &name, &inner));
    EXPECT_EQ(inner, (Frame{205, "10.0.0.2:logger logger"}));
    EXPECT_TRUE(fresh.take().empty()) << "only remote classes hear of applications";
    EXPECT_NE(app.c->send_chain, nullptr) << "applications carry the name layer";
}

TEST_F(ProtocolTest, ASecondLoginWithTheSameNameIsClosedWithoutReply) {
    Peer& a = connect(CONN_NEW, "10.0.0.2");
    a.send(201, "logger");
    a.take();
    Peer& b = connect(CONN_NEW, "10.0.0.2");
    // The name differs from the first only in case, so names must be compared without regard to
    // case for this to be a duplicate. The earlier holder stays connected.
    b.send(201, "LOGGER");
    EXPECT_TRUE(b.take().empty());
    EXPECT_TRUE(b.closed());
    EXPECT_FALSE(a.closed());
}

// One refused login. The text in what ends the test's name, so it must be unique and hold only
// letters, digits and underscores; addr is where the login comes from and payload the name it asks
// for.
struct Refusal {
    const char* what;
    const char* addr;
    const char* payload;
};

class LocalLoginRefused : public ProtocolTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LocalLoginRefused, AnswersInvalidAgentAndCloses) {
    const Refusal& tc = GetParam();
    Peer& p = connect(CONN_NEW, tc.addr);
    p.send(201, tc.payload);
    EXPECT_EQ(p.take(), (std::vector<Frame>{{100, std::string("invalid agent ") + tc.addr + " 10.0.0.2"}}));
    EXPECT_TRUE(p.closed());
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalLoginRefused,
                         ::testing::Values(Refusal{"from_another_host", "10.0.0.9", "logger"},
                                           Refusal{"no_name", "10.0.0.2", ""},
                                           Refusal{"only_blanks", "10.0.0.2", "   "}),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.what); });

// A name whose nick would not fit 127 characters is refused, never cut.
TEST_F(ProtocolTest, ANickThatWouldNotFitIsRefused) {
    Peer& p = connect(CONN_NEW, "10.0.0.2");
    p.send(201, std::string(120, 'x'));
    EXPECT_TRUE(p.take().empty());
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(core::Users->entry_count, 0);
}

// Two entries belong to one connection and a third to another. The third has the same class as the
// first, so its survival shows that removal goes by connection and not by class.
TEST_F(ProtocolTest, ReapRemovesEveryEntryOfTheConnection) {
    Peer& peer = connect_named(CONN_REMOTE, "10.0.0.9");
    ASSERT_NE(core::user_new(peer.c, "10.0.0.9", nullptr, 1, CONN_REMOTE), nullptr);
    ASSERT_NE(core::user_new(peer.c, "10.0.0.9:logger", "logger", 0, core::CONN_USERAPP), nullptr);
    Peer& other = connect(CONN_REMOTE, "10.0.0.10");
    ASSERT_NE(core::user_new(other.c, "10.0.0.10", nullptr, 1, CONN_REMOTE), nullptr);
    core::destroy_connection(peer.c);
    core::reap_connections();
    EXPECT_EQ(core::hash_lookup(core::Users, "10.0.0.9"), nullptr);
    EXPECT_EQ(core::hash_lookup(core::Users, "10.0.0.9:logger"), nullptr);
    EXPECT_NE(core::hash_lookup(core::Users, "10.0.0.10"), nullptr);
}

}  // namespace
}  // namespace prototest

namespace prototest {
namespace {

// The kernel's socket table: the row of the peer's own socket names its user.
TEST(SocketOwner, TheRowOfThePeersSocketNamesItsUser) {
    const uint32_t lo = inet_addr("127.0.0.1");
    // The kernel prints an address as this host's number of its network-order bytes.
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08X", static_cast<unsigned>(lo));
    auto row = [&](int sl, const char* local_port, const char* remote, const char* uid) {
        return "   " + std::to_string(sl) + ": " + addr + ":" + local_port + " " + remote +
               " 01 00000000:00000000 00:00000000 00000000  " + uid + "        0 1 1 0\n";
    };
    // Ports are hexadecimal in the table: 1B58 is 7000, the agent's, and A1B2 is 41394, the
    // peer's.
    const std::string peer = std::string(addr) + ":A1B2", agent = std::string(addr) + ":1B58";
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
        row(0, "1B58", "00000000:0000", "0") + row(1, "1B58", peer.c_str(), "0") +
        row(2, "A1B2", agent.c_str(), "1000") + "   3: garbage line\n";
    // A loopback connection has two rows with the ends swapped. The first address and port must
    // match the local column and the second pair the remote one, so row 2 gives 1000 and the
    // swapped call gives 0 from row 1. No match gives -1, which cannot be mistaken for uid 0.
    EXPECT_EQ(platform::tcp_table_uid(table, lo, 0xA1B2, lo, 7000), 1000);
    EXPECT_EQ(platform::tcp_table_uid(table, lo, 7000, lo, 0xA1B2), 0) << "the agent's own end";
    EXPECT_EQ(platform::tcp_table_uid(table, lo, 0xA1B3, lo, 7000), -1);
    EXPECT_EQ(platform::tcp_table_uid("", lo, 0xA1B2, lo, 7000), -1);
}

// A party whose socket owner cannot be found is refused, never taken as allowed.
TEST_F(ProtocolTest, LocalPartyWithoutAKnownOwnerIsRefused) {
    // SetUp installed a check that accepts every party, so it has to be dropped here, before the
    // login is sent.
    protocol::set_local_party_check(nullptr);
    Peer& p = connect(CONN_NEW, "10.0.0.2");
    p.send(201, "MNGR");
    auto frames = p.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].tag, 100);
    EXPECT_EQ(frames[0].payload.rfind("invalid agent ", 0), 0u) << frames[0].payload;
    EXPECT_TRUE(p.c->dead());
}

}  // namespace
}  // namespace prototest
