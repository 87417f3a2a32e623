// ovekctl's device commands: serial ports, clocks, time zone, host name,
// the system page and the restart. Arguments are checked before connecting.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "manager/await.h"
#include "manager/comeback.h"
#include "manager/ovekctl.h"
#include "manager/serial.h"
#include "manager/system.h"

namespace ovekctl {

using namespace manager;

namespace {

// The index is the parity number sent on the wire, so "even" must stay at 1. The bounds in
// parity_name and in the parity branch of parse_serial_fields follow the three entries.
const char* const ParityNames[] = {"none", "even", "odd"};
// Wire flow numbers by name: RTS/CTS is 1, both 2, XON/XOFF 3.
const struct {
    const char* name;
    int flow;
} FlowNames[] = {{"none", 0}, {"hw", 1}, {"both", 2}, {"sw", 3}};

// A number outside 0 to 2 is printed as digits, so a 3 from the device shows as "3" and the table
// is not read past its end.
std::string parity_name(int p) { return p >= 0 && p <= 2 ? ParityNames[p] : std::to_string(p); }
// Matches on the flow field and not on the row's position, so rows can move. A number with no row
// is printed as digits.
std::string flow_name(int f) {
    for (const auto& n : FlowNames)
        if (n.flow == f) return n.name;
    return std::to_string(f);
}

// Takes the whole text as one decimal number from lo to hi and writes out only on success. "8x"
// fails because strtol stops at the x. Empty text needs its own test, since strtol would give 0
// with end at the terminator. A number too large for long is clamped by strtol and then fails the
// range check.
bool parse_int(const char* text, long lo, long hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// The header and the rows use the same column widths in two format strings, so a width has to
// change in both.
void print_ports(const std::vector<SerialPort>& ports) {
    std::printf("%-4s %-12s %-4s %-7s %-4s %-6s %-4s %-4s %-3s %s\n", "PORT", "PATH", "MODE", "BAUD", "DATA", "PARITY",
                "STOP", "FLOW", "DTR", "RTS");
    // The agent reports 0 for an asserted line.
    for (const SerialPort& p : ports)
        std::printf("%-4d %-12s %-4d %-7d %-4d %-6s %-4d %-4s %-3s %s\n", p.port, printable(p.path).c_str(), p.mode, p.baud,
                    p.databits, parity_name(p.parity).c_str(), p.stopbits, flow_name(p.flow).c_str(),
                    p.dtr == 0 ? "on" : "off", p.rts == 0 ? "on" : "off");
}

// The fields of "serial set", each at most once.
struct SerialFields {
    // An empty optional means the setting was not on the command line. cmd_serial_set then keeps
    // the port's value, and the parser uses the same state to notice a setting given twice.
    std::optional<int> mode, baud, databits, parity, stopbits, flow;
    // True means "on", the reverse of the raw number in SerialPort, where 0 is the asserted line.
    std::optional<bool> dtr, rts;
};

// Reads the NAME=VALUE words in order and stops at the first bad one, returning what report gave.
// The caller treats nonzero as failure and drops f, which may be partly filled by then.
int parse_serial_fields(std::span<char* const> words, SerialFields& f) {
    for (char* const w : words) {
        const char* eq = std::strchr(w, '=');
        if (!eq) return report(std::string("bad setting ") + w + ": NAME=VALUE (see ovekctl help serial set)");
        // The split is at the first '='. "baud=9600" gives the key "baud" and the value "9600";
        // "baud=" gives an empty value, which parse_int refuses.
        std::string key(w, static_cast<size_t>(eq - w));
        const char* v = eq + 1;
        // Generic because the slots are optional<int> or optional<bool>. It asks whether a value
        // is present, not whether it is true, so "dtr=off dtr=on" is refused at the second word.
        auto once = [&](auto& slot) {
            if (slot) return report("setting " + key + " given twice");
            return 0;
        };
        int n = 0;
        if (key == "baud") {
            if (int rc = once(f.baud)) return rc;
            const std::vector<int>& b = serial_bauds();
            // The range only keeps the number within an int. The list from serial_bauds decides,
            // and the same list is spelled out in the error text.
            if (!parse_int(v, 0, 10000000, n) || std::find(b.begin(), b.end(), n) == b.end()) {
                std::string list;
                for (int x : b) list += (list.empty() ? "" : " ") + std::to_string(x);
                return report(std::string("bad baud ") + v + ": one of " + list);
            }
            f.baud = n;
        } else if (key == "databits") {
            if (int rc = once(f.databits)) return rc;
            if (!parse_int(v, 5, 8, n)) return report(std::string("bad databits ") + v + ": 5, 6, 7 or 8");
            f.databits = n;
        } else if (key == "stopbits") {
            if (int rc = once(f.stopbits)) return rc;
            if (!parse_int(v, 1, 2, n)) return report(std::string("bad stopbits ") + v + ": 1 or 2");
            f.stopbits = n;
        } else if (key == "mode") {
            if (int rc = once(f.mode)) return rc;
            // Only the range is tested here. The finished change still goes through
            // check_serial_change before it is sent.
            if (!parse_int(v, 0, 99, n)) return report(std::string("bad mode ") + v + ": 0 to 99");
            f.mode = n;
        } else if (key == "parity") {
            if (int rc = once(f.parity)) return rc;
            // Stays -1 when no name matches. Otherwise it is the table index, so "odd" stores 2.
            int p = -1;
            for (int k = 0; k < 3; ++k)
                if (std::strcmp(v, ParityNames[k]) == 0) p = k;
            if (p < 0) return report(std::string("bad parity ") + v + ": none, even or odd");
            f.parity = p;
        } else if (key == "flow") {
            if (int rc = once(f.flow)) return rc;
            // Takes the number from the matching row, so "sw" stores 3. The table holds no
            // negative number, which leaves -1 free to mean no match.
            int fl = -1;
            for (const auto& x : FlowNames)
                if (std::strcmp(v, x.name) == 0) fl = x.flow;
            if (fl < 0) return report(std::string("bad flow ") + v + ": none, hw, sw or both");
            f.flow = fl;
        } else if (key == "dtr" || key == "rts") {
            // Binding the slot once makes the repeat check and the assignment below act on the
            // same line.
            std::optional<bool>& slot = key == "dtr" ? f.dtr : f.rts;
            if (int rc = once(slot)) return rc;
            if (std::strcmp(v, "on") != 0 && std::strcmp(v, "off") != 0)
                return report("bad " + key + " " + v + ": on or off");
            // Anything but "on" and "off" has been refused by now, so a value that is not "on"
            // means off.
            slot = std::strcmp(v, "on") == 0;
        } else {
            return report("unknown setting " + key + ": baud, databits, parity, stopbits, flow, mode, dtr or rts");
        }
    }
    return 0;
}

Result<Session> session(Context& ctx) { return open_logged_in(ctx); }

}  // namespace

// Shows all ports, or the one named. The number is checked before the login, so a typing error
// costs no connection; -1 stands for no port given.
int cmd_serial_show(Context& ctx, std::span<char* const> args) {
    int port = -1;
    if (!args.empty() && !parse_int(args[0], 0, 15, port))
        return report(std::string("bad port ") + args[0] + ": 0 to 15");
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    Result<std::vector<SerialPort>> ports = serial_ports(*s);
    if (!ports) return report(ports.error());
    // Picks by the number each entry carries, not by its place in the list. A number from 0 to 15
    // can still be one this device does not have.
    if (port >= 0) {
        std::vector<SerialPort> one;
        for (const SerialPort& p : *ports)
            if (p.port == port) one.push_back(p);
        if (one.empty()) return report("the device has no port " + std::to_string(port));
        *ports = one;
    }
    print_ports(*ports);
    return 0;
}

// Parses all arguments, reads the port's present settings, lays the given ones over them, sends
// the result and reads the ports again. args[0] is used without a size test, so the caller must
// pass at least the port.
int cmd_serial_set(Context& ctx, std::span<char* const> args) {
    int port = 0;
    if (!parse_int(args[0], 0, 15, port)) return report(std::string("bad port ") + args[0] + ": 0 to 15");
    SerialFields f;
    if (int rc = parse_serial_fields(args.subspan(1), f)) return rc;
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    // The change sets every field: those not given keep what the port has now.
    Result<std::vector<SerialPort>> ports = serial_ports(*s);
    if (!ports) return report(ports.error());
    // Points into the vector held by ports, which must stay unchanged until change_from has used
    // the entry.
    const SerialPort* now = nullptr;
    for (const SerialPort& p : *ports)
        if (p.port == port) now = &p;
    if (!now) return report("the device has no port " + std::to_string(port));
    // Starts from the port's present values. With only "baud=9600" given, the lines below replace
    // c.baud and leave the other fields as they were read.
    SerialChange c = change_from(*now);
    if (f.mode) c.mode = *f.mode;
    if (f.baud) c.baud = *f.baud;
    if (f.databits) c.databits = *f.databits;
    if (f.parity) c.parity = *f.parity;
    if (f.stopbits) c.stopbits = *f.stopbits;
    if (f.flow) c.flow = *f.flow;
    if (f.dtr) c.dtr = *f.dtr;
    if (f.rts) c.rts = *f.rts;
    // Typed values have passed their own checks, so a refusal here is put down to a value the port
    // already held. Giving that setting on the command line replaces it.
    if (Status st = check_serial_change(c); !st)
        return report("port " + std::to_string(port) + " now holds a value that cannot be sent back (" +
                      st.error().text + "); give it");
    if (Status st = set_serial_port(*s, c); !st) return report(st.error());
    // Read again so that the printed row shows what the device now reports, not what was asked
    // for.
    Result<std::vector<SerialPort>> after = serial_ports(*s);
    if (!after) return report(after.error());
    for (const SerialPort& p : *after)
        if (p.port == port) print_ports({p});
    return 0;
}

int cmd_time(Context& ctx, std::span<char* const> args) {
    std::string what = args.empty() ? "show" : args[0];
    // Holds a value only when the word is "set" and its time was parsed. The dereference in the
    // call below relies on that.
    std::optional<DeviceTime> want;
    if (what == "set") {
        if (args.size() != 2) return report("usage: ovekctl [options] -u USER time set YYYY-MM-DDTHH:MM:SS");
        want = parse_iso_time(args[1]);
        if (!want) return report(std::string("bad time ") + args[1] + ": YYYY-MM-DDTHH:MM:SS, years 1970-2037");
    } else if ((what != "show" && what != "sync-rtc") || args.size() > 1) {
        return report("usage: ovekctl [options] -u USER time [show|set YYYY-MM-DDTHH:MM:SS|sync-rtc]");
    }
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    // The three calls all give a DeviceTime, so one error check and one print serve them. Only the
    // "set" arm touches want.
    Result<DeviceTime> t = what == "set"      ? set_system_time(*s, *want)
                           : what == "sync-rtc" ? sync_rtc(*s)
                                                : system_time(*s);
    if (!t) return report(t.error());
    std::printf("%s%s\n", what == "sync-rtc" ? "hardware clock " : "", iso_text(*t).c_str());
    return 0;
}

int cmd_rtc(Context& ctx, std::span<char* const> args) {
    // As time takes it: "rtc" and "rtc show" are one command.
    if (!args.empty() && std::strcmp(args[0], "show") != 0)
        return report(std::string("unknown argument ") + args[0] + ": usage: ovekctl [options] -u USER rtc [show]");
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    Result<DeviceTime> t = rtc_time(*s);
    if (!t) return report(t.error());
    std::printf("%s\n", iso_text(*t).c_str());
    return 0;
}

// Prints each zone with its index, which is the number cmd_tz_set takes, and a star at the zone
// whose name is the current one. cmd_tz_set fetches the list again, so a number holds only while
// the device keeps the same order.
int cmd_tz_list(Context& ctx, std::span<char* const>) {
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    Result<TimeZones> z = time_zones(*s);
    if (!z) return report(z.error());
    for (size_t k = 0; k < z->zones.size(); ++k)
        std::printf("%c %2zu %s %s\n", z->zones[k].name == z->current ? '*' : ' ', k,
                    printable(z->zones[k].bias).c_str(), printable(z->zones[k].name).c_str());
    return 0;
}

int cmd_tz_show(Context& ctx, std::span<char* const>) {
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    Result<TimeZones> z = time_zones(*s);
    if (!z) return report(z.error());
    // Stays empty when the current zone is not in the list. The name is then printed alone,
    // without a leading space.
    std::string bias;
    for (const TimeZone& t : z->zones)
        if (t.name == z->current) bias = t.bias;
    std::printf("%s%s%s\n", printable(bias).c_str(), bias.empty() ? "" : " ", printable(z->current).c_str());
    return 0;
}

int cmd_tz_set(Context& ctx, std::span<char* const> args) {
    int n = 0;
    // A rough bound that can be checked before connecting. The real one depends on the device's
    // list and is checked below.
    if (!parse_int(args[0], 0, 999, n)) return report(std::string("bad zone ") + args[0] + ": a number of tz list");
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    Result<TimeZones> z = time_zones(*s);
    if (!z) return report(z.error());
    // With 20 zones, 19 is the last number accepted and 20 is refused.
    if (n >= static_cast<int>(z->zones.size()))
        return report("bad zone " + std::to_string(n) + ": 0 to " + std::to_string(z->zones.size() - 1) + " (tz list)");
    const TimeZone& zone = z->zones[static_cast<size_t>(n)];
    // The device is given the zone's bias text; the list number has a meaning only in this
    // program.
    if (Status st = set_time_zone(*s, zone.bias); !st) return report(st.error());
    std::printf("time zone %s %s; a shell on the device takes it with: export `cat /etc/clock`\n",
                printable(zone.bias).c_str(), printable(zone.name).c_str());
    return 0;
}

// Without an argument it reads the name, with one it sets it. A new name is checked before the
// login.
int cmd_hostname(Context& ctx, std::span<char* const> args) {
    if (!args.empty() && !valid_host_name(args[0]))
        return report(std::string("bad host name ") + args[0] +
                      ": letters, digits, '-' and '.', at most 63, not starting or ending with '-' or '.'");
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    if (args.empty()) {
        Result<std::string> name = host_name(*s);
        if (!name) return report(name.error());
        std::printf("%s\n", printable(*name).c_str());
        return 0;
    }
    // The name printed afterwards comes from the DeviceInfo returned by the call, not from the
    // argument.
    Result<DeviceInfo> d = set_host_name(*s, args[0]);
    if (!d) return report(d.error());
    std::printf("%s\n", printable(d->hostname).c_str());
    return 0;
}

int cmd_sysinfo(Context& ctx, std::span<char* const>) {
    Result<Session> s = session(ctx);
    if (!s) return report(s.error());
    Result<std::vector<std::pair<std::string, std::string>>> page = system_page(*s);
    if (!page) return report(page.error());
    // Each pair is copied, so trimming the value leaves the page itself untouched.
    for (auto [label, value] : *page) {
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        // A label of a single space marks a row without a label of its own, printed indented by
        // two. This test comes before the one for an empty value, which prints a label alone.
        if (label == " ")
            std::printf("  %s\n", printable(value).c_str());
        else if (value.empty())
            std::printf("%s\n", printable(label).c_str());
        else
            std::printf("%-20s %s\n", printable(label).c_str(), printable(value).c_str());
    }
    return 0;
}

// Confirms, logs in, asks for the restart, waits for the old session to end, then tries new logins
// until one works. It returns 0 only after such a login, so a script can go on using the device.
int cmd_reboot(Context& ctx, std::span<char* const> args) {
    bool yes = !args.empty();
    if (yes && std::strcmp(args[0], "--yes") != 0)
        return report(std::string("unknown argument ") + args[0] + " (reboot takes --yes)");
    if (!yes) {
        // Without a terminal nobody may be there to answer, so the command refuses instead of
        // reading piped input as consent.
        if (!isatty(STDIN_FILENO)) return report("not on a terminal: give --yes to restart the device");
        // The question goes to stderr, which keeps it out of redirected output.
        std::fprintf(stderr, "Restart the device at %s:%u? [y/N] ", ctx.options.host.c_str(), ctx.options.port);
        std::fflush(stderr);
        char line[16] = {};
        // Only the first character counts, so "yes" passes as "y". An empty line, end of input or
        // a read error means no.
        if (!std::fgets(line, sizeof line, stdin) || (line[0] != 'y' && line[0] != 'Y'))
            return report("not restarted");
    }
    // Asked once: the login after the restart uses it again.
    Result<std::string> password = login_password(ctx);
    if (!password) return report(password.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = reboot(*s); !st) return report(st.error());
    std::printf("restarting...\n");
    std::fflush(stdout);
    // Taken once the device has accepted the request, so both the reported time and the 120 s
    // limit include the old agent's last seconds.
    auto start = std::chrono::steady_clock::now();
    // The old agent serves on for its three seconds; then it closes this
    // session, or the session falls silent (the kernel restarts). Through a
    // gateway the device leaves the gateway's registry instead.
    SessionEnd end = await_session_end(*s, Millis(10000) + ctx.options.reply_timeout, ctx.options.reply_timeout);
    s->close();
    // The session was still alive when the wait ran out, so logging in again would prove nothing
    // about a restart.
    if (end == SessionEnd::alive) return report("the device did not restart");
    auto deadline = start + std::chrono::seconds(120);
    // Short attempts: while the device boots, a port forwarder (or a half-up
    // stack) can take the connection and never answer, and one attempt then
    // must not sit out the whole of -t.
    Context retry = ctx;
    // Changes the copy only. min keeps a shorter limit the user chose: 500 ms stays 500 ms, while
    // 10 s becomes 2 s.
    retry.options.connect_timeout = std::min(retry.options.connect_timeout, Millis(2000));
    retry.options.reply_timeout = std::min(retry.options.reply_timeout, Millis(2000));
    for (;;) {
        // Through a gateway each attempt asks the gateway to announce itself,
        // so that the device connects to it again as soon as it is up.
        Result<Session> back = open_logged_in(retry);
        if (back) break;
        // A refused login means the device is up and has answered, so repeating it with the same
        // password would not help. Other errors are taken as a device still starting.
        if (back.error().code == Errc::login_refused) return report(back.error());
        // Tested only after a failed attempt, so one that began before the deadline and succeeds
        // after it still counts.
        if (std::chrono::steady_clock::now() > deadline) return report("the device did not come back within 120 s");
        // Keeps the loop from spinning when connections are refused at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("the device is back after %.1f s\n", secs);
    return 0;
}

}  // namespace ovekctl
