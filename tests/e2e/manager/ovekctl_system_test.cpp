// ovekctl's device commands against the real agent on a simulated device:
// serial ports listed, changed and seen on the pty; the clocks, the time
// zone and the host name; the system page; and a restart that comes back
// with the same settings. The host's clock, name and files stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"
#include "tests/unit/devconf/host_guard.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

using e2e::read_file;

// Counts newlines, so a last line without one is not counted.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// serial show and serial set both print this line before their rows, so the expected texts are
// built from it. The spacing counts, as whole outputs are compared.
const char* const Header = "PORT PATH         MODE BAUD    DATA PARITY STOP FLOW DTR RTS\n";

// Every test ends with the host check in TearDown, so a command that reached the host and not the
// simulated device fails the test that ran it.
class OvekctlSystem : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
    }
    // gtest calls this before the fixture's members are destroyed, so the check is made while the
    // agent object still exists.
    void TearDown() override { guard_.check(); }
    // A port of 0 stands for the fixture's agent; the argument tests pass a closed port instead.
    ToolResult ovekctl(std::vector<std::string> args, uint16_t port = 0) {
        std::vector<std::string> full = {"-p", std::to_string(port ? port : port_), "-t", "5", "-u", "admin"};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", "ovek"}}, "");
    }
    // For commands that must succeed without a word on stderr. It uses EXPECT because ASSERT needs
    // a function returning void; after a failure the output is still returned and the test goes
    // on.
    std::string ok(std::vector<std::string> args) {
        ToolResult r = ovekctl(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // Declared before agent_, so it is constructed before the agent and destroyed after it.
    hostguard::HostGuard guard_;
    e2e::Agent agent_;
    uint16_t port_ = 0;
};

TEST_F(OvekctlSystem, SerialPortsListedChangedAndSeenOnThePty) {
    // The starting state of all four ports. The rows expected later are these with the named
    // fields changed.
    std::string fresh = ok({"serial", "show"});
    EXPECT_EQ(fresh, std::string(Header) +
                         "0    /dev/ttyM0   0    9600    8    none   1    none on  on\n"
                         "1    /dev/ttyM1   0    9600    8    none   1    none on  on\n"
                         "2    /dev/ttyM2   0    9600    8    none   1    none on  on\n"
                         "3    /dev/ttyM3   0    9600    8    none   1    none on  on\n");
    // set answers with the header and the one row it changed. Stop bits and rts are not named and
    // stay at 1 and on.
    EXPECT_EQ(ok({"serial", "set", "1", "baud=115200", "parity=odd", "flow=both", "dtr=off", "mode=2"}),
              std::string(Header) + "1    /dev/ttyM1   2    115200  8    odd    1    both off on\n");
    // Only the fields given change.
    EXPECT_EQ(ok({"serial", "set", "1", "databits=7", "stopbits=2", "rts=off", "flow=sw"}),
              std::string(Header) + "1    /dev/ttyM1   2    115200  7    odd    2    sw   off off\n");
    EXPECT_EQ(ok({"serial", "show", "1"}),
              std::string(Header) + "1    /dev/ttyM1   2    115200  7    odd    2    sw   off off\n");
    // Port 0 must still show its first values after two changes to port 1.
    EXPECT_EQ(ok({"serial", "show", "0"}),
              std::string(Header) + "0    /dev/ttyM0   0    9600    8    none   1    none on  on\n");

    // A terminal program on the port sees the line settings the pty can hold.
    int fd = open((agent_.root() + "/dev/ttyM1").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    // Later calls need a valid descriptor, so the test stops here if the port cannot be opened.
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    // The speed comes from the first set; the second did not name baud, so 115200 must have
    // survived it.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // The last flow setting is sw, which replaced both: software flow control is on, and the
    // hardware flag checked next must be off again.
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    std::string conf = read_file(agent_.root() + "/etc/ovekagent.conf");
    // The section name is in lower case, ttym1, although the device node is ttyM1.
    EXPECT_NE(conf.find("[/dev/ttym1]\nspeed                          = 115200\n"), std::string::npos) << conf;
    EXPECT_NE(read_file(agent_.root() + "/sim/commands.log").find("/etc/ovekagent.rc serial /dev/ttyM1\n"),
              std::string::npos);

    // 9 is within the 0 to 15 that the tool accepts, so the request goes out and the answer
    // depends on the device, which has four ports. Port 16, in the next test, is refused without
    // connecting.
    ToolResult missing = ovekctl({"serial", "show", "9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ovekctl: the device has no port 9\n");
}

// What the ports really have: a node with no UART is not listed, and a mode
// the driver cannot set is refused with the device's reason and a failure.
TEST_F(OvekctlSystem, SerialReportsWhatThePortsHaveAndRefusesWhatTheyLack) {
    // Answered once the agent's start-up has brought up the simulated ports
    // (it rewrites their state files then, and would drop the lines below).
    ok({"serial", "show", "0"});
    std::ofstream(agent_.root() + "/sim/ttyM1", std::ios::app) << "uart 0\n";
    std::ofstream(agent_.root() + "/sim/ttyM2", std::ios::app) << "moderequests 0\n";
    const std::string port2 = "2    /dev/ttyM2   0    9600    8    none   1    none on  on\n";
    EXPECT_EQ(ok({"serial", "show"}), std::string(Header) +
                                          "0    /dev/ttyM0   0    9600    8    none   1    none on  on\n" + port2 +
                                          "3    /dev/ttyM3   0    9600    8    none   1    none on  on\n");
    std::string conf = read_file(agent_.root() + "/etc/ovekagent.conf");

    ToolResult refused = ovekctl({"serial", "set", "2", "mode=2", "baud=115200"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "ovekctl: Serial port /dev/ttyM2 was not changed: its driver has no interface modes, so it cannot "
              "take mode 2\n");
    EXPECT_EQ(ok({"serial", "show", "2"}), std::string(Header) + port2);
    EXPECT_EQ(read_file(agent_.root() + "/etc/ovekagent.conf"), conf);

    EXPECT_EQ(ok({"serial", "set", "2", "baud=115200"}),
              std::string(Header) + "2    /dev/ttyM2   0    115200  8    none   1    none on  on\n");
    ToolResult none = ovekctl({"serial", "show", "1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "ovekctl: the device has no port 1\n");
}

// Nothing listens on the port: argument errors come before connecting.
TEST_F(OvekctlSystem, BadArgumentsAreRefusedBeforeConnecting) {
    uint16_t closed = e2e::free_port();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"serial", "set", "16", "baud=9600"}, "ovekctl: bad port 16: 0 to 15\n"},
        {{"serial", "show", "x"}, "ovekctl: bad port x: 0 to 15\n"},
        {{"serial", "set", "1", "baud=1000"},
         "ovekctl: bad baud 1000: one of 50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 "
         "115200 230400 460800 921600\n"},
        {{"serial", "set", "1", "parity=3"}, "ovekctl: bad parity 3: none, even or odd\n"},
        {{"serial", "set", "1", "flow=4"}, "ovekctl: bad flow 4: none, hw, sw or both\n"},
        {{"serial", "set", "1", "databits=9"}, "ovekctl: bad databits 9: 5, 6, 7 or 8\n"},
        {{"serial", "set", "1", "stopbits=0"}, "ovekctl: bad stopbits 0: 1 or 2\n"},
        {{"serial", "set", "1", "mode=100"}, "ovekctl: bad mode 100: 0 to 99\n"},
        {{"serial", "set", "1", "dtr=1"}, "ovekctl: bad dtr 1: on or off\n"},
        {{"serial", "set", "1", "baud"}, "ovekctl: bad setting baud: NAME=VALUE (see ovekctl help serial set)\n"},
        {{"serial", "set", "1", "speed=9600"},
         "ovekctl: unknown setting speed: baud, databits, parity, stopbits, flow, mode, dtr or rts\n"},
        {{"serial", "set", "1", "rts=on", "rts=off"}, "ovekctl: setting rts given twice\n"},
        {{"time", "set", "2030-02-30T00:00:00"},
         "ovekctl: bad time 2030-02-30T00:00:00: YYYY-MM-DDTHH:MM:SS, years 1970-2037\n"},
        {{"time", "set", "2030-01-01 00:00"}, "ovekctl: bad time 2030-01-01 00:00: YYYY-MM-DDTHH:MM:SS, years 1970-2037\n"},
        {{"time", "later"}, "ovekctl: usage: ovekctl [options] -u USER time [show|set YYYY-MM-DDTHH:MM:SS|sync-rtc]\n"},
        {{"tz", "set", "x"}, "ovekctl: bad zone x: a number of tz list\n"},
        {{"hostname", "a;reboot"},
         "ovekctl: bad host name a;reboot: letters, digits, '-' and '.', at most 63, not starting or ending with '-' "
         "or '.'\n"},
        {{"hostname", std::string(64, 'h')},
         "ovekctl: bad host name " + std::string(64, 'h') +
             ": letters, digits, '-' and '.', at most 63, not starting or ending with '-' or '.'\n"},
        {{"reboot"}, "ovekctl: not on a terminal: give --yes to restart the device\n"},
        {{"reboot", "now"}, "ovekctl: unknown argument now (reboot takes --yes)\n"},
        {{"rtc", "now"}, "ovekctl: unknown argument now: usage: ovekctl [options] -u USER rtc [show]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ToolResult r = ovekctl(c.args, closed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(OvekctlSystem, ClocksZoneAndHostName) {
    EXPECT_EQ(ok({"time", "set", "2030-01-02T03:04:05"}).rfind("2030-01-02 03:04:0", 0), 0u);
    EXPECT_EQ(ok({"time"}).rfind("2030-01-02 03:04:", 0), 0u);
    // The hardware clock keeps its own time until the system clock is copied to it.
    EXPECT_EQ(ok({"rtc"}).rfind("2030-", 0), std::string::npos);
    EXPECT_EQ(ok({"time", "sync-rtc"}).rfind("hardware clock 2030-01-02 03:04:", 0), 0u);
    EXPECT_EQ(ok({"rtc"}).rfind("2030-01-02 03:04:", 0), 0u);
    // "rtc show" is "rtc", as "time show" is "time".
    EXPECT_EQ(ok({"rtc", "show"}).rfind("2030-01-02 03:04:", 0), 0u);
    EXPECT_NE(read_file(agent_.root() + "/sim/commands.log").find("hwclock -w\n"), std::string::npos);

    std::string zones = ok({"tz", "list"});
    EXPECT_EQ(lines(zones), 23u);
    EXPECT_NE(zones.find("* 11 GMT+12:00 (NZT)New Zealand\n"), std::string::npos) << zones;
    EXPECT_NE(zones.find("   8 GMT+08:00 (CCT)China Coast(Taiwan Locate)\n"), std::string::npos) << zones;
    EXPECT_EQ(ok({"tz", "show"}), "GMT+12:00 (NZT)New Zealand\n");
    EXPECT_EQ(ok({"tz", "set", "8"}),
              "time zone GMT+08:00 (CCT)China Coast(Taiwan Locate); a shell on the device takes it with: export "
              "`cat /etc/clock`\n");
    EXPECT_EQ(ok({"tz", "show"}), "GMT+08:00 (CCT)China Coast(Taiwan Locate)\n");
    EXPECT_EQ(read_file(agent_.root() + "/etc/clock"), "TZ=GMT-08:00");
    ToolResult far = ovekctl({"tz", "set", "23"});
    EXPECT_EQ(far.status, 1);
    EXPECT_EQ(far.err, "ovekctl: bad zone 23: 0 to 22 (tz list)\n");

    // The store holds the simulated device's own name, not a default of its own.
    EXPECT_EQ(ok({"hostname"}), "ovek-sim\n");
    EXPECT_EQ(ok({"hostname", "lab-7.bench"}), "lab-7.bench\n");
    EXPECT_EQ(ok({"hostname"}), "lab-7.bench\n");
    EXPECT_EQ(read_file(agent_.root() + "/sim/hostname"), "lab-7.bench\n");

    std::filesystem::remove(agent_.root() + "/dev/rtc");
    ToolResult no_rtc = ovekctl({"rtc"});
    EXPECT_EQ(no_rtc.status, 1);
    EXPECT_EQ(no_rtc.err, "ovekctl: Do not found rtc device node in /dev/rtc\n");
}

// "YYYY-MM-DD HH:MM:SS" of t as UTC.
std::string utc_iso(time_t t) {
    tm u{};
    gmtime_r(&t, &u);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &u);
    return text;
}

// With Eastern (GMT-05:00) chosen the device shows UTC minus five hours, in its
// clock and in its file times, also after a restart from an environment of
// another zone (the stored zone decides, not the TZ the agent was started with).
TEST_F(OvekctlSystem, LocalTimesAreThoseOfTheChosenZoneAlsoAfterARestart) {
    ASSERT_EQ(ok({"tz", "set", "18"}).rfind("time zone GMT-05:00 (EST)Eastern;", 0), 0u);
    EXPECT_EQ(read_file(agent_.root() + "/etc/clock"), "TZ=GMT+05:00");
    std::string stamp = agent_.root() + "/home/stamp";
    std::ofstream(stamp) << "x";
    const timespec mtime[2] = {{1893463200, 0}, {1893463200, 0}};  // 2030-01-01 02:00 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, stamp.c_str(), mtime, 0), 0);

    const char* old_tz = std::getenv("TZ");
    std::optional<std::string> saved;
    if (old_tz) saved = old_tz;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "after tz set" : "after a restart with TZ=UTC0");
        time_t before = std::time(nullptr);
        std::string shown = ok({"time"});
        time_t after = std::time(nullptr);
        bool eastern = false;
        for (time_t t = before; t <= after; ++t) eastern = eastern || shown == utc_iso(t - 5 * 3600) + "\n";
        EXPECT_TRUE(eastern) << shown << " is not UTC " << utc_iso(before) << " minus 5 hours";
        std::string listing = ok({"ls", "/home"});
        EXPECT_NE(listing.find(" 12/31/2029 09:00 PM stamp\n"), std::string::npos) << listing;
        if (run == 0) {
            ASSERT_TRUE(agent_.stop());
            setenv("TZ", "UTC0", 1);
            port_ = agent_.start_on_free_port();
            if (saved)
                setenv("TZ", saved->c_str(), 1);
            else
                unsetenv("TZ");
            ASSERT_NE(port_, 0);
        }
    }
}

// One host name per simulated device: the one it was seeded with (as the run
// scripts give each node its own) is what the log, the store and its boot
// script show, also for a store written before with another name.
TEST_F(OvekctlSystem, OneHostNameEverywhere) {
    ASSERT_TRUE(agent_.stop().has_value());
    std::ofstream(agent_.root() + "/sim/hostname") << "ovek-node7\n";
    const std::string conf = agent_.root() + "/etc/ovekagent.conf";
    std::string stored = read_file(conf);
    const std::string line = "\n[system]\nhostname                       = ";
    size_t at = stored.find(line);
    ASSERT_NE(at, std::string::npos) << stored;
    at += line.size();
    stored.replace(at, stored.find('\n', at) - at, "quor");
    std::ofstream(conf) << stored;
    port_ = agent_.start_on_free_port();
    ASSERT_NE(port_, 0);

    EXPECT_EQ(agent_.count_log("init_server: my hostname is ovek-node7"), 1) << agent_.log_text();
    EXPECT_EQ(ok({"hostname"}), "ovek-node7\n");
    EXPECT_NE(read_file(conf).find(line + "ovek-node7\n"), std::string::npos);
    std::string rc = read_file(agent_.root() + "/etc/ovekagent.rc");
    EXPECT_NE(rc.find("\thostname \"ovek-node7\"\n"), std::string::npos);
    EXPECT_EQ(rc.find("quor"), std::string::npos);
}

// A device that cannot store a host name says so, and ovekctl passes that on
// at once instead of waiting for a description that never comes.
TEST_F(OvekctlSystem, AHostNameTheDeviceCannotStoreFailsWithItsReason) {
    const std::string before = ok({"hostname"});
    // A folder at the store's temporary name: its rewrite alone fails.
    const std::string blocker = agent_.root() + "/etc/.ovekagent.conf.new";
    std::filesystem::create_directories(blocker + "/x");
    auto t0 = std::chrono::steady_clock::now();
    ToolResult r = ovekctl({"hostname", "lab-full"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove_all(blocker);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ovekctl: host name not changed: ", 0), 0u) << r.err;
    EXPECT_LT(seconds, 3.0) << "waited for a description the device never sends";
    EXPECT_EQ(ok({"hostname"}), before);
}

TEST_F(OvekctlSystem, SystemPage) {
    // Only the fixed beginning is compared; the memory figures after MemTotal differ from run to
    // run.
    std::string page = ok({"sysinfo"});
    EXPECT_EQ(page.rfind("OVEKAGENT Version    1.0.0.0 Build(07053111)\n"
                         "CPU Type             ARM CPU(NP series)\n"
                         "Memory information\n"
                         "  MemTotal:",
                         0),
              0u)
        << page;
}

TEST_F(OvekctlSystem, RebootComesBackWithTheSameSettings) {
    // The serial values all differ from the defaults, so a device that came back with its defaults
    // would be noticed.
    ok({"serial", "set", "2", "baud=4800", "parity=even", "dtr=off", "mode=3"});
    ok({"hostname", "before-reboot"});
    ok({"time", "set", "2031-06-07T08:09:10"});
    // The whole table is kept to be compared after the restart, so the untouched ports are checked
    // as well.
    std::string ports = ok({"serial", "show"});
    // Taken before the restart, to be compared with the process found afterwards.
    pid_t pid = agent_.pid();

    // On a terminal it asks first; "n" restarts nothing.
    ToolResult asked = e2e_manager::run_on_terminal(
        Ovekctl, {"-p", std::to_string(port_), "-u", "admin", "reboot"}, {{"OVEK_PASSWORD", "ovek"}}, "[y/N] ",
        "n\n");
    // Declining counts as not done, so the exit status is 1 and not 0.
    EXPECT_EQ(asked.status, 1);
    EXPECT_NE(asked.out.find("ovekctl: not restarted"), std::string::npos) << asked.out;

    // With --yes nothing is asked, which is what lets this run work without a terminal. The tool
    // returns only after the device answers again, and the time it reports is left out of the
    // comparison.
    ToolResult r = ovekctl({"reboot", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("restarting...\nthe device is back after ", 0), 0u) << r.out;
    // The same process, started again, as a device comes back.
    EXPECT_TRUE(agent_.running());
    EXPECT_EQ(agent_.pid(), pid);
    std::string log = read_file(agent_.root() + "/sim/commands.log");
    // The steps are looked for as one block, so they must stand in the log in this order with
    // nothing between them; sync has to come before the processes are killed.
    EXPECT_NE(log.find("setpgrp\nsync\nreboot enable-cad\nkill -9 -1\nreboot\n"), std::string::npos) << log;

    EXPECT_EQ(ok({"serial", "show"}), ports);
    EXPECT_EQ(ok({"hostname"}), "before-reboot\n");
    // The clock was set to 08:09:10 and runs on, so only the date and hour are compared, which
    // leaves some fifty minutes for the restart.
    EXPECT_EQ(ok({"time"}).rfind("2031-06-07 08:", 0), 0u);
}

// A device's kernel restarts without closing anything: the manager's
// session falls silent instead of ending. The agent is frozen once it has
// confirmed the restart (due three seconds later) for longer than ovekctl
// waits for the session to end; a device that answers nothing on it and then
// comes back has restarted.
TEST_F(OvekctlSystem, ARebootWhoseSessionFallsSilentIsASuccessOnceTheDeviceIsBack) {
    pid_t pid = agent_.pid();
    ToolResult r;
    std::thread client([&] {
        r = run_tool(Ovekctl, {"-p", std::to_string(port_), "-t", "1", "-u", "admin", "reboot", "--yes"},
                     {{"OVEK_PASSWORD", "ovek"}}, "", 60000);
    });
    bool asked = agent_.wait_log("system: reboot requested", 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the confirmation leaves
    if (asked) kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(asked ? 13500 : 0));
    kill(pid, SIGCONT);
    client.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the device is back after "), std::string::npos) << r.out;
    EXPECT_TRUE(agent_.running());
}

}  // namespace
