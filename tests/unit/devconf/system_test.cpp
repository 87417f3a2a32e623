// The clock, time-zone and "System" commands on a simulated device: zones
// and /etc/clock, the simulated system and hardware clocks, the host name
// and its 93, the system page, the restart and the firmware version source.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <unistd.h>

#include "core/loop.h"
#include "core/timer.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "device_commands_fixture.h"
#include "platform/command_read.h"
#include "platform/file_writer.h"
#include "platform/power.h"
#include "protocol/handler.h"

namespace {

using devtest::Frame;
using devtest::read_file;
using Frames = std::vector<Frame>;
namespace fs = std::filesystem;

// The replies are compared whole with this text, so it must match what the agent sends byte for
// byte.
const char* const ZoneHint =
    "Please use command [export `cat /etc/clock`] if you need timezone valid in you environment.";

class SystemTest : public devtest::DeviceCommandTest {
protected:
    // The seconds since the epoch of a time text "YYYY MM DD hh mm ss" in local time.
    static time_t parse_time(const std::string& text) {
        // All fields start at zero and six numbers must be read. Otherwise the result is -1, which
        // mktime also returns on failure.
        tm t{};
        if (std::sscanf(text.c_str(), "%d %d %d %d %d %d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec) != 6)
            return -1;
        // A tm counts years from 1900 and months from zero, so "2007 05 31" becomes year 107,
        // month 4, day 31.
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // A negative flag lets mktime work out whether daylight saving applies on that date. Zero
        // would put the result an hour off in summer in a zone that has it.
        t.tm_isdst = -1;
        return mktime(&t);
    }
};

TEST_F(SystemTest, RegistrationClassesAndMenu) {
    struct Entry {
        uint32_t tag;
        uint32_t mask;
    };
    // In this table 430, 433 and 437 are open to any class, while the other tags need a logged-in
    // peer.
    const Entry entries[] = {{421, core::CONN_LOGGED_IN}, {424, core::CONN_LOGGED_IN}, {440, core::CONN_LOGGED_IN},
                             {430, protocol::CLASS_ANY},  {432, core::CONN_LOGGED_IN}, {433, protocol::CLASS_ANY},
                             {436, core::CONN_LOGGED_IN}, {437, protocol::CLASS_ANY},  {439, core::CONN_LOGGED_IN}};
    for (const Entry& e : entries) {
        // The result is an index into Protocol and is negative when the tag has no row, so the
        // ASSERT must stop the test before the index is used.
        int i = protocol::find_handler(e.tag);
        ASSERT_GE(i, 0) << e.tag;
        EXPECT_EQ(protocol::Protocol[i].class_mask, e.mask) << e.tag;
    }
    core::Connection* c = connect();
    protocol::fmenu_query(c, 0, 0, nullptr);
    Frames menu = replies(c);
    EXPECT_NE(std::find(menu.begin(), menu.end(), Frame{211, "21 \"System\""}), menu.end());
    // Searching backwards from position 0 can only match at the start, so this checks the prefix:
    // no menu entry may begin with "0 ".
    for (const Frame& f : menu) EXPECT_NE(f.payload.rfind("0 ", 0), 0u) << f.payload;
    // A peer that is not logged in reads the clocks but changes nothing.
    core::Connection* remote = connect(core::CONN_REMOTE);
    EXPECT_EQ(request(remote, 430, "").size(), 1u);
    EXPECT_EQ(request(remote, 432, "2007 5 31 11 23 0"), Frames{});
    // An accepted 432 creates this file, so its absence shows that the refused request changed
    // nothing.
    EXPECT_FALSE(devtest::file_exists(dev("/sim/clock_offset")));
}

TEST_F(SystemTest, ZoneListIsTheTableThenTheStoredZone) {
    core::Connection* c = connect();
    // The answer is 23 rows of tag 434 followed by one 435 with the name of the stored zone, 24
    // frames in all.
    Frames got = request(c, 433, "");
    ASSERT_EQ(got.size(), 24u);
    for (int k = 0; k < devconf::TIME_ZONES; ++k)
        EXPECT_EQ(got[k], (Frame{434, "\"" + std::string(devconf::uctz[k].bias) + "\" \"" + devconf::uctz[k].name +
                                          "\""}));
    // The loop compares the replies with the very table they are built from, so a wrong row would
    // pass it. These literal rows pin the table itself.
    EXPECT_EQ(got[0], (Frame{434, "\"GMT+00:00\" \"(GMT)Greenwich Mean Time\""}));
    EXPECT_EQ(got[8], (Frame{434, "\"GMT+08:00\" \"(CCT)China Coast(Taiwan Locate)\""}));
    EXPECT_EQ(got[11], (Frame{434, "\"GMT+12:00\" \"(NZT)New Zealand\""}));
    EXPECT_EQ(got[22], (Frame{434, "\"GMT-01:00\" \"(WAT)West Africa\""}));
    EXPECT_EQ(got[23], (Frame{435, "\"(NZT)New Zealand\""}));
    // Without a stored name the query falls back to the GMT row's name instead of leaving out the
    // 435.
    iniparser_unset(devconf::ini, "clock:timezone");
    EXPECT_EQ(request(c, 433, "").back(), (Frame{435, "\"(GMT)Greenwich Mean Time\""}));
}

TEST_F(SystemTest, ZoneChangeStoresTheBiasAndWritesTheClockFile) {
    struct Case {
        const char* payload;
        const char* bias;
        const char* zone;
        const char* tz;  // what /etc/clock exports: POSIX counts west as '+'
    };
    const Case cases[] = {
        {"GMT+08:00", "GMT+08:00", "(CCT)China Coast(Taiwan Locate)", "GMT-08:00"},
        {"\"GMT-05:00\"", "GMT-05:00", "(EST)Eastern", "GMT+05:00"},
        // Well formed but in no row: the name stays.
        {"GMT+11:00", "GMT+11:00", "(EST)Eastern", "GMT-11:00"},
    };
    core::Connection* c = connect();
    std::string rc = read_file(dev("/etc/ovekagent.rc"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        EXPECT_EQ(request(c, 436, k.payload), (Frames{{100, ZoneHint}}));
        EXPECT_STREQ(devconf::ini_getstr("clock:timebias"), k.bias);
        EXPECT_STREQ(devconf::ini_getstr("clock:timezone"), k.zone);
        EXPECT_EQ(read_file(dev("/etc/clock")), std::string("TZ=") + k.tz);
        EXPECT_NE(read_file(dev("/etc/ovekagent.conf")).find(k.bias), std::string::npos);
        EXPECT_STREQ(std::getenv("TZ"), k.tz);
        // The boot script keeps its old bias until it is next generated.
        EXPECT_EQ(read_file(dev("/etc/ovekagent.rc")), rc);
    }
    std::string conf = read_file(dev("/etc/ovekagent.conf"));
    for (const char* bad : {"GMT+8:00", "UTC+08:00", "GMT*08:00", "GMT+08:0x", "GMT+08:00;reboot",
                            "\"GMT+08:00 \"", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(request(c, 436, bad), Frames{});
        EXPECT_EQ(read_file(dev("/etc/clock")), "TZ=GMT-11:00");
        EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), conf);
    }
}

// "YYYY MM DD hh mm ss" of t as UTC, whatever zone this process is in.
std::string utc_text(time_t t) {
    tm u{};
    gmtime_r(&t, &u);
    char text[64];
    std::snprintf(text, sizeof text, "%04d %02d %02d %02d %02d %02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec);
    return text;
}

// The same text of t as the C library shows it with TZ=tz (what `TZ=tz date -d @t` prints).
std::string local_text_with(const std::string& tz, time_t t) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
    tm l{};
    localtime_r(&t, &l);
    char text[64];
    std::snprintf(text, sizeof text, "%04d %02d %02d %02d %02d %02d", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday,
                  l.tm_hour, l.tm_min, l.tm_sec);
    return text;
}

// A bias counts hours east of Greenwich: with "GMT-05:00" (Eastern) chosen the
// device must show UTC minus five hours, with "GMT+12:00" (New Zealand) the
// next day's morning at 20:00 UTC — in its own replies, in the clock report and
// wherever libc reads what it exports (/etc/clock, the boot script's TZ).
TEST_F(SystemTest, LocalTimesAreUtcShiftedTheWayTheZoneNameSays) {
    struct Case {
        const char* bias;
        int east_minutes;
    };
    const Case cases[] = {
        {"GMT+08:00", 8 * 60},  {"GMT-05:00", -5 * 60},  {"GMT+12:00", 12 * 60},       {"GMT-11:00", -11 * 60},
        {"GMT+00:00", 0},       {"GMT-00:00", 0},        {"GMT+05:30", 5 * 60 + 30}, {"GMT-03:30", -(3 * 60 + 30)},
    };
    // 2030-01-01 20:00:00 and 02:00:00 UTC: one shift east and one west crosses midnight.
    const time_t instants[] = {1893528000, 1893463200};
    core::Connection* c = connect();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bias);
        const time_t shift = static_cast<time_t>(k.east_minutes) * 60;
        ASSERT_EQ(request(c, 436, k.bias), (Frames{{100, ZoneHint}}));
        // The stored bias and the zone list keep the text managers read.
        EXPECT_STREQ(devconf::ini_getstr("clock:timebias"), k.bias);

        time_t before = platform::wall_time();
        Frames now = request(c, 430, "");
        char report[32];
        devconf::system_time_buffer(report, 0);
        time_t after = platform::wall_time();
        ASSERT_EQ(now.size(), 1u);
        bool shown = false;
        for (time_t t = before; t <= after; ++t) shown = shown || (now[0].payload == utc_text(t + shift));
        EXPECT_TRUE(shown) << now[0].payload << " is not UTC " << utc_text(before) << " shifted by " << k.east_minutes
                           << " minutes";
        shown = false;
        for (time_t t = before; t <= after; ++t) shown = shown || (std::string(report) == utc_text(t + shift));
        EXPECT_TRUE(shown) << report;

        std::string clock = read_file(dev("/etc/clock"));
        ASSERT_EQ(clock.rfind("TZ=", 0), 0u) << clock;
        std::string tz = clock.substr(3);
        devconf::create_rc();
        EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("\texport TZ=\"" + tz + "\"\n"), std::string::npos)
            << "the boot script exports another value than /etc/clock: " << tz;
        for (time_t t : instants) EXPECT_EQ(local_text_with(tz, t), utc_text(t + shift)) << "TZ=" << tz;
    }
}

TEST_F(SystemTest, SettingTheClockMovesTheSimulatedClockNotTheTimers) {
    core::Connection* c = connect();
    core::Timer* t = core::add_timer(10, 1, [](void*) {}, nullptr);
    EXPECT_EQ(request(c, 432, "2007 5 31 11 23"), Frames{});  // five: ignored
    EXPECT_FALSE(devtest::file_exists(dev("/sim/clock_offset")));

    EXPECT_EQ(request(c, 432, "2007 5 31 11 23 0"), Frames{});
    Frames now = request(c, 430, "");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].tag, 431);
    EXPECT_EQ(now[0].payload.rfind("2007 05 31 11 23 ", 0), 0u) << now[0].payload;
    EXPECT_EQ(now[0].payload.size(), 19u);
    EXPECT_LT(std::stoll(read_file(dev("/sim/clock_offset"))), 0);
    // Timers run on the monotonic clock: the jump of years moves none of them.
    time_t due = t->due - platform::mono_time();
    EXPECT_GE(due, 9);
    EXPECT_LE(due, 10);
    core::timer_remove(t);
    // The clock report's short form follows the same clock.
    char text[32];
    devconf::system_time_buffer(text, 1);
    EXPECT_EQ(std::string(text), "2007 05 31 11 :23");
}

TEST_F(SystemTest, HardwareClockIsReadFromEitherNode) {
    struct Case {
        const char* name;
        const char* rtc;       // content of /dev/rtc, or null: absent
        const char* misc_rtc;  // content of /dev/misc/rtc, or null
        long offset;           // expected RTC minus host clock
        const char* notice;    // expected tag 100 instead
    };
    // A node's content is the hardware clock's distance from the host clock in seconds: "3600"
    // runs an hour ahead. With both nodes present the answer must be a minute behind, not an hour
    // ahead, which shows that /dev/rtc wins. Content that is not a number gives the read failure
    // notice.
    const Case cases[] = {
        {"dev/rtc", "0\n", nullptr, 0, nullptr},
        {"dev/misc/rtc", nullptr, "3600\n", 3600, nullptr},
        {"dev/rtc first", "-60\n", "3600\n", -60, nullptr},
        {"no node", nullptr, nullptr, 0, "Do not found rtc device node in /dev/rtc"},
        {"unreadable", "soon\n", nullptr, 0, "Rtc read time failure."},
    };
    core::Connection* c = connect();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both nodes are cleared first so that none is left from the case before. Removing a file
        // that does not exist is not an error for fs::remove.
        fs::remove(dev("/dev/rtc"));
        fs::remove(dev("/dev/misc/rtc"));
        if (k.rtc) devtest::write_file(dev("/dev/rtc"), k.rtc);
        if (k.misc_rtc) devtest::write_file(dev("/dev/misc/rtc"), k.misc_rtc);
        Frames got = request(c, 437, "");
        ASSERT_EQ(got.size(), 1u);
        if (k.notice) {
            EXPECT_EQ(got[0], (Frame{100, k.notice}));
            continue;
        }
        EXPECT_EQ(got[0].tag, 438);
        EXPECT_EQ(got[0].payload.size(), 19u);
        // The reference is the host's real clock, with two seconds allowed for the time the
        // request takes. A reply that can't be parsed gives -1 and lands far outside that range.
        EXPECT_NEAR(static_cast<double>(parse_time(got[0].payload) - std::time(nullptr)), k.offset, 2);
    }
}

TEST_F(SystemTest, CopyingTheClockToTheHardwareClock) {
    core::Connection* c = connect();
    // Moving the system clock to 2007 first makes the copied time differ from the host's, so the
    // reply can't match by accident.
    ASSERT_EQ(request(c, 432, "2007 5 31 11 23 0"), Frames{});
    Frames got = request(c, 439, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 438);
    EXPECT_EQ(got[0].payload.rfind("2007 05 31 11 23 ", 0), 0u) << got[0].payload;
    EXPECT_EQ(devtest::lines_of(command_log()).back(), "hwclock -w");
    // The hardware clock keeps the time when the system clock moves on.
    ASSERT_EQ(request(c, 432, "2010 1 1 0 0 0"), Frames{});
    // The system clock now says 2010, yet the hardware clock still reads 2007, so the copy stored
    // a time of its own and not a link to the system clock.
    EXPECT_EQ(request(c, 437, "")[0].payload.rfind("2007 05 31 11 23 ", 0), 0u);

    fs::remove(dev("/dev/rtc"));
    EXPECT_EQ(request(c, 439, ""), (Frames{{100, "Do not found rtc device node in /dev/rtc"}}));
    EXPECT_EQ(devtest::lines_of(command_log()).back(), "hwclock -w");
}

TEST_F(SystemTest, HostNameChangeAnswersTheNewDescription) {
    core::Connection* c = connect();
    // 63 characters is the longest name accepted here. The refused list below has one of 64.
    const std::string longest(63, 'h');
    for (const std::string& name : {std::string("dev-1.lab"), std::string("A9"), longest}) {
        SCOPED_TRACE(name);
        Frames got = request(c, 440, name);
        // The description's host name field holds 31 characters.
        std::string shown = name.substr(0, 31);
        EXPECT_EQ(got, (Frames{{93, "\"QM-905-ZT\" \"V1.0.0.0\" \"Linux Embedded Edition 2.6\" \"00:90:e8:00:00:01\" \"" +
                                        shown + "\" \"\""}}));
        // Only the description is cut. For the longest name the file and the configuration hold
        // all 63 characters, while the 93 shows 31.
        EXPECT_EQ(read_file(dev("/sim/hostname")), name + "\n");
        EXPECT_EQ(devconf::ini_getstr("system:hostname"), name);
        // The name must be in the boot script's text, and the last logged command must be that
        // script run with "hostname".
        EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("\thostname \"" + name + "\"\n"), std::string::npos);
        EXPECT_EQ(devtest::lines_of(command_log()).back(), "/etc/ovekagent.rc hostname");
        EXPECT_EQ(std::string(core::global.device.hostname), shown);
    }
    std::string log = command_log();
    std::string conf = read_file(dev("/etc/ovekagent.conf"));
    // Each name breaks one rule: no quotes or blanks, no hyphen or dot at either end, no
    // underscore or semicolon, at most 63 characters, and not empty. "dev-1.lab" above shows that
    // hyphens and dots are fine inside a name.
    for (const std::string& bad : {std::string("\"a b\""), std::string("a\"b"), std::string("-lead"),
                                   std::string("trail-"), std::string(".lead"), std::string("trail."),
                                   std::string("under_score"), std::string(64, 'h'), std::string("semi;colon"),
                                   std::string("")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(request(c, 440, bad), Frames{});
        // The longest name was the last one accepted, so it must still be in place after each
        // refusal.
        EXPECT_EQ(read_file(dev("/sim/hostname")), longest + "\n");
        EXPECT_EQ(command_log(), log);
        EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), conf);
    }
}

// Returns true for an entry that was found. Its two numbers are joined with a dot, giving "2.255".
bool FakeBlock(unsigned& major, unsigned& minor) {
    major = 2;
    minor = 255;
    return true;
}
bool NoEntry(unsigned&, unsigned&) { return false; }

TEST_F(SystemTest, FirmwareVersionComesFromTheBootLoaderBlock) {
    core::DeviceDescription d{};
    devconf::system_info_fill(&d);
    EXPECT_STREQ(d.version, "V1.0.0.0");
    devconf::set_kernel_version_source(FakeBlock);
    devconf::system_info_fill(&d);
    EXPECT_STREQ(d.version, "2.255");
    EXPECT_STREQ(d.model, "QM-905-ZT");
    EXPECT_STREQ(d.os, "Linux Embedded Edition 2.6");
    EXPECT_STREQ(d.hostname, "");  // the test's root has no sim/hostname
    // A source stays in force until it is replaced, so this step tests the fallback and also takes
    // FakeBlock out of use.
    devconf::set_kernel_version_source(NoEntry);
    devconf::system_info_fill(&d);
    EXPECT_STREQ(d.version, "V1.0.0.0");
}

TEST_F(SystemTest, SimulatedHostNameIsNeverTheHosts) {
    EXPECT_EQ(platform::host_name(), "");  // no sim/hostname in this root
    // The file ends with a line feed, which must not become part of the name.
    devtest::write_file(dev("/sim/hostname"), "bench-7\n");
    EXPECT_EQ(platform::host_name(), "bench-7");
}

TEST_F(SystemTest, SystemPageListsTheFixedRowsThenMeminfo) {
    core::Connection* c = connect();
    // The payload is arbitrary: the page does not depend on it.
    Frames got = request(c, 421, "whatever");
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], (Frame{422, "\"OVEKAGENT Version\" \"1.0.0.0 Build(07053111)\""}));
    EXPECT_EQ(got[1], (Frame{422, "\"CPU Type\" \"ARM CPU(NP series)\""}));
    EXPECT_EQ(got[2], (Frame{422, "\"Memory information\" \" \""}));
    EXPECT_EQ(got.back(), (Frame{426, ""}));
    // This is the host's real file, not one under the device root. Its values change between two
    // reads, so only the labels and the number of lines are compared.
    std::vector<std::string> meminfo = devtest::lines_of(read_file("/proc/meminfo"));
    // The 4 stands for the three fixed rows before the lines and the closing 426 after them.
    ASSERT_EQ(got.size(), meminfo.size() + 4);
    for (size_t k = 0; k < meminfo.size(); ++k) {
        const Frame& f = got[k + 3];
        EXPECT_EQ(f.tag, 422);
        // The label runs up to and including the colon, such as "MemTotal:". A line without a
        // colon gives an empty label, since npos + 1 is 0, and then only the row's opening is
        // checked.
        std::string label = meminfo[k].substr(0, meminfo[k].find(':') + 1);
        EXPECT_EQ(f.payload.rfind("\" \" \"" + label, 0), 0u) << f.payload;
        // The line feed of the source line stays inside the closing quote.
        EXPECT_EQ(f.payload.substr(f.payload.size() - 2), "\n\"");
    }
}

TEST(CommandLines, LinesKeepTheirLineFeedsUpToTheLimit) {
    std::vector<std::string> out;
    // The return value is the number of lines stored. Output after the last line feed counts as a
    // line too, so "last" is the third.
    EXPECT_EQ(platform::command_lines("printf 'a\\nbb\\nlast'", 10, out), 3);
    EXPECT_EQ(out, (std::vector<std::string>{"a\n", "bb\n", "last"}));
    // The rest of a longer output is read and dropped, so the command ends.
    EXPECT_EQ(platform::command_lines("seq 100000", 2, out), 2);
    EXPECT_EQ(out, (std::vector<std::string>{"1\n", "2\n"}));
    EXPECT_EQ(platform::command_lines("true", 5, out), 0);
}

TEST_F(SystemTest, RebootAnswersFirstThenRestartsFromATimer) {
    core::Connection* c = connect();
    // The simulated restart re-executes the agent's command line; a test process has none.
    platform::set_restart_command({});
    int timers = core::pending_timer_count();
    EXPECT_EQ(request(c, 424, ""), (Frames{{425, ""}}));
    EXPECT_EQ(request(c, 424, "again"), (Frames{{425, ""}}));
    EXPECT_EQ(core::pending_timer_count(), timers + 1);
    EXPECT_EQ(command_log(), "");

    // The restart ignores signals and, when it fails, the agent's handlers
    // come back: this process keeps its own.
    const int sigs[] = {SIGHUP, SIGTERM, SIGINT, SIGPIPE, SIGUSR1, SIGALRM};
    struct sigaction saved[6];
    for (int k = 0; k < 6; ++k) sigaction(sigs[k], nullptr, &saved[k]);
    core::exec_timers(platform::mono_time() + 1);
    EXPECT_EQ(command_log(), "");
    EXPECT_FALSE(peer_closed(c));
    core::exec_timers(platform::mono_time() + 3);
    for (int k = 0; k < 6; ++k) sigaction(sigs[k], &saved[k], nullptr);
    EXPECT_EQ(command_log(), "setpgrp\nsync\nreboot enable-cad\nkill -9 -1\nreboot\n");
    // A restarting kernel sends nothing: the agent ends its connections
    // first, so that the manager sees the device go.
    EXPECT_TRUE(peer_closed(c));
    EXPECT_EQ(core::pending_timer_count(), timers);
}

}  // namespace

namespace {

// A host-name or serial change that cannot be stored says so and leaves the
// store (file and memory), the boot script and the device as they were: on a
// full disk, and when only the boot script cannot be replaced (the store
// file, already rewritten, is put back).
TEST_F(SystemTest, ChangesThatCannotBeStoredSayNothingWasStored) {
    struct Case {
        const char* name;
        uint16_t tag;
        std::string payload;
        const char* key;
        std::string refusal;  // the start of the 100 text
    };
    const Case cases[] = {
        {"host name", 440, "lab-7", "system:hostname", "host name not changed: "},
        {"serial port", 544, "1 3 19200 7 1 2 1 1 1", "/dev/ttyM1:speed", "Serial port /dev/ttyM1 "},
    };
    const std::string blocker = dev("/etc/.ovekagent.rc.new");
    for (bool only_script : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (only_script ? ", boot script blocked" : ", full disk"));
            core::Connection* c = connect();
            const std::string conf = read_file(dev("/etc/ovekagent.conf"));
            const std::string script = read_file(dev("/etc/ovekagent.rc"));
            const std::string log = command_log();
            const std::string value = devconf::ini_getstr(k.key);
            if (only_script) {
                // A folder at the script's temporary name: that write alone fails.
                fs::create_directories(blocker + "/x");
            } else {
                platform::set_write_fault(ENOSPC);
            }
            Frames got = request(c, k.tag, k.payload);
            platform::set_write_fault(0);
            fs::remove_all(blocker);
            // 544 still ends a serial change, after the notice.
            ASSERT_EQ(got.size(), k.tag == 544 ? 2u : 1u);
            if (k.tag == 544) {
                EXPECT_EQ(got[1].tag, 544);
            }
            EXPECT_EQ(got[0].tag, 100);
            EXPECT_EQ(got[0].payload.rfind(k.refusal, 0), 0u) << got[0].payload;
            EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), conf);
            EXPECT_EQ(read_file(dev("/etc/ovekagent.rc")), script);
            EXPECT_STREQ(devconf::ini_getstr(k.key), value.c_str()) << "the store in memory is as before";
            EXPECT_EQ(command_log(), log) << "the script's action is not run";

            // With room again the same change is stored and answered.
            got = request(c, k.tag, k.payload);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].tag, k.tag == 440 ? 93 : 544);
            EXPECT_NE(read_file(dev("/etc/ovekagent.conf")), conf);
            // Back to the start for the next case.
            devconf::ini_setstr(k.key, value.c_str());
            ASSERT_EQ(devconf::store_rewrite(), 0);
            ASSERT_EQ(devconf::create_rc(), 0);
        }
    }
}

}  // namespace
