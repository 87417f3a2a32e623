// The "Serial Port" function: the line settings and interface mode of the
// ports /dev/ttyM0 ... /dev/ttyM15. A change goes to the port at once, to the
// store (one section per port, named after its path) and then through the
// boot script's serial action, which also restores it at the next boot.
#pragma once

#include <cstdint>
#include <string>
#include <termios.h>

#include "core/conn.h"

namespace devconf {

constexpr int SERIAL_PORTS = 16;

struct SerialDevice {
    char path[20];     // "/dev/ttyM%d"
    termios settings;  // as last read from or written to the port
    int mode;          // interface mode, passed through to the driver
    int baud;
    int databits;  // 5 ... 8
    int parity;    // 0 none, 1 even, 2 odd
    int stopbits;  // 1 or 2
    int flow;      // 0 ... 3, the flow table
    uint32_t modem;  // modem-line bits as last read
    int dtr;         // reported: 0 when the line is asserted; requested: non-zero asserts it
    int rts;
};
extern SerialDevice uc_device[SERIAL_PORTS];

struct BaudRow {
    uint32_t code;  // the terminal speed constant
    int baud;
};
extern const BaudRow btable[20];

// Refreshes the record from the port: 1; 0 (record unchanged) for a node
// with no UART behind it, which is no port; -1 (record unchanged) when the
// port cannot be opened. A driver without interface modes reads as mode 0.
int serial_get(int port);
// Applies the record to the port, the store and the boot script; "" then.
// A mode the port's driver cannot take changes nothing and returns the
// reason (an English sentence for the user). When the store or the script
// cannot be written the reason is returned too: the store in memory is then
// as before, the port keeps what was applied.
std::string serial_set(int port);
// Registers 541 and 544 under 28 "Serial Port" and fills the paths; on the
// simulated device also brings up its ports.
void serial_init(int flag);

void serimgr_info_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void serimgr_info_update(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// Tests: clears the records and takes the simulated ports down.
void serial_reset();

}  // namespace devconf
