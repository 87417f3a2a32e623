// The relay between local applications, the local manager and remote
// agents: both ends of an application's round trip (this process plays the
// gateway at 10.0.0.2, then the device at 10.0.0.2), the local manager's
// access to a peer's own commands, the limits of relayed frames and the
// lifetime of the cached aliases.
#include <unistd.h>

#include <cerrno>

#include "core/loop.h"
#include "core/vars.h"
#include "protocol/handler.h"
#include "protocol/relay.h"
#include "protocol/userapp.h"
#include "tests/unit/protocol/protocol_fixture.h"

namespace prototest {
namespace {

using core::CONN_NEW;
using core::CONN_REMOTE;

class Relay : public ProtocolTest {
protected:
    // The local manager, registered with tag 201.
    Peer& manager() {
        Peer& m = connect(CONN_NEW, "10.0.0.2");
        m.send(201, "MNGR");
        EXPECT_EQ(m.take(), (std::vector<Frame>{{202, "MNGR"}}));
        return m;
    }
    // A remote agent, registered under its address as acceptance does.
    Peer& agent(const char* addr) {
        Peer& d = connect_named(CONN_REMOTE, addr);
        EXPECT_NE(core::user_new(d.c, addr, nullptr, 1, CONN_REMOTE), nullptr);
        return d;
    }
    // The frames p received, each split into its name layer.
    std::vector<std::pair<std::string, Frame>> named_frames(Peer& p) {
        std::vector<std::pair<std::string, Frame>> out;
        for (const Frame& f : p.take()) {
            std::string name;
            Frame inner;
            if (unname(f.payload, &name, &inner)) out.emplace_back(name, inner);
        }
        return out;
    }
    using Named = std::vector<std::pair<std::string, Frame>>;
};

TEST_F(Relay, GatewaySideOfTheRoundTrip) {
    Peer& m = manager();
    Peer& d = agent("10.0.0.7");
    d.send(0, named("MNGR", 205, "10.0.0.7:logger logger"));
    EXPECT_EQ(named_frames(d), (Named{{"MNGR", {206, "10.0.0.7:logger logger"}}}));
    core::UserEntry* remote_app = core::hash_lookup(core::Users, "10.0.0.7:logger");
    ASSERT_NE(remote_app, nullptr);
    EXPECT_EQ(remote_app->connection, d.c);
    EXPECT_FALSE(remote_app->announce);
    core::UserEntry* alias = core::hash_lookup(core::Users, "10.0.0.2:logger");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->connection, m.c);
    EXPECT_EQ(m.take(), (std::vector<Frame>{{92, "logger"}})) << "the registry's one group that changed";

    // Step 4-5: the application's message reaches the manager as 99.
    d.send(0, named("10.0.0.7:logger", 66, "10.0.0.2:logger 7 hello there"));
    EXPECT_EQ(m.take(), (std::vector<Frame>{{99, "10.0.0.7:logger 7 hello there"}}));
    // Step 6: the answer goes to the device as 66, from the alias.
    m.send(99, "10.0.0.7:logger 8 world");
    EXPECT_EQ(named_frames(d), (Named{{"10.0.0.2:logger", {66, "10.0.0.7:logger 8 world"}}}));
    EXPECT_EQ(remote_app->local_nick, alias) << "the alias is cached once used";
}

TEST_F(Relay, DeviceSideOfTheRoundTrip) {
    Peer& g = agent("10.0.0.1");
    Peer& app = connect(CONN_NEW, "10.0.0.2");
    app.send(201, "logger");
    EXPECT_EQ(app.take(), (std::vector<Frame>{{202, "10.0.0.2:logger"}}));
    EXPECT_EQ(named_frames(g), (Named{{"MNGR", {205, "10.0.0.2:logger logger"}}}));
    g.send(0, named("MNGR", 206, "10.0.0.2:logger logger"));
    core::UserEntry* peer_alias = core::hash_lookup(core::Users, "10.0.0.1:logger");
    ASSERT_NE(peer_alias, nullptr);
    EXPECT_EQ(peer_alias->connection, g.c);

    // Step 4: the application names the gateway's alias; the device wraps it in 66.
    app.send(0, named("10.0.0.1:logger", 7, std::string("bin\0ary", 7)));
    EXPECT_EQ(named_frames(g), (Named{{"10.0.0.2:logger", {66, "10.0.0.1:logger 7 " + std::string("bin\0ary", 7)}}}));
    // Step 7: the answer reaches the application under its own tag, sent by the alias.
    g.send(0, named("10.0.0.1:logger", 66, "10.0.0.2:logger 8  two blanks"));
    EXPECT_EQ(named_frames(app), (Named{{"10.0.0.1:logger", {8, " two blanks"}}}))
        << "the data after the blank that follows the tag are kept unchanged";
}

TEST_F(Relay, TheManagerRunsAPeersOwnCommandsAndHearsItsReplies) {
    Peer& m = manager();
    Peer& d = agent("10.0.0.7");
    m.send(99, "10.0.0.7 25 \"admin\" \"secret\"");
    EXPECT_EQ(named_frames(d), (Named{{"MNGR", {25, "\"admin\" \"secret\""}}}));
    // The peer's reply has no handler here: it goes to the manager as 99.
    d.send(0, named("MNGR", 27, "Login incorrect"));
    EXPECT_EQ(m.take(), (std::vector<Frame>{{99, "10.0.0.7 27 Login incorrect"}}));
    // A command without data.
    m.send(99, "10.0.0.7 501");
    EXPECT_EQ(named_frames(d), (Named{{"MNGR", {501, ""}}}));
}

TEST_F(Relay, MalformedOrUnknownEnvelopesAreDropped) {
    Peer& m = manager();
    Peer& d = agent("10.0.0.7");
    d.send(0, named("MNGR", 205, "10.0.0.7:logger logger"));
    d.take();
    m.take();
    const char* from_manager[] = {"",
                                  "10.0.0.7",
                                  "nobody 25 x",
                                  "10.0.0.7 x25 data",
                                  "10.0.0.7 65536 data",
                                  "10.0.0.7 123456 data",
                                  "\"10.0.0.7 25 unclosed quote"};
    for (const char* p : from_manager) {
        m.send(99, p);
        EXPECT_TRUE(d.take().empty()) << p;
    }
    const char* from_device[] = {"", "10.0.0.2:logger", "unknown 7 x", "10.0.0.2:logger -1 x"};
    for (const char* p : from_device) {
        d.send(0, named("10.0.0.7:logger", 66, p));
        EXPECT_TRUE(m.take().empty()) << p;
    }
    // A 66 naming an entry of the connection it came on would bounce between two agents.
    d.send(0, named("10.0.0.7:logger", 66, "10.0.0.7:logger 7 back"));
    EXPECT_TRUE(d.take().empty());
    EXPECT_FALSE(d.closed());
}

TEST_F(Relay, AnApplicationNamingAnUnknownPartyIsDropped) {
    Peer& g = agent("10.0.0.1");
    Peer& app = connect(CONN_NEW, "10.0.0.2");
    app.send(201, "logger");
    app.take();
    g.take();
    app.send(0, named("10.0.0.1:nobody", 7, "x"));
    EXPECT_TRUE(g.take().empty());
    EXPECT_FALSE(app.closed());
}

// Relayed frames are built in the 2048-byte frame buffer: 2044 payload bytes
// at most, a longer one is refused whole, never cut.
TEST_F(Relay, ARelayedFrameOverTheBufferIsRefusedNotCut) {
    core::Max_Command_Length = 4096;
    Peer& m = manager();
    Peer& d = agent("10.0.0.7");
    d.send(0, named("MNGR", 205, "10.0.0.7:logger logger"));
    d.take();
    m.take();
    const std::string prefix = "10.0.0.7:logger 7 ";  // the 99 prefix at the manager, 18 bytes
    struct Case {
        size_t data;
        bool relayed;
    } cases[] = {{2044 - prefix.size(), true}, {2044 - prefix.size() + 1, false}};
    for (const Case& c : cases) {
        std::string data(c.data, 'd');
        d.send(0, named("10.0.0.7:logger", 66, "10.0.0.2:logger 7 " + data));
        std::vector<Frame> got = m.take();
        if (c.relayed) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].payload.size(), 2044u);
            EXPECT_EQ(got[0].payload, prefix + data);
        } else {
            EXPECT_TRUE(got.empty()) << c.data;
        }
    }
}

// Many frames of one read for several applications leave in one write per
// application: each gets all of its own, whole and in order, however the
// frames interleave, also when another application's connection dies
// during the read (its peer gone, or its output queue over the limit).
TEST_F(Relay, FramesOfOneReadReachEachDestinationWholeAndInOrder) {
    core::Max_Output_Queue = 8000;
    Peer& a = agent("10.0.0.7");
    const char* names[] = {"one", "two", "gone", "full", "three"};
    std::vector<Peer*> apps;
    for (const char* n : names) {
        Peer& app = connect(CONN_NEW, "10.0.0.2");
        app.send(201, n);
        app.take();
        apps.push_back(&app);
    }
    a.take();
    Peer& gone = *apps[2];
    Peer& full = *apps[3];
    close(gone.fd);
    gone.fd = -1;
    // The agent's end towards "full" takes nothing more: what is relayed to it queues.
    std::string filler = unitsupport::frame_bytes(1, std::string(1000, 'f'));
    for (;;) {
        ssize_t n = ::write(full.c->fd, filler.data(), filler.size());
        if (n < static_cast<ssize_t>(filler.size())) {
            ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "a frame written in part";
            break;
        }
    }

    std::string stream;
    std::vector<std::vector<std::string>> want(apps.size());
    for (int i = 0; i < 120; ++i) {
        size_t to = static_cast<size_t>(i * 7 % 5);
        // "full" gets 1 KiB each: its queue passes the limit after a few.
        std::string data =
            to == 3 ? std::string(1000, static_cast<char>('a' + i % 26)) : std::string(1, 'm').append(std::to_string(i));
        std::string envelope = "10.0.0.2:";
        envelope.append(names[to]).append(" 7 ").append(data);
        stream += unitsupport::frame_bytes(0, named("10.0.0.7", 66, envelope));
        want[to].push_back(data);
    }
    unitsupport::write_all(a.fd, stream);
    protocol::handle_connection(a.c);

    EXPECT_FALSE(a.closed());
    EXPECT_TRUE(gone.closed()) << "the write to a departed peer failed";
    EXPECT_TRUE(full.closed()) << "its output queue passed the limit";
    for (size_t k : {size_t{0}, size_t{1}, size_t{4}}) {
        SCOPED_TRACE(names[k]);
        ASSERT_FALSE(apps[k]->closed());
        Named got = named_frames(*apps[k]);
        ASSERT_EQ(got.size(), want[k].size());
        for (size_t j = 0; j < got.size(); ++j) {
            EXPECT_EQ(got[j].first, "10.0.0.7");
            EXPECT_EQ(got[j].second, (Frame{7, want[k][j]})) << "frame " << j;
        }
    }
    // What reached "full" before it was closed is the filler, then whole relayed frames in order.
    bool hung_up = false;
    std::string bytes;
    for (int i = 0; i < 1000 && !hung_up; ++i) bytes += unitsupport::read_available(full.fd, &hung_up);
    EXPECT_TRUE(hung_up);
    size_t j = 0;
    for (const Frame& f : unitsupport::parse_frames(bytes)) {
        if (f.tag == 1) continue;
        std::string name;
        Frame inner;
        ASSERT_TRUE(unname(f.payload, &name, &inner));
        ASSERT_LT(j, want[3].size());
        EXPECT_EQ(inner, (Frame{7, want[3][j]})) << "frame " << j;
        ++j;
    }
}

TEST_F(Relay, RemovingAnEntryClearsEveryReferenceToIt) {
    Peer& m = manager();
    Peer& d = agent("10.0.0.7");
    d.send(0, named("MNGR", 205, "10.0.0.7:logger logger"));
    m.send(99, "10.0.0.7:logger 8 x");  // caches the alias
    core::UserEntry* remote_app = core::hash_lookup(core::Users, "10.0.0.7:logger");
    ASSERT_NE(remote_app, nullptr);
    ASSERT_NE(remote_app->local_nick, nullptr);
    d.take();

    // The manager goes, and its alias with it.
    core::destroy_connection(m.c);
    core::reap_connections();
    EXPECT_EQ(core::hash_lookup(core::Users, "10.0.0.2:logger"), nullptr);
    EXPECT_EQ(remote_app->local_nick, nullptr);

    // A new manager has no alias for the group until the next 205: dropped.
    Peer& again = manager();
    again.send(99, "10.0.0.7:logger 8 x");
    EXPECT_TRUE(d.take().empty());

    // The device goes: its application leaves, and the manager is told.
    core::destroy_connection(d.c);
    core::reap_connections();
    EXPECT_EQ(core::hash_lookup(core::Users, "10.0.0.7:logger"), nullptr);
    EXPECT_EQ(core::hash_lookup(core::Users, "10.0.0.7"), nullptr);
    EXPECT_EQ(again.take(), (std::vector<Frame>{{92, "MNGR"}, {92, "logger"}}));
}

TEST_F(Relay, RegistrationsRefusedBy205And206AreSilent) {
    Peer& d = agent("10.0.0.7");
    d.send(0, named("MNGR", 205, "10.0.0.7:logger logger"));
    d.send(0, named("MNGR", 205, "10.0.0.7:LOGGER logger"));  // taken
    d.send(0, named("MNGR", 205, "only-one"));
    d.send(0, named("MNGR", 206, std::string("10.0.0.7:x ") + std::string(130, 'g')));  // alias too long
    EXPECT_TRUE(d.take().empty()) << "no manager: no 206, no reply to refusals";
    EXPECT_FALSE(d.closed());
    EXPECT_EQ(core::Users->entry_count, 2);
}

}  // namespace
}  // namespace prototest
