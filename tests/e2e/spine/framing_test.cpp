// Frames as the real agent reads them from a TCP stream: size limits, frames
// that arrive in pieces, and a closed connection whose descriptor number a new
// connection takes over in the same pass.
#include <iostream>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/spine/spine_util.h"

namespace e2e {
namespace {

constexpr uint16_t BigTag = 4321;  // unknown: a dispatched frame of it is logged

struct LimitCase {
    const char* name;
    const char* setting;  // null: the default limit of 2048
    uint16_t length;
    bool closes;      // the connection is closed at the header
    bool dispatched;  // otherwise: read completely, then dispatched or ignored
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class FrameLimit : public ::testing::TestWithParam<LimitCase> {};

// A closing case sends only the header: the limit must be applied before the
// payload is waited for. A frame that is kept is followed by an empty one, which
// must still be read in step.
TEST_P(FrameLimit, ClosesOrReadsWholeFrame) {
    const LimitCase& tc = GetParam();
    uint16_t port = free_port();
    Agent agent;
    if (tc.setting) agent.settings({tc.setting});
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));
    Client c;
    ASSERT_TRUE(c.connect(port));
    if (tc.closes) {
        ASSERT_TRUE(c.send(header_bytes(tc.length, BigTag)));
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_TRUE(agent.wait_log("handle_connection: " + std::to_string(tc.length) + " byte message", 3000))
            << agent.log_text();
        EXPECT_EQ(agent.count_log("tag=" + std::to_string(BigTag)), 0);
        return;
    }
    ASSERT_TRUE(c.send(frame_bytes(BigTag, std::string(tc.length, 'x')) + header_bytes(0, 7)));
    ASSERT_TRUE(agent.wait_log(invalid_command(7, 0), 5000)) << agent.log_text();
    EXPECT_EQ(agent.count_log(invalid_command(BigTag, tc.length)), tc.dispatched ? 1 : 0);
    EXPECT_EQ(agent.count_log("byte message"), 0);
    EXPECT_TRUE(c.quiet_for(200));
}

INSTANTIATE_TEST_SUITE_P(
    Spine, FrameLimit,
    ::testing::Values(LimitCase{"default_2048_dispatched", nullptr, 2048, false, true},
                      LimitCase{"default_2049_closes", nullptr, 2049, true, false},
                      LimitCase{"raised_2049_read_and_ignored", "max_command_length 4096", 2049, false, false},
                      LimitCase{"raised_4096_read_and_ignored", "max_command_length 4096", 4096, false, false},
                      LimitCase{"raised_4097_closes", "max_command_length 4096", 4097, true, false},
                      LimitCase{"negative_empty_frame_dispatched", "max_command_length -1", 0, false, true},
                      LimitCase{"negative_one_byte_closes", "max_command_length -1", 1, true, false}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

struct SplitCase {
    const char* name;
    std::vector<size_t> pieces;  // sizes of the writes, 50 ms apart
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitFrames : public ::testing::TestWithParam<SplitCase> {};

// Tag 7 "hello" then an empty tag 8 frame (13 bytes), however they are cut.
TEST_P(SplitFrames, EachFrameDispatchedOnceWithItsLength) {
    const std::string stream = frame_bytes(7, "hello") + frame_bytes(8, "");
    uint16_t port = free_port();
    Agent agent;
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));
    Client c;
    ASSERT_TRUE(c.connect(port));
    size_t at = 0;
    for (size_t n : GetParam().pieces) {
        ASSERT_LE(at + n, stream.size());
        ASSERT_TRUE(c.send(stream.substr(at, n)));
        at += n;
        sleep_ms(50);
    }
    ASSERT_EQ(at, stream.size());
    ASSERT_TRUE(agent.wait_log(invalid_command(8, 0), 5000)) << agent.log_text();
    std::vector<std::string> lines = agent.log_lines();
    std::vector<std::string> dispatched;
    for (const std::string& l : lines)
        if (l.find("dispatch_command:") != std::string::npos) dispatched.push_back(l);
    EXPECT_EQ(dispatched, (std::vector<std::string>{invalid_command(7, 5), invalid_command(8, 0)}));
    EXPECT_TRUE(c.quiet_for(100));
}

INSTANTIATE_TEST_SUITE_P(Spine, SplitFrames,
                         ::testing::Values(SplitCase{"header_1_3_payload_2_3", {1, 3, 2, 3, 4}},
                                           SplitCase{"byte_at_a_time", std::vector<size_t>(13, 1)},
                                           SplitCase{"two_frames_in_one_write", {13}},
                                           SplitCase{"cut_inside_each_frame", {6, 5, 2}}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

// A connection closed during a pass and one accepted later in the same pass get
// the same descriptor number; reaping the old record must leave the number alone.
//
// The agent is stopped (SIGSTOP) while connection A sends an oversized header and
// connection B connects, then resumed: its next wait reports both at once, so in
// that one pass A is closed (reading) before B is accepted (after the
// connections), and B takes A's freed number. The test reads both numbers from
// /proc and then checks that B still works after A's reaping: the agent reads
// from it (its frame is logged), writes to it (the idle notice) and closes it.
// Were reaping to close or unwatch the number, B would be cut off or never read.
TEST(DescriptorReuse, NewConnectionKeepsWorkingAfterOldIsReaped) {
    constexpr int Trials = 8;
    uint16_t port = free_port();
    Agent agent;
    agent.settings({"login_timeout 1"});
    ASSERT_TRUE(agent.start({"-p", std::to_string(port)}, port));

    std::vector<Client> news;
    int reused = 0;
    for (int t = 0; t < Trials; ++t) {
        Client a;
        ASSERT_TRUE(a.connect(port));
        int a_fd = -1;
        for (int64_t end = now_ms() + 3000; a_fd < 0 && now_ms() < end; sleep_ms(2))
            a_fd = agent.fd_of_peer(port, a.local_port());
        ASSERT_GE(a_fd, 0) << "trial " << t << ": the agent did not accept A";

        ASSERT_TRUE(agent.pause());
        Client b;
        bool connected = b.connect(port);
        bool sent = a.send(header_bytes(2049, BigTag));
        ASSERT_TRUE(agent.resume());
        ASSERT_TRUE(connected);
        ASSERT_TRUE(sent);

        ASSERT_TRUE(a.closed_within(5000)) << "trial " << t;
        int b_fd = -1;
        for (int64_t end = now_ms() + 3000; b_fd < 0 && now_ms() < end; sleep_ms(2))
            b_fd = agent.fd_of_peer(port, b.local_port());
        ASSERT_GE(b_fd, 0) << "trial " << t << ": the agent did not accept B";
        if (b_fd == a_fd) ++reused;

        const uint16_t tag = static_cast<uint16_t>(1000 + t);
        ASSERT_TRUE(b.send(header_bytes(0, tag)));
        EXPECT_TRUE(agent.wait_log(invalid_command(tag, 0), 3000)) << "trial " << t << ": B is not read";
        news.push_back(std::move(b));
    }
    EXPECT_EQ(agent.count_log("handle_connection: 2049 byte message"), Trials);
    std::cout << "descriptor taken over in the same pass in " << reused << " of " << Trials << " trials\n";
    ::testing::Test::RecordProperty("descriptor_reused_trials", reused);
    EXPECT_GE(reused, 1) << "no trial put the close and the accept in one pass";

    for (size_t i = 0; i < news.size(); ++i) {
        Frame f;
        ASSERT_EQ(news[i].read_frame(f, 15000), Client::Read::frame) << "connection B of trial " << i;
        EXPECT_EQ(f.tag, 100);
        EXPECT_EQ(f.payload, "Idle timeout 1");
        EXPECT_TRUE(news[i].closed_within(3000));
    }
}

}  // namespace
}  // namespace e2e
