// The "Serial Port" commands against the simulated ports: the report, the
// change of each field with its store text, the skipped invalid values, the
// inverted modem-line numbers, the boot script's serial action, and the ptys
// themselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "device_commands_fixture.h"
#include "platform/serial.h"
#include "protocol/handler.h"

namespace {

using devtest::Frame;
using devtest::read_file;
using Frames = std::vector<Frame>;
namespace fs = std::filesystem;

std::string row(int port, const std::string& values) {
    return "\"" + std::to_string(port) + "\" \"/dev/ttyM" + std::to_string(port) + "\" " + values;
}

class SerialTest : public devtest::DeviceCommandTest {
protected:
    // A field of a port's simulated UART state, as its file holds it.
    unsigned long state(int port, const std::string& key) {
        std::istringstream in(read_file(platform::serial_sim_state_path(port)));
        std::string k;
        std::string v;
        while (in >> k) {
            if (k == "cc") {
                std::getline(in, v);
                continue;
            }
            in >> v;
            if (k == key) return std::stoul(v, nullptr, 16);
        }
        ADD_FAILURE() << "no " << key << " in the state of port " << port;
        return 0;
    }
    std::string stored(int port, const char* key) {
        std::string k = "/dev/ttyM" + std::to_string(port) + ":" + key;
        const char* v = devconf::ini_getstr(k.c_str());
        return v ? v : "(none)";
    }
    Frame report_of(core::Connection* c, int port) {
        for (const Frame& f : request(c, 541, ""))
            if (f.tag == 542 && f.payload.rfind("\"" + std::to_string(port) + "\"", 0) == 0) return f;
        return Frame{0, "port " + std::to_string(port) + " not reported"};
    }
};

TEST_F(SerialTest, TwoCommandsForLoggedInConnectionsUnderSerialPort) {
    for (uint32_t tag : {541u, 544u}) {
        int i = protocol::find_handler(tag);
        ASSERT_GE(i, 0) << tag;
        EXPECT_EQ(protocol::Protocol[i].class_mask, core::CONN_LOGGED_IN) << tag;
    }
    EXPECT_EQ(request(connect(core::CONN_REMOTE), 541, ""), Frames{});
    core::Connection* c = connect();
    protocol::fmenu_query(c, 0, 0, nullptr);
    Frames menu = replies(c);
    EXPECT_NE(std::find(menu.begin(), menu.end(), Frame{211, "28 \"Serial Port\""}), menu.end());
    EXPECT_EQ(std::string(devconf::uc_device[15].path), "/dev/ttyM15");
}

TEST_F(SerialTest, ReportListsThePortsUpToTheFirstMissingOne) {
    core::Connection* c = connect();
    Frames fresh;
    for (int p = 0; p < 4; ++p) fresh.push_back({542, row(p, "0 9600 8 0 1 0 0 0")});
    fresh.push_back({543, ""});
    EXPECT_EQ(request(c, 541, "anything"), fresh);
    EXPECT_EQ(read_file(dev("/sim/serial_ports")), "4\n");

    // A missing device ends the list there.
    ASSERT_EQ(unlink(dev("/dev/ttyM2").c_str()), 0);
    EXPECT_EQ(request(c, 541, ""), (Frames{fresh[0], fresh[1], {543, ""}}));

    // The simulation's setting chooses the count, at most sixteen.
    devtest::write_file(dev("/sim/serial_ports"), "40\n");
    devconf::serial_reset();
    devconf::serial_init(1);
    Frames all = request(c, 541, "");
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all[15], (Frame{542, row(15, "0 9600 8 0 1 0 0 0")}));
    devtest::write_file(dev("/sim/serial_ports"), "2\n");
    devconf::serial_reset();
    devconf::serial_init(1);
    EXPECT_EQ(request(c, 541, "").size(), 3u);
    EXPECT_FALSE(fs::is_symlink(dev("/dev/ttyM2")));
}

// A node with no UART behind it (a ttyS node of a port that is not fitted)
// is no port: it is left out, and the ports after it are still listed.
TEST_F(SerialTest, NodeWithoutAUartIsLeftOut) {
    core::Connection* c = connect();
    devtest::write_file(platform::serial_sim_state_path(1),
                        read_file(platform::serial_sim_state_path(1)) + "uart 0\n");
    EXPECT_EQ(request(c, 541, ""), (Frames{{542, row(0, "0 9600 8 0 1 0 0 0")},
                                           {542, row(2, "0 9600 8 0 1 0 0 0")},
                                           {542, row(3, "0 9600 8 0 1 0 0 0")},
                                           {543, ""}}));
}

// A driver without interface-mode requests (a plain 16550) has no mode to
// report or set: a change to another mode is refused whole, with the reason;
// one that keeps mode 0 is applied.
TEST_F(SerialTest, ModeTheDriverCannotSetIsRefused) {
    core::Connection* c = connect();
    std::string path = platform::serial_sim_state_path(2);
    devtest::write_file(path, read_file(path) + "moderequests 0\n");
    std::string conf = read_file(dev("/etc/ovekagent.conf"));
    std::string st = read_file(path);
    EXPECT_EQ(request(c, 544, "2 2 115200 8 0 1 0 1 1"),
              (Frames{{100, "Serial port /dev/ttyM2 was not changed: its driver has no interface modes, "
                            "so it cannot take mode 2"},
                      {544, ""}}));
    EXPECT_EQ(report_of(c, 2), (Frame{542, row(2, "0 9600 8 0 1 0 0 0")}));
    EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), conf);
    EXPECT_EQ(read_file(path), st);
    EXPECT_EQ(command_log(), "");

    EXPECT_EQ(request(c, 544, "2 0 115200 8 0 1 0 1 1"), (Frames{{544, ""}}));
    EXPECT_EQ(report_of(c, 2), (Frame{542, row(2, "0 115200 8 0 1 0 0 0")}));
    EXPECT_EQ(stored(2, "mode"), "0");
    // The boot script's setinterface fails on it too, as the tool would.
    devconf::ini_setstr("/dev/ttyM2:mode", "3");
    devconf::create_rc();
    platform::script_action_run("/etc/ovekagent.rc serial /dev/ttyM2");
    EXPECT_EQ(report_of(c, 2), (Frame{542, row(2, "0 115200 8 0 1 0 0 0")}));
    // A port whose driver has the requests still takes any mode.
    EXPECT_EQ(request(c, 544, "3 2 9600 8 0 1 0 1 1"), (Frames{{544, ""}}));
    EXPECT_EQ(report_of(c, 3), (Frame{542, row(3, "2 9600 8 0 1 0 0 0")}));
}

struct ChangeCase {
    const char* name;
    const char* payload;  // for port 1, after the baseline change
    const char* reported;
    // Store words afterwards: speed, stopbits, flowctrl, databits, parity, mode.
    const char* speed;
    const char* stopbits;
    const char* flowctrl;
    const char* databits;
    const char* parity;
    const char* mode;
};

// Every case starts from the same change: mode 3, 19200 baud, 7 data bits,
// even parity, 2 stop bits, RTS/CTS, both lines asserted.
TEST_F(SerialTest, ChangeAppliesValidFieldsAndSkipsInvalidOnes) {
    const char* const Baseline = "1 3 19200 7 1 2 1 1 1";
    const ChangeCase cases[] = {
        {"every field valid", "1 5 115200 6 2 2 2 1 1", "5 115200 6 2 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb parodd", "5"},
        {"the baseline itself", Baseline, "3 19200 7 1 2 1 0 0", "19200", "cstopb", "-ixon -ixoff crtscts -hupcl",
         "cs7", "parenb -parodd", "3"},
        // Not in the table: the port keeps its speed and flags, the store its speed.
        {"baud 1000", "1 5 1000 6 2 2 2 1 1", "5 19200 6 2 2 2 0 0", "19200", "cstopb", "ixon ixoff crtscts -hupcl",
         "cs6", "parenb parodd", "5"},
        {"baud not a number", "1 5 fast 6 2 2 2 1 1", "5 19200 6 2 2 2 0 0", "19200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb parodd", "5"},
        // An invalid value keeps its store word, and the script's stty line
        // then gives the port that word again: port and store agree.
        {"parity 3", "1 5 115200 6 3 2 2 1 1", "5 115200 6 1 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb -parodd", "5"},
        {"flow 4", "1 5 115200 6 2 2 4 1 1", "5 115200 6 2 2 1 0 0", "115200", "cstopb",
         "-ixon -ixoff crtscts -hupcl", "cs6", "parenb parodd", "5"},
        {"stopbits 3", "1 5 115200 6 2 3 2 1 1", "5 115200 6 2 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb parodd", "5"},
        {"databits 9", "1 5 115200 9 2 2 2 1 1", "5 115200 7 2 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs7", "parenb parodd", "5"},
        {"parity 0 stores its own word", "1 5 9600 8 0 1 0 1 1", "5 9600 8 0 1 0 0 0", "9600", "-cstopb",
         "-ixon -ixoff -crtscts hupcl", "cs8", "-parenb", "5"},
        {"flow 3 is XON/XOFF", "1 5 9600 8 0 1 3 1 1", "5 9600 8 0 1 3 0 0", "9600", "-cstopb",
         "ixon ixoff -crtscts hupcl", "cs8", "-parenb", "5"},
        // The stored mode has two digits: a longer one is refused, never cut.
        {"mode 100", "1 100 115200 6 2 2 2 1 1", "3 115200 6 2 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb parodd", "3"},
        {"mode -1", "1 -1 115200 6 2 2 2 1 1", "3 115200 6 2 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb parodd", "3"},
        {"mode 99", "1 99 115200 6 2 2 2 1 1", "99 115200 6 2 2 2 0 0", "115200", "cstopb",
         "ixon ixoff crtscts -hupcl", "cs6", "parenb parodd", "99"},
    };
    core::Connection* c = connect();
    for (const ChangeCase& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(request(c, 544, Baseline), (Frames{{544, ""}}));
        EXPECT_EQ(request(c, 544, k.payload), (Frames{{544, ""}}));
        EXPECT_EQ(report_of(c, 1), (Frame{542, row(1, k.reported)}));
        EXPECT_EQ(stored(1, "speed"), k.speed);
        EXPECT_EQ(stored(1, "stopbits"), k.stopbits);
        EXPECT_EQ(stored(1, "flowctrl"), k.flowctrl);
        EXPECT_EQ(stored(1, "databits"), k.databits);
        EXPECT_EQ(stored(1, "parity"), k.parity);
        EXPECT_EQ(stored(1, "mode"), k.mode);
        // What the store holds is what the file holds.
        std::string conf = read_file(dev("/etc/ovekagent.conf"));
        char line[80];
        std::snprintf(line, sizeof line, "[/dev/ttym1]\n%-30s = %s\n", "speed", k.speed);
        EXPECT_NE(conf.find(line), std::string::npos) << conf;
    }
    // The other ports are untouched.
    EXPECT_EQ(report_of(c, 0), (Frame{542, row(0, "0 9600 8 0 1 0 0 0")}));
    EXPECT_EQ(stored(0, "flowctrl"), "ixon -ixoff -crtscts hupcl");
}

TEST_F(SerialTest, MalformedChangesAreIgnoredWithoutAReply) {
    core::Connection* c = connect();
    ASSERT_EQ(request(c, 544, "1 3 19200 7 1 2 1 1 1"), (Frames{{544, ""}}));
    std::string conf = read_file(dev("/etc/ovekagent.conf"));
    std::string rc = read_file(dev("/etc/ovekagent.rc"));
    std::string log = command_log();
    std::string st = read_file(platform::serial_sim_state_path(1));
    for (const char* payload : {"1 5 115200 6 2 2 2 1", "16 5 115200 6 2 2 2 1 1", "99 5 115200 6 2 2 2 1 1",
                                "-1 5 115200 6 2 2 2 1 1", "x 5 115200 6 2 2 2 1 1", "", "\"1 5 115200"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(request(c, 544, payload), Frames{});
        EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), conf);
        EXPECT_EQ(read_file(dev("/etc/ovekagent.rc")), rc);
        EXPECT_EQ(command_log(), log);
        EXPECT_EQ(read_file(platform::serial_sim_state_path(1)), st);
    }
}

TEST_F(SerialTest, FlowTwoLeavesBothFlowControlsOnAndNoHangUp) {
    core::Connection* c = connect();
    ASSERT_EQ(request(c, 544, "2 0 57600 8 0 1 2 1 1"), (Frames{{544, ""}}));
    EXPECT_EQ(stored(2, "flowctrl"), "ixon ixoff crtscts -hupcl");
    unsigned long cflag = state(2, "cflag"), iflag = state(2, "iflag");
    EXPECT_EQ(cflag, 0x1001ul | 0x8b0ul | 0x80000000ul);  // B57600, CLOCAL CREAD CS8, CRTSCTS; no HUPCL
    EXPECT_EQ(iflag, 0x400ul | 0x1000ul);
    EXPECT_EQ(state(2, "oflag"), 0ul);
    EXPECT_EQ(state(2, "lflag"), 0ul);
    // The pty takes what it can: a program on the port sees speed and flow.
    int fd = open(dev("/dev/ttyM2").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_EQ(t.c_cc[VTIME], 100);
    EXPECT_EQ(t.c_cc[VMIN], 0);
}

TEST_F(SerialTest, ModemLineNumbersAreInvertedBetweenReportAndChange) {
    core::Connection* c = connect();
    // A fresh port has DTR and RTS asserted: both report 0.
    EXPECT_EQ(state(0, "modem"), 0x6ul);
    EXPECT_EQ(report_of(c, 0), (Frame{542, row(0, "0 9600 8 0 1 0 0 0")}));
    // A change with dtr 0 releases the line; rts 1 asserts it.
    ASSERT_EQ(request(c, 544, "0 0 9600 8 0 1 0 0 1"), (Frames{{544, ""}}));
    EXPECT_EQ(state(0, "modem"), 0x4ul);
    EXPECT_EQ(report_of(c, 0), (Frame{542, row(0, "0 9600 8 0 1 0 1 0")}));
    ASSERT_EQ(request(c, 544, "0 0 9600 8 0 1 0 7 0"), (Frames{{544, ""}}));
    EXPECT_EQ(state(0, "modem"), 0x2ul);
    EXPECT_EQ(report_of(c, 0), (Frame{542, row(0, "0 9600 8 0 1 0 0 1")}));
    // A value that is no number leaves its line as it was.
    ASSERT_EQ(request(c, 544, "0 0 9600 8 0 1 0 on 1"), (Frames{{544, ""}}));
    EXPECT_EQ(state(0, "modem"), 0x6ul);
}

TEST_F(SerialTest, ChangeRunsTheScriptsSerialActionWhichAppliesTheStore) {
    core::Connection* c = connect();
    ASSERT_EQ(request(c, 544, "3 7 4800 7 2 2 3 1 1"), (Frames{{544, ""}}));
    EXPECT_EQ(devtest::lines_of(command_log()).back(), "/etc/ovekagent.rc serial /dev/ttyM3");
    std::string rc = read_file(dev("/etc/ovekagent.rc"));
    EXPECT_NE(rc.find("\t\tstty -F /dev/ttyM3 4800 \n\t\tstty -F /dev/ttyM3 cstopb \n"
                      "\t\tstty -F /dev/ttyM3 ixon ixoff -crtscts hupcl cs7 \n"
                      "\t\tstty -F /dev/ttyM3 parenb parodd \n\t\tsetinterface /dev/ttyM3 7\n"),
              std::string::npos);

    // The action alone restores what the store holds: stty and setinterface
    // lines change the simulated UART as the tools would.
    devconf::ini_setstr("/dev/ttyM3:speed", "230400");
    devconf::ini_setstr("/dev/ttyM3:parity", "-parenb");
    devconf::ini_setstr("/dev/ttyM3:mode", "12");
    devconf::create_rc();
    EXPECT_EQ(platform::script_action_run("/etc/ovekagent.rc serial /dev/ttyM3"), 0);
    EXPECT_EQ(report_of(c, 3), (Frame{542, row(3, "12 230400 7 0 2 3 0 0")}));
    // A word stty does not know fails its whole line.
    devconf::ini_setstr("/dev/ttyM3:speed", "1000");
    devconf::ini_setstr("/dev/ttyM3:stopbits", "-cstopb");
    devconf::create_rc();
    platform::script_action_run("/etc/ovekagent.rc serial /dev/ttyM3");
    EXPECT_EQ(report_of(c, 3), (Frame{542, row(3, "12 230400 7 0 1 3 0 0")}));
    // Other ports' actions leave this one alone.
    platform::script_action_run("/etc/ovekagent.rc serial /dev/ttyM1");
    EXPECT_EQ(report_of(c, 3), (Frame{542, row(3, "12 230400 7 0 1 3 0 0")}));
}

TEST_F(SerialTest, UnopenablePortIsStillStoredAndScripted) {
    core::Connection* c = connect();
    ASSERT_EQ(unlink(dev("/dev/ttyM1").c_str()), 0);
    EXPECT_EQ(request(c, 544, "1 4 38400 8 1 1 1 1 1"), (Frames{{544, ""}}));
    EXPECT_EQ(stored(1, "speed"), "38400");
    EXPECT_EQ(stored(1, "mode"), "4");
    EXPECT_EQ(devtest::lines_of(command_log()).back(), "/etc/ovekagent.rc serial /dev/ttyM1");
}

TEST_F(SerialTest, SettingsSurviveARestartOfTheSimulation) {
    core::Connection* c = connect();
    ASSERT_EQ(request(c, 544, "2 9 921600 5 2 2 1 0 1"), (Frames{{544, ""}}));
    Frame before = report_of(c, 2);
    EXPECT_EQ(before, (Frame{542, row(2, "9 921600 5 2 2 1 1 0")}));
    devconf::serial_reset();
    devconf::serial_init(1);
    EXPECT_EQ(report_of(c, 2), before);
    int fd = open(dev("/dev/ttyM2").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
#ifndef OVEK_EMULATED_TERMINALS  // qemu-user cannot pass B921600 to the host's pty (it reads back 0)
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
#endif
}

// A link that leads to a terminal the simulation does not hold is never
// opened as a port: it could be anyone's terminal.
TEST_F(SerialTest, ForeignTerminalBehindAPortLinkIsNeverTouched) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(grantpt(m), 0);
    ASSERT_EQ(unlockpt(m), 0);
    std::string slave = ptsname(m);
    termios before{};
    ASSERT_EQ(tcgetattr(m, &before), 0);
    ASSERT_EQ(unlink(dev("/dev/ttyM0").c_str()), 0);
    ASSERT_EQ(symlink(slave.c_str(), dev("/dev/ttyM0").c_str()), 0);
    core::Connection* c = connect();
    EXPECT_EQ(request(c, 541, ""), (Frames{{543, ""}}));
    EXPECT_EQ(request(c, 544, "0 1 300 5 1 2 1 0 0"), (Frames{{544, ""}}));
    termios after{};
    ASSERT_EQ(tcgetattr(m, &after), 0);
    close(m);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(SerialTest, PortCarriesDataToALoopbackPlug) {
    int fd = open(dev("/dev/ttyM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_EQ(write(fd, "ping", 4), 4);
    std::string got;
    for (int k = 0; k < 200 && got.size() < 4; ++k) {
        platform::serial_sim_pump();
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else usleep(1000);
    }
    EXPECT_EQ(got, "ping");

    // An echoing port would feed the plug its own echo: its data are drained.
    t.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_EQ(write(fd, "pong", 4), 4);
    usleep(20000);
    platform::serial_sim_pump();
    usleep(20000);
    char buf[16];
    EXPECT_LT(read(fd, buf, sizeof buf), 0);
    close(fd);
}

}  // namespace
