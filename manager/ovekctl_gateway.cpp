// ovekctl's gateway commands: the device table of a gateway, seen as its
// local manager. (--via, which runs the other commands on a device through a
// gateway, lives in open_logged_in.)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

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

namespace {

Result<Session> register_at(const Options& gateway) {
    Result<Session> s = Session::open_local(gateway, "MNGR");
    if (!s && s.error().code == Errc::closed)
        return fail(Errc::closed, s.error().text + "; is another local manager registered at the gateway?");
    return s;
}

// One gateway's table, once its registry and one round of reports are in
// (or the round's time has passed).
Result<DeviceTable> read_table(const Options& gateway, Millis quiet) {
    Result<Session> s = register_at(gateway);
    if (!s) return s.error();
    DeviceTable table;
    auto start = Clock::now();
    auto last_change = start;
    for (;;) {
        Result<Message> m = s->receive(Millis(100));
        auto now = Clock::now();
        if (m) {
            if (table.feed(*m)) last_change = now;
        } else if (m.error().code != Errc::timeout) {
            return m.error();
        }
        if (now - last_change >= quiet && (table.all_reported() || now - start >= kReportRound)) return table;
    }
}

// Every site's gateway at once, so that ten sites take one round, not ten.
// A site whose gateway cannot be reached is said on standard error and
// makes the status 1; the others' rows are printed all the same.
int devices_of_sites(const Context& ctx) {
    std::vector<std::optional<Result<DeviceTable>>> tables(ctx.sites.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ctx.sites.size(); ++i)
        threads.emplace_back([&, i] { tables[i].emplace(read_table(ctx.sites[i].options, ctx.quiet)); });
    for (std::thread& t : threads) t.join();
    std::vector<DeviceRow> rows;
    int status = 0;
    for (size_t i = 0; i < ctx.sites.size(); ++i) {
        const Site& site = ctx.sites[i];
        const Result<DeviceTable>& t = *tables[i];
        if (!t) {
            report("site " + site.name + " (" + site.options.host + ":" + std::to_string(site.options.port) +
                   "): gateway unreachable: " + t.error().text);
            status = 1;
            continue;
        }
        for (DeviceRow r : t->devices()) {
            r.site = site.name;
            rows.push_back(std::move(r));
        }
    }
    for (const std::string& line : format_device_table(rows)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return status;
}

}  // namespace

int cmd_devices(Context& ctx, std::span<char* const> args) {
    bool watch = false;
    for (char* a : args) {
        if (std::strcmp(a, "--watch") == 0)
            watch = true;
        else
            return report(std::string("devices: unknown argument ") + a + " (see ovekctl help devices)");
    }
    if (!ctx.sites.empty()) {
        if (watch) return report("devices --watch follows one gateway: give one -H or -d");
        return devices_of_sites(ctx);
    }
    if (!watch) {
        Result<DeviceTable> table = read_table(ctx.options, ctx.quiet);
        if (!table) return report(table.error());
        print_table(*table, false);
        return 0;
    }
    Result<Session> s = register_at(ctx.options);
    if (!s) return report(s.error());
    DeviceTable table;
    auto last_change = Clock::now();
    bool dirty = true;  // --watch shows the table once at the start, empty or not
    for (;;) {
        Result<Message> m = s->receive(Millis(100));
        auto now = Clock::now();
        if (m) {
            if (table.feed(*m)) {
                dirty = true;
                last_change = now;
                if (m->tag == 99) {
                    print_table(table, true);
                    dirty = false;
                }
            }
        } else if (m.error().code != Errc::timeout) {
            return report(m.error());
        }
        // A registry round ends with several messages: show it once it is complete.
        if (dirty && now - last_change >= ctx.quiet) {
            print_table(table, true);
            dirty = false;
        }
    }
}

}  // namespace ovekctl
