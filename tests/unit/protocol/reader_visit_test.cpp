// The frame reader takes every frame of one read in a visit of a connection,
// so that a stream of relayed messages does not cost a loop pass each.
#include <unistd.h>

#include "core/loop.h"
#include "protocol/handler.h"
#include "tests/unit/protocol/protocol_fixture.h"

namespace prototest {
namespace {

TEST_F(ProtocolTest, RelayedBurstIsHandledInOneVisitInOrder) {
    Peer& m = connect(core::CONN_NEW, "10.0.0.2");
    m.send(201, "MNGR");
    m.take();
    Peer& d = connect_named(core::CONN_REMOTE, "10.0.0.7");
    ASSERT_NE(core::user_new(d.c, "10.0.0.7", nullptr, 1, core::CONN_REMOTE), nullptr);
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += unitsupport::frame_bytes(99, "10.0.0.7 501 " + std::to_string(i));
    unitsupport::write_all(m.fd, burst);
    protocol::handle_connection(m.c);
    std::vector<Frame> got = d.take();
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        std::string name;
        Frame inner;
        ASSERT_TRUE(unname(got[static_cast<size_t>(i)].payload, &name, &inner));
        EXPECT_EQ(inner, (Frame{501, std::to_string(i)})) << "in order, none lost";
    }
    protocol::handle_connection(m.c);
    EXPECT_TRUE(d.take().empty());
    EXPECT_FALSE(m.closed());
}

}  // namespace
}  // namespace prototest
