// The device registry: descriptions stored per connection and reported to the
// local manager group by group; the clock report's text.
#include <cstdlib>
#include <ctime>

#include "core/loop.h"
#include "devconf/system_info.h"
#include "platform/platform.h"
#include "protocol/device.h"
#include "tests/unit/protocol/protocol_fixture.h"

namespace prototest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_PROXY;
using core::CONN_REMOTE;

// These are the six quoted fields a description needs; the last is empty but still counts as a
// field.
const char* Desc = "\"M\" \"V\" \"OS\" \"00:11\" \"host\" \"\"";

class Registry : public ProtocolTest {
protected:
    // The base SetUp must come first, as it starts the core and makes room in peers_. The manager
    // is entered in Users before any device, which makes MNGR the first group.
    void SetUp() override {
        ProtocolTest::SetUp();
        manager_ = &connect(CONN_PROXY, "10.0.0.2");
        ASSERT_NE(core::user_new(manager_->c, "MNGR", "MNGR", 1, CONN_PROXY), nullptr);
    }
    Peer& device(const char* addr, const char* group = nullptr) {
        Peer& d = connect_named(CONN_REMOTE, addr);
        EXPECT_NE(core::user_new(d.c, addr, group, 1, CONN_REMOTE), nullptr);
        return d;
    }
    Peer* manager_ = nullptr;
};

TEST_F(Registry, EveryDescriptionIsListedThenTheGroupIsClosed) {
    Peer& a = device("10.0.0.7");
    Peer& b = device("10.0.0.8");
    a.send(0, named("MNGR", 93, Desc));
    // The first description already sets off a report. It is dropped here, so that only the round
    // after the second description is counted.
    manager_->take();
    b.send(0, named("MNGR", 93, "\"M2\" \"V2\" \"OS2\" \"mac2\" \"h2\" \"x\""));
    std::vector<Frame> got = manager_->take();
    ASSERT_EQ(got.size(), 3u);
    // The order of the two rows is left open, so they are sorted before the comparison; only the
    // closing 92 has a fixed place.
    std::vector<std::string> rows = {got[0].payload, got[1].payload};
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows[0], "10.0.0.7 \"M\" \"V\" \"OS\" \"00:11\" \"host\" \"\"");
    EXPECT_EQ(rows[1], "10.0.0.8 \"M2\" \"V2\" \"OS2\" \"mac2\" \"h2\" \"x\"");
    EXPECT_EQ(got[0].tag, 91);
    EXPECT_EQ(got[1].tag, 91);
    EXPECT_EQ(got[2], (Frame{92, "MNGR"}));
}

// A description sends only the groups of its connection's names; the whole
// registry (a manager that registers) closes every group, in order of first
// appearance, verbatim.
TEST_F(Registry, GroupsCloseInOrderOfFirstAppearanceVerbatim) {
    Peer& a = device("10.0.0.7", "100%s");
    a.send(0, named("MNGR", 93, Desc));
    std::vector<Frame> got = manager_->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tag, 91);
    EXPECT_EQ(got[1], (Frame{92, "100%s"}));
    protocol::device_info_update();
    got = manager_->take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Frame{92, "MNGR"})) << "MNGR was the first group";
    EXPECT_EQ(got[1].tag, 91);
    EXPECT_EQ(got[2], (Frame{92, "100%s"}));
}

TEST_F(Registry, FewerThanSixFieldsChangeNothing) {
    Peer& a = device("10.0.0.7");
    a.send(0, named("MNGR", 93, "\"M\" \"V\" \"OS\" \"mac\" \"host\""));
    EXPECT_EQ(a.c->description, nullptr);
    EXPECT_TRUE(manager_->take().empty());
}

TEST_F(Registry, LongFieldsAreCutToTheirSize) {
    Peer& a = device("10.0.0.7");
    std::string model(40, 'm');
    // The 40-character model is cut to 31 and the 30-character mac to 19. A mac made only of the
    // letter a also shows that the model's rest was not taken for a later field.
    a.send(0, named("MNGR", 93, "\"" + model + "\" \"V\" \"OS\" \"" + std::string(30, 'a') + "\" \"host\" \"\""));
    ASSERT_NE(a.c->description, nullptr);
    EXPECT_EQ(std::string(a.c->description->model), model.substr(0, 31));
    EXPECT_EQ(std::string(a.c->description->mac), std::string(19, 'a'));
}

TEST_F(Registry, AClosedDeviceLeavesTheList) {
    Peer& a = device("10.0.0.7");
    Peer& b = device("10.0.0.8");
    a.send(0, named("MNGR", 93, Desc));
    b.send(0, named("MNGR", 93, Desc));
    manager_->take();
    core::destroy_connection(a.c);
    core::reap_connections();
    std::vector<Frame> got = manager_->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tag, 91);
    EXPECT_EQ(got[0].payload.rfind("10.0.0.8 ", 0), 0u) << got[0].payload;
    EXPECT_EQ(got[1], (Frame{92, "MNGR"}));
}

TEST_F(Registry, DevicesLeavingTogetherMakeOneRound) {
    // Per departed device a whole round would be quadratic in the fleet:
    // enough, for a large one, to overflow the manager's output queue.
    std::vector<Peer*> devices;
    for (const char* addr : {"10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"}) {
        devices.push_back(&device(addr));
        devices.back()->send(0, named("MNGR", 93, Desc));
    }
    manager_->take();
    // All three are closed before the single reap, so one round with one row and one 92 is due. A
    // round after each removal would give 4 + 3 + 2 = 9 frames.
    for (int i = 0; i < 3; ++i) core::destroy_connection(devices[i]->c);
    core::reap_connections();
    std::vector<Frame> got = manager_->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload.rfind("10.0.0.10 ", 0), 0u) << got[0].payload;
    EXPECT_EQ(got[1], (Frame{92, "MNGR"}));
}

time_t march_3rd_2024_1405() { return 1709474700; }  // 2024-03-03 14:05:00 UTC

TEST(ClockText, ShortAndLongForms) {
    const char* old_tz = std::getenv("TZ");
    // The value is copied because setenv may overwrite what getenv pointed to. Later old_tz only
    // tells whether TZ was set at all, so that an unset TZ is not left behind as an empty one.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    platform::set_clock_source(march_3rd_2024_1405);
    char text[32];
    devconf::system_time_buffer(text, 1);
    EXPECT_STREQ(text, "2024 03 03 14 :05");
    devconf::system_time_buffer(text, 0);
    EXPECT_STREQ(text, "2024 03 03 14 05 00");
    platform::set_clock_source(nullptr);
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The product is divided by 1024 and rounded: 1 x 512 is half a KiB and gives 1, 1 x 511 gives 0,
// and 1 x 1536 gives 2. The product 1000000 x 4096 = 4096000000 is beyond a signed 32-bit number.
TEST(MemoryFigures, KscaleRoundsHalvesUp) {
    struct {
        uint32_t count, size;
        int kib;
    } cases[] = {{0, 4096, 0}, {1, 512, 1}, {1, 511, 0}, {3, 1024, 3}, {1000000, 4096, 4000000}, {1, 1536, 2}};
    for (auto& c : cases) EXPECT_EQ(devconf::kscale(c.count, c.size), c.kib) << c.count << " x " << c.size;
}

}  // namespace
}  // namespace prototest
