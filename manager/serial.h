// The agent's "Serial Port" function (tags 541-544; the session must be
// logged in). Values are the wire's: parity 0 none, 1 even, 2 odd; flow 0
// none, 1 RTS/CTS, 2 both, 3 XON/XOFF. The DTR and RTS numbers are inverted
// between the directions: a report says 0 for an asserted line, a change
// asserts the line with a non-zero value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

struct SerialPort {
    int port = 0;
    std::string path;
    int mode = 0, baud = 0, databits = 0, parity = 0, stopbits = 0, flow = 0;
    int dtr = 0, rts = 0;  // as the agent reports them (0: asserted)
};

// The rates the agent accepts, in order.
const std::vector<int>& serial_bauds();

// 541: the ports the device has, in order (542 rows, then 543).
Result<std::vector<SerialPort>> serial_ports(Session& s);
// Parses a 542 payload: "N" "PATH" MODE BAUD DATABITS PARITY STOPBITS FLOW DTR RTS.
std::optional<SerialPort> parse_serial_row(std::string_view payload);

// What a change asks for, every field given (the agent sets all of them).
struct SerialChange {
    int port = 0;
    int mode = 0, baud = 9600, databits = 8, parity = 0, stopbits = 1, flow = 0;
    bool dtr = true, rts = true;  // asserted
};
// The change that keeps what a report shows.
SerialChange change_from(const SerialPort& now);
// Values the agent would skip are refused here: baud outside the table,
// databits 5-8, parity 0-2, stopbits 1-2, flow 0-3, mode 0-99, port 0-15.
Status check_serial_change(const SerialChange& c);
// 544; success is the agent's empty 544 alone. A change the port cannot
// take (a mode its driver lacks) is refused (Errc::refused) with the
// agent's reason; nothing was changed then.
Status set_serial_port(Session& s, const SerialChange& c);

}  // namespace manager
