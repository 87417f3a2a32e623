// Serial-port facility: the terminal calls, the modem lines and the serial
// driver's interface-mode requests. On the device they are the real calls on
// /dev/ttyM*. On the simulated device each port is a pseudo-terminal held by
// the agent (ROOT/dev/ttyMn links to its slave), and the simulation keeps
// what a UART driver would and a pty cannot: the full terminal settings as
// last written, the DTR and RTS lines and the interface mode, in one state
// file per port (sim_dir()/ttyMn), so they survive a restart.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

namespace platform {

constexpr int SERIAL_MAX_PORTS = 16;
// The serial driver's private requests.
constexpr unsigned long SERIAL_GET_MODE = 0x443;
constexpr unsigned long SERIAL_SET_MODE = 0x442;

// Opens a port (access O_RDONLY or O_RDWR) without blocking on a missing
// carrier and without ever making it the agent's controlling terminal
// (O_NOCTTY | O_NONBLOCK). -1 when it cannot be opened; on the simulated
// device also when the path is not one of the simulation's ports. errno is
// ENXIO for a node with no UART behind it: the open fails with EIO, the
// terminal settings cannot be read, or the driver reports no UART type
// (PORT_UNKNOWN); the simulated device models it with "uart 0" in the
// port's state file.
int serial_open(const std::string& device_path, int access);
void serial_close(int fd);
int serial_get_attr(int fd, termios& out);
int serial_set_attr(int fd, const termios& t);  // TCSANOW
int serial_flush(int fd);                        // both directions
int serial_get_modem(int fd, int& bits);         // TIOCMGET
int serial_set_modem(int fd, int bits);          // TIOCMSET
// The driver's interface-mode requests. A driver without them (a plain
// 16550) fails both (ENOTTY or EINVAL); the simulated device models it with
// "moderequests 0" in the port's state file.
int serial_get_mode(int fd, int& mode);
int serial_set_mode(int fd, int mode);

// Simulated device. Creates the ports (their count from sim_dir()/serial_ports,
// 1 to 16, written as 4 when absent), links ROOT/dev/ttyM0... to them, gives
// each pty the settings of its state file, and removes links of ports beyond
// the count. Nothing on the real device. 0, or -1 when no pty can be made.
int serial_sim_start();
// Closes the ptys (their links then lead nowhere until the next start).
void serial_sim_stop();
int serial_sim_port_count();  // ports held now
// The far end of each line is a loopback plug: what a program writes to the
// port comes back to it, while the port does not echo itself (an echoing
// port would feed the plug its own echo); otherwise it is drained. A small
// process started with the ports runs it; it ends when the agent's end of
// its pipe closes (the agent ends, or runs itself again). One pass over
// the ports; never blocks.
void serial_sim_pump();
// A "stty -F DEV WORD..." or "setinterface DEV MODE" line of the boot
// script, as shell words: applied to the port's state as the tools would
// (a word stty does not know changes nothing). 0 applied, 1 refused.
int serial_sim_script_line(const std::vector<std::string>& words);
std::string serial_sim_state_path(int port);

}  // namespace platform
