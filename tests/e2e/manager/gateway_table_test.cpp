// The local manager's device table, fed the gateway's messages as they come:
// registry rows closed group by group, applications folded into their device,
// departures, and the relayed clock reports.
#include <gtest/gtest.h>

#include "manager/gateway.h"

namespace {

using namespace manager;

// Feeds hand-built messages to a DeviceTable and checks the rows it then shows; no socket or agent
// takes part. Registry rows (tag 91) wait until the message that closes their group (tag 92), and
// that closing replaces what the group's earlier round had listed, so the order of messages
// decides the outcome. Where the result of feed is checked, true means that the table changed.
Message row(const std::string& name, const std::string& host) {
    return Message{{}, 91, name + " \"QM-905-ZT\" \"V1.0.0.0\" \"Linux\" \"00:90:e8:00:00:01\" \"" + host + "\" \"\""};
}
Message end(const std::string& group) { return Message{{}, 92, group}; }

TEST(DeviceTable, RowsCountOnceTheirGroupIsClosed) {
    DeviceTable t;
    EXPECT_FALSE(t.feed(row("10.0.0.7", "a")));
    EXPECT_TRUE(t.devices().empty()) << "a group is complete only at its 92";
    EXPECT_TRUE(t.feed(end("MNGR")));
    ASSERT_EQ(t.devices().size(), 1u);
    const DeviceRow r = t.devices()[0];
    EXPECT_EQ(r.address, "10.0.0.7");
    EXPECT_EQ(r.model, "QM-905-ZT");
    EXPECT_EQ(r.hostname, "a");
    EXPECT_EQ(r.groups, (std::vector<std::string>{"MNGR"}));
    // The same round again changes nothing.
    t.feed(row("10.0.0.7", "a"));
    EXPECT_FALSE(t.feed(end("MNGR")));
}

TEST(DeviceTable, ApplicationsAddTheirGroupToTheirDevice) {
    DeviceTable t;
    for (const Message& m : {end("logger"), row("10.0.0.7", "a"), row("10.0.0.8", "b"), end("MNGR"),
                             row("10.0.0.7:logger", "a"), end("logger"), row("10.0.0.9:logger", "x"), end("logger")})
        t.feed(m);
    std::vector<DeviceRow> d = t.devices();
    ASSERT_EQ(d.size(), 2u) << "applications are no rows, nor is one of an unknown device";
    EXPECT_EQ(d[0].groups, (std::vector<std::string>{"MNGR"})) << "the last round of logger lists another device";
    EXPECT_EQ(d[1].address, "10.0.0.8");
}

TEST(DeviceTable, ADeviceMissingFromARoundIsGone) {
    DeviceTable t;
    for (const Message& m : {row("10.0.0.7", "a"), row("10.0.0.8", "b"), end("MNGR")}) t.feed(m);
    t.feed(row("10.0.0.8", "b"));
    EXPECT_TRUE(t.feed(end("MNGR")));
    ASSERT_EQ(t.devices().size(), 1u);
    EXPECT_EQ(t.devices()[0].address, "10.0.0.8");
    EXPECT_TRUE(t.feed(end("MNGR")));
    EXPECT_TRUE(t.devices().empty());
}

TEST(DeviceTable, ReportsAreRelayedClockReportsOnly) {
    DeviceTable t;
    for (const Message& m : {row("10.0.0.7", "a"), end("MNGR")}) t.feed(m);
    EXPECT_FALSE(t.all_reported());
    // A relayed 502 is no clock report (98).
    EXPECT_FALSE(t.feed(Message{{}, 99, "10.0.0.7 502 0 \"eth0\""}));
    EXPECT_FALSE(t.feed(Message{{}, 99, "10.0.0.7"}));
    EXPECT_FALSE(t.feed(Message{{}, 91, "no-fields"}));
    EXPECT_TRUE(t.feed(Message{{}, 99, "10.0.0.7 98 \"2026 12 21 14 :05\" \"1/2 3/4 5/6\""}));
    EXPECT_TRUE(t.all_reported());
    // The quotes are gone and one space joins the two arguments.
    EXPECT_EQ(t.devices()[0].last_report, "2026 12 21 14 :05 1/2 3/4 5/6");
    std::vector<std::string> lines = format_device_table(t.devices());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ADDRESS   MODEL", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("10.0.0.7  QM-905-ZT  V1.0.0.0  a "), std::string::npos) << lines[1];
}

// A device's texts reach the table escaped, and the columns still line up.
TEST(DeviceTable, DeviceTextsAreEscapedBeforeTheColumnsAreMeasured) {
    DeviceTable t;
    for (const Message& m : {row("10.0.0.7", "\x1b]0;owned\x07\rx\x1b[2J"), row("10.0.0.8", "b"), end("MNGR")}) t.feed(m);
    std::vector<std::string> lines = format_device_table(t.devices());
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) EXPECT_EQ(l.find_first_of("\x1b\x07\r"), std::string::npos) << l;
    EXPECT_NE(lines[1].find("\\x1b]0;owned\\x07\\rx\\x1b[2J  00:90"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("00:90"), lines[2].find("00:90"));
}

}  // namespace
