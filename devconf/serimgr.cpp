#include "devconf/serimgr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>

#include "core/loop.h"
#include "core/text.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "protocol/handler.h"

namespace devconf {

using core::Connection;

SerialDevice uc_device[SERIAL_PORTS];

// Terminal speed code beside its baud rate. A speed missing here changes nothing: serial_get keeps
// the previous d.baud, and serial_set keeps the speed bits it already has and stores no "speed"
// key.
const BaudRow btable[20] = {{0x0001, 50},     {0x0002, 75},     {0x0003, 110},    {0x0004, 134},
                            {0x0005, 150},    {0x0006, 200},    {0x0007, 300},    {0x0008, 600},
                            {0x0009, 1200},   {0x000a, 1800},   {0x000b, 2400},   {0x000c, 4800},
                            {0x000d, 9600},   {0x000e, 19200},  {0x000f, 38400},  {0x1001, 57600},
                            {0x1002, 115200}, {0x1003, 230400}, {0x1004, 460800}, {0x1007, 921600}};

namespace {

// The Linux terminal interface's bit values, which the store texts and the
// wire's numbers are defined by.
constexpr tcflag_t F_CSIZE = 0x30, F_CSTOPB = 0x40, F_PARENB = 0x100, F_PARODD = 0x200, F_HUPCL = 0x400,
                   F_SPEED = 0x100f, F_CRTSCTS = 0x80000000u, F_BASE = 0x8b0;  // CLOCAL | CREAD | CS8
// F_IXON has the same value as F_HUPCL but belongs to c_iflag, not c_cflag; the two must not be
// mixed.
constexpr tcflag_t F_IXON = 0x400, F_IXOFF = 0x1000;
constexpr uint32_t M_DTR = 0x002, M_RTS = 0x004;
// The build stops on a platform whose bits differ, instead of writing wrong settings to a port.
static_assert(F_CSIZE == CSIZE && F_CSTOPB == CSTOPB && F_PARENB == PARENB && F_PARODD == PARODD &&
              F_HUPCL == HUPCL && F_CRTSCTS == CRTSCTS && F_BASE == (CLOCAL | CREAD | CS8));
static_assert(F_IXON == IXON && F_IXOFF == IXOFF && M_DTR == TIOCM_DTR && M_RTS == TIOCM_RTS);
static_assert(F_SPEED == (CBAUD | CBAUDEX));

// Per flow value: RTS/CTS, XON/XOFF, hang-up on close, the stored text.
struct FlowRow {
    bool hardware, software, hangup;
    const char* text;
};
// The index is the flow value: 0 none, 1 hardware, 2 both, 3 software. serial_get derives the same
// numbers from the device, so the row order is part of the protocol.
const FlowRow FlowTable[4] = {{false, false, true, "-ixon -ixoff -crtscts hupcl"},
                              {true, false, false, "-ixon -ixoff crtscts -hupcl"},
                              {true, true, false, "ixon ixoff crtscts -hupcl"},
                              {false, true, true, "ixon ixoff -crtscts hupcl"}};
// Indexed by databits - 5.
const char* const SizeText[4] = {"cs5", "cs6", "cs7", "cs8"};
// Indexed by the parity value: 0 none, 1 even, 2 odd.
const char* const ParityText[3] = {"-parenb", "parenb -parodd", "parenb parodd"};

void store_key(int port, const char* name, const char* value) {
    // The device path is the section, as in "/dev/ttyM0:speed".
    char key[48];
    std::snprintf(key, sizeof key, "%s:%s", uc_device[port].path, name);
    ini_setstr(key, value);
}

// A decimal argument; INT_MIN (a value no field accepts) for anything else,
// so a garbled field is skipped like any other invalid value.
int decimal_field(const char* text) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Refuses a text without digits, one with something after the number such as "9x", and a
    // number outside the range of int.
    if (end == text || *end || errno || v < INT_MIN + 1 || v > INT_MAX) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

int serial_get(int port) {
    SerialDevice& d = uc_device[port];
    int fd = platform::serial_open(d.path, O_RDONLY);
    if (fd < 0) return errno == ENXIO ? 0 : -1;
    platform::serial_get_attr(fd, d.settings);
    tcflag_t cflag = d.settings.c_cflag;
    d.parity = !(cflag & F_PARENB) ? 0 : (cflag & F_PARODD) ? 2 : 1;
    d.databits = 5 + static_cast<int>((cflag & F_CSIZE) >> 4);
    d.stopbits = (cflag & F_CSTOPB) ? 2 : 1;
    for (const BaudRow& row : btable)
        if (row.code == (cflag & F_SPEED)) d.baud = row.baud;
    bool software = (d.settings.c_iflag & (F_IXON | F_IXOFF)) != 0;
    if (cflag & F_CRTSCTS)
        d.flow = software ? 2 : 1;
    else
        d.flow = software ? 3 : 0;
    int bits = 0;
    if (platform::serial_get_modem(fd, bits) == 0) d.modem = static_cast<uint32_t>(bits);
    d.dtr = (d.modem & M_DTR) ? 0 : 1;
    d.rts = (d.modem & M_RTS) ? 0 : 1;
    // A driver without interface modes has none to report, whatever was asked.
    int mode = 0;
    d.mode = platform::serial_get_mode(fd, mode) == 0 ? mode : 0;
    platform::serial_close(fd);
    return 1;
}

std::string serial_set(int port) {
    SerialDevice& d = uc_device[port];
    StoreSnapshot before;
    for (const char* name : {"speed", "stopbits", "flowctrl", "databits", "parity", "mode"}) {
        char key[48];
        std::snprintf(key, sizeof key, "%s:%s", d.path, name);
        before.keep(key);
    }
    termios& t = d.settings;
    int fd = platform::serial_open(d.path, O_RDWR);
    char text[16];

    // The stored text has room for two digits; a mode it cannot hold is
    // skipped, never cut into another mode. A mode the driver cannot take
    // refuses the whole change before anything is touched: the port, the
    // store and the boot script would otherwise claim what the port lacks.
    bool set_mode = d.mode >= 0 && d.mode <= 99;
    if (fd >= 0 && set_mode) {
        int now = 0;
        std::string refusal;
        if (platform::serial_get_mode(fd, now) != 0) {
            // No interface modes: mode 0 is what it has, and nothing to set.
            if (d.mode != 0)
                refusal = std::string("Serial port ") + d.path +
                          " was not changed: its driver has no interface modes, so it cannot take mode " +
                          std::to_string(d.mode);
        } else if (platform::serial_set_mode(fd, d.mode) != 0) {
            refusal = std::string("Serial port ") + d.path + " was not changed: its driver refused interface mode " +
                      std::to_string(d.mode) + " (" + std::strerror(errno) + ")";
        }
        if (!refusal.empty()) {
            platform::serial_close(fd);
            return refusal;
        }
    }

    t.c_lflag = 0;
    t.c_cc[VTIME] = 100;
    t.c_cc[VMIN] = 0;
    for (const BaudRow& row : btable)
        if (row.baud == d.baud) {
            t.c_cflag = row.code | F_BASE;
            std::snprintf(text, sizeof text, "%d", d.baud);
            store_key(port, "speed", text);
        }
    t.c_iflag = 0;
    t.c_oflag = 0;
    if (d.stopbits == 1) {
        t.c_cflag &= ~F_CSTOPB;
        store_key(port, "stopbits", "-cstopb");
    } else if (d.stopbits == 2) {
        t.c_cflag |= F_CSTOPB;
        store_key(port, "stopbits", "cstopb");
    }
    if (d.flow >= 0 && d.flow <= 3) {
        const FlowRow& f = FlowTable[d.flow];
        t.c_cflag = f.hardware ? t.c_cflag | F_CRTSCTS : t.c_cflag & ~F_CRTSCTS;
        t.c_cflag = f.hangup ? t.c_cflag | F_HUPCL : t.c_cflag & ~F_HUPCL;
        t.c_iflag = f.software ? t.c_iflag | F_IXON | F_IXOFF : t.c_iflag & ~(F_IXON | F_IXOFF);
        store_key(port, "flowctrl", f.text);
    }
    if (d.databits >= 5 && d.databits <= 8) {
        t.c_cflag = (t.c_cflag & ~F_CSIZE) | (static_cast<tcflag_t>(d.databits - 5) << 4);
        store_key(port, "databits", SizeText[d.databits - 5]);
    }
    if (d.parity == 0)
        t.c_cflag &= ~F_PARENB;
    else if (d.parity == 1)
        t.c_cflag = (t.c_cflag | F_PARENB) & ~F_PARODD;
    else if (d.parity == 2)
        t.c_cflag |= F_PARENB | F_PARODD;
    if (d.parity >= 0 && d.parity <= 2) store_key(port, "parity", ParityText[d.parity]);
    if (fd >= 0) {
        platform::serial_set_attr(fd, t);
        platform::serial_flush(fd);
        if (d.dtr != INT_MIN) d.modem = d.dtr ? d.modem | M_DTR : d.modem & ~M_DTR;
        if (d.rts != INT_MIN) d.modem = d.rts ? d.modem | M_RTS : d.modem & ~M_RTS;
        platform::serial_set_modem(fd, static_cast<int>(d.modem));
    }
    if (set_mode) {
        std::snprintf(text, sizeof text, "%d", d.mode);
        store_key(port, "mode", text);
    }
    if (fd >= 0) platform::serial_close(fd);

    if (store_commit(before) != 0) {
        return std::string("Serial port ") + d.path + " settings not stored: the configuration cannot be written (" +
               std::strerror(errno) + ")";
    }
    char command[64];
    std::snprintf(command, sizeof command, "%s %s", "/etc/ovekagent.rc serial", d.path);
    platform::script_action_run(command);
    return {};
}

void serimgr_info_get(Connection* c, uint16_t, uint16_t, char*) {
    for (int port = 0; port < SERIAL_PORTS; ++port) {
        int r = serial_get(port);
        if (r < 0) break;
        if (r == 0) continue;  // a node with no UART behind it is no port
        const SerialDevice& d = uc_device[port];
        core::send_cmd(c, 542, "\"%d\" \"%s\" %d %d %d %d %d %d %d %d", port, d.path, d.mode, d.baud, d.databits,
                       d.parity, d.stopbits, d.flow, d.dtr, d.rts);
    }
    core::send_cmd(c, 543, "%s", "");
}

void serimgr_info_update(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[9];
    if (core::split_line(items, 9, payload) < 9) return;
    int port = decimal_field(items[0]);
    if (port < 0 || port >= SERIAL_PORTS) return;
    serial_get(port);
    SerialDevice& d = uc_device[port];
    d.mode = decimal_field(items[1]);
    d.baud = decimal_field(items[2]);
    d.databits = decimal_field(items[3]);
    d.parity = decimal_field(items[4]);
    d.stopbits = decimal_field(items[5]);
    d.flow = decimal_field(items[6]);
    d.dtr = decimal_field(items[7]);
    d.rts = decimal_field(items[8]);
    std::string refusal = serial_set(port);
    // A refusal or a change that could not be stored is said first; 544
    // ends every change, so that a manager never waits for it.
    if (!refusal.empty()) core::send_cmd(c, 100, "%s", refusal.c_str());
    core::send_cmd(c, 544, "%s", "");
}

void serial_init(int) {
    static protocol::CommandEntry entries[] = {
        {541, serimgr_info_get, core::CONN_LOGGED_IN, 0},
        {544, serimgr_info_update, core::CONN_LOGGED_IN, 0},
    };
    protocol::tcp_handlers_add(28, "Serial Port", entries, static_cast<int>(sizeof entries / sizeof entries[0]),
                               nullptr);
    for (int port = 0; port < SERIAL_PORTS; ++port)
        std::snprintf(uc_device[port].path, sizeof uc_device[port].path, "/dev/ttyM%d", port);
    if (platform::simulated()) platform::serial_sim_start();
}

void serial_reset() {
    platform::serial_sim_stop();
    // This clears the device paths too, so serial_init has to run again before a port is used.
    std::memset(uc_device, 0, sizeof uc_device);
}

}  // namespace devconf
