// ovekctl's gateway commands: the device table of a gateway, seen as its
// local manager. (--via, which runs the other commands on a device through a
// gateway, lives in open_logged_in.)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "manager/gateway.h"
#include "manager/ovekctl.h"

namespace ovekctl {

using namespace manager;

namespace {

using Clock = std::chrono::steady_clock;

// Devices report every 5 seconds; a little more covers one round of each.
constexpr Millis kReportRound{5500};

void print_table(const DeviceTable& table, bool stamp) {
    if (stamp) {
        std::time_t now = std::time(nullptr);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::printf("-- %s\n", when);
    }
    for (const std::string& line : format_device_table(table.devices())) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

namespace {

// What does not run through a gateway, and why. A new command that cannot is a row.
const struct {
    const char* command;
    const char* why;
} Via_Refused[] = {
    {"passwd", "passwd does not run through a gateway: the gateway handles the device's confirmation (tag 251) "
               "itself; connect to the device directly"},
    {"get", "get does not run through a gateway: the gateway takes the transfer messages for itself; "
            "connect to the device directly"},
    {"put", "put does not run through a gateway: the gateway takes the transfer messages for itself; "
            "connect to the device directly"},
    {"upgrade", "upgrade does not run through a gateway: the image goes to the device by file transfer, which the "
                "gateway takes for itself; connect to the device directly"},
};

}  // namespace

const char* via_refusal(const char* command) {
    for (const auto& r : Via_Refused)
        if (std::strcmp(command, r.command) == 0) return r.why;
    if (std::strcmp(command, "devices") == 0) return "devices asks the gateway itself: give it with -H, not --via";
    return nullptr;
}

std::string via_refused_list() {
    std::string out;
    for (const auto& r : Via_Refused) out += std::string(out.empty() ? "" : ", ") + r.command;
    return out;
}

int cmd_devices(Context& ctx, std::span<char* const> args) {
    bool watch = false;
    for (char* a : args) {
        if (std::strcmp(a, "--watch") == 0)
            watch = true;
        else
            return report(std::string("devices: unknown argument ") + a + " (see ovekctl help devices)");
    }
    Result<Session> s = Session::open_local(ctx.options, "MNGR");
    if (!s) {
        if (s.error().code == Errc::closed)
            return report(s.error().text + "; is another local manager registered at the gateway?");
        return report(s.error());
    }
    DeviceTable table;
    auto start = Clock::now();
    auto last_change = start;
    bool dirty = watch;  // --watch shows the table once at the start, empty or not
    for (;;) {
        Result<Message> m = s->receive(Millis(100));
        auto now = Clock::now();
        if (m) {
            if (table.feed(*m)) {
                dirty = true;
                last_change = now;
                if (watch && m->tag == 99) {
                    print_table(table, true);
                    dirty = false;
                }
            }
        } else if (m.error().code != Errc::timeout) {
            return report(m.error());
        }
        bool quiet = now - last_change >= ctx.quiet;
        if (watch) {
            // A registry round ends with several messages: show it once it is complete.
            if (dirty && quiet) {
                print_table(table, true);
                dirty = false;
            }
            continue;
        }
        if (quiet && (table.all_reported() || now - start >= kReportRound)) break;
    }
    print_table(table, false);
    return 0;
}

}  // namespace ovekctl
