#include "manager/serial.h"

#include <algorithm>
#include <cstdlib>

#include "manager/await.h"
#include "manager/wire.h"

namespace manager {

namespace {

constexpr uint16_t TAG_NOTICE = 100, TAG_QUERY = 541, TAG_ROW = 542, TAG_END = 543, TAG_UPDATE = 544;

// The empty text is refused first because strtol would read it as 0 and stop at its end, like a
// valid number. The test of *end refuses trailing text such as "12x".
bool parse_int(const std::string& text, int& out) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

const std::vector<int>& serial_bauds() {
    static const std::vector<int> bauds = {50,   75,   110,  134,   150,   200,   300,    600,    1200,   1800,
                                           2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    return bauds;
}

std::optional<SerialPort> parse_serial_row(std::string_view payload) {
    std::optional<std::vector<std::string>> a = split_args(payload, 11);
    if (!a || a->size() != 10) return std::nullopt;
    SerialPort p;
    p.path = (*a)[1];
    // The slots follow the order of the row's arguments. The null one is the path, which is taken
    // as text above.
    int* fields[] = {&p.port, nullptr, &p.mode, &p.baud, &p.databits, &p.parity, &p.stopbits, &p.flow, &p.dtr, &p.rts};
    for (size_t k = 0; k < 10; ++k)
        if (fields[k] && !parse_int((*a)[k], *fields[k])) return std::nullopt;
    return p;
}

Result<std::vector<SerialPort>> serial_ports(Session& s) {
    if (Status st = s.send(TAG_QUERY, ""); !st) return st.error();
    std::vector<SerialPort> out;
    // A malformed row does not end the reading: the first one is remembered while the rest of the
    // list is taken off the session. It then fails the whole call, and the rows that did parse are
    // not returned.
    std::optional<Failure> bad;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "serial port list", [&](const Message& m) {
        if (m.tag == TAG_END) return Pick::last;
        if (m.tag != TAG_ROW) return Pick::other;
        if (std::optional<SerialPort> p = parse_serial_row(m.payload))
            out.push_back(*p);
        else if (!bad)
            bad = fail(Errc::protocol, "malformed serial port row: " + printable(m.payload));
        return Pick::keep;
    });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

SerialChange change_from(const SerialPort& now) {
    SerialChange c;
    c.port = now.port;
    c.mode = now.mode;
    c.baud = now.baud;
    c.databits = now.databits;
    c.parity = now.parity;
    c.stopbits = now.stopbits;
    c.flow = now.flow;
    // A reported 0 becomes true here and goes out as "1" in set_serial_port(); a reported 1
    // becomes false and goes out as "0".
    c.dtr = now.dtr == 0;
    c.rts = now.rts == 0;
    return c;
}

Status check_serial_change(const SerialChange& c) {
    const std::vector<int>& b = serial_bauds();
    if (c.port < 0 || c.port > 15) return fail(Errc::invalid_argument, "port " + std::to_string(c.port) + ": 0 to 15");
    if (std::find(b.begin(), b.end(), c.baud) == b.end())
        return fail(Errc::invalid_argument, "baud " + std::to_string(c.baud) + " is not a supported rate");
    if (c.databits < 5 || c.databits > 8) return fail(Errc::invalid_argument, "databits: 5 to 8");
    if (c.parity < 0 || c.parity > 2) return fail(Errc::invalid_argument, "parity: none, even or odd");
    if (c.stopbits < 1 || c.stopbits > 2) return fail(Errc::invalid_argument, "stopbits: 1 or 2");
    if (c.flow < 0 || c.flow > 3) return fail(Errc::invalid_argument, "flow: none, hw, sw or both");
    if (c.mode < 0 || c.mode > 99) return fail(Errc::invalid_argument, "mode: 0 to 99");
    return Ok{};
}

Status set_serial_port(Session& s, const SerialChange& c) {
    if (Status st = check_serial_change(c); !st) return st;
    std::string payload = std::to_string(c.port) + " " + std::to_string(c.mode) + " " + std::to_string(c.baud) + " " +
                          std::to_string(c.databits) + " " + std::to_string(c.parity) + " " +
                          std::to_string(c.stopbits) + " " + std::to_string(c.flow) + " " + (c.dtr ? "1" : "0") +
                          " " + (c.rts ? "1" : "0");
    if (Status st = s.send(TAG_UPDATE, payload); !st) return st;
    Result<uint16_t> end = answer_end(s, TAG_UPDATE);
    if (!end) return end.error();
    // A refusal (a mode the port's driver cannot take) comes as a notice
    // naming the port, before the 544 that ends every change.
    const std::string refusal_head = "Serial port /dev/ttyM" + std::to_string(c.port) + " ";
    std::optional<std::string> refusal;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "serial port change", [&](const Message& m) {
        if (m.tag == TAG_NOTICE && m.payload.rfind(refusal_head, 0) == 0) {
            refusal = m.payload;
            return Pick::keep;
        }
        return m.tag == *end ? Pick::last : Pick::other;
    });
    if (!r) return r.error();
    if (refusal) return fail(Errc::refused, printable(*refusal));
    return Ok{};
}

}  // namespace manager
