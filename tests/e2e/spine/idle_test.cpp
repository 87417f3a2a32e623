// The login idle timeout: a connection that stays unidentified is told so and closed.
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

class IdleTimeout : public ::testing::Test {
protected:
    void start(const std::string& timeout) {
        port_ = free_port();
        agent_.settings({"login_timeout " + timeout});
        ASSERT_TRUE(agent_.start({"-p", std::to_string(port_)}, port_));
    }
    Agent agent_;
    uint16_t port_ = 0;
};

// An idle agent wakes for its timers (every 5 seconds) and checks the ages with
// the clock it read before it waited, so the notice may come two waits, about
// ten seconds, after the connection. A local connection gets no other message first.
TEST_F(IdleTimeout, LocalConnectionIsToldThenClosed) {
    start("1");
    Client c;
    ASSERT_TRUE(c.connect(port_, "127.0.0.1"));
    Frame f;
    ASSERT_EQ(c.read_frame(f, 15000), Client::Read::frame);
    EXPECT_EQ(f.tag, 100);
    EXPECT_EQ(f.payload, "Idle timeout 1");
    EXPECT_TRUE(c.closed_within(3000));
    Frame extra;
    EXPECT_EQ(c.read_frame(extra, 0), Client::Read::closed) << "a frame after the notice, tag " << extra.tag;
}

// Frames of unknown tags do not identify a connection: the timeout still applies.
TEST_F(IdleTimeout, UnknownFramesDoNotKeepItOpen) {
    start("1");
    Client c;
    ASSERT_TRUE(c.connect(port_));
    EXPECT_FALSE(stays_open_while_busy(c, 6000));
    Frame f;
    ASSERT_EQ(c.read_frame(f, 0), Client::Read::frame);
    EXPECT_EQ(f.tag, 100);
    EXPECT_EQ(f.payload, "Idle timeout 1");
}

// The age is compared as an unsigned number, so a negative timeout never expires.
TEST_F(IdleTimeout, NegativeNeverExpires) {
    start("-1");
    Client c;
    ASSERT_TRUE(c.connect(port_));
    EXPECT_TRUE(stays_open_while_busy(c, 4000));
}

}  // namespace
}  // namespace e2e
