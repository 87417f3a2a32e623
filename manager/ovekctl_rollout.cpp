// ovekctl rollout: a firmware image to many devices, in waves, through the
// rollout engine; the state in a data folder, so that a rollout can be
// followed (--list, --show) and resumed (--resume) after an interruption.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>

#include "manager/firmware.h"
#include "manager/gateway.h"
#include "manager/ovekctl.h"
#include "manager/rollout_engine.h"

namespace ovekctl {

using namespace manager;
using namespace manager::rollout;

namespace {

using Clock = std::chrono::steady_clock;

// Exit status of a rollout that ran (1 stays every other failure).
constexpr int kAllUpgraded = 0, kSomeFailed = 3, kStopped = 4, kAborted = 5;

std::atomic<int> Interrupts{0};
void on_interrupt(int) { Interrupts.fetch_add(1); }

struct Args {
    std::string image;
    std::string state_dir;
    std::vector<std::string> devices;  // --target HOST[:PORT]
    std::string devices_file;
    std::vector<Selector> select;
    std::map<std::string, uint16_t> device_ports;  // ADDRESS -> port; "" for every address
    Policy policy;
    bool dry_run = false, list = false, verbose = false;
    std::optional<int64_t> resume, show;
};

std::string default_state_dir() {
    const char* x = std::getenv("XDG_STATE_HOME");
    if (x && *x) return std::string(x) + "/ovekctl";
    const char* h = std::getenv("HOME");
    return std::string(h && *h ? h : ".") + "/.local/state/ovekctl";
}

bool number(const std::string& text, long min, long max, long& out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < min || v > max) return false;
    out = v;
    return true;
}

std::optional<Args> parse(std::span<char* const> args) {
    Args a;
    a.state_dir = default_state_dir();
    auto bad = [](const std::string& why) {
        report(why + " (see ovekctl help rollout)");
        return std::nullopt;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string w = args[i];
        std::string value;
        bool has_value = false;
        if (w.rfind("--", 0) == 0) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) {
                value = w.substr(eq + 1);
                w.resize(eq);
                has_value = true;
            }
        }
        auto take = [&](std::string& out) {
            if (has_value) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        long n = 0;
        std::string v;
        if (w == "--dry-run") a.dry_run = true;
        else if (w == "--list") a.list = true;
        else if (w == "--verbose") a.verbose = true;
        else if (w == "--state") {
            if (!take(a.state_dir) || a.state_dir.empty()) return bad("--state needs a folder");
        } else if (w == "--target") {
            if (!take(v)) return bad("--target needs HOST[:PORT]");
            a.devices.push_back(v);
        } else if (w == "--devices") {
            if (!take(a.devices_file)) return bad("--devices needs a file");
        } else if (w == "--select") {
            std::string why;
            if (!take(v)) return bad("--select needs KEY=PATTERN");
            std::optional<Selector> s = parse_selector(v, &why);
            if (!s) return bad(why);
            a.select.push_back(*s);
        } else if (w == "--device-port") {
            if (!take(v)) return bad("--device-port needs [ADDRESS=]PORT");
            size_t eq = v.find('=');
            std::string addr = eq == std::string::npos ? "" : v.substr(0, eq);
            if (!number(eq == std::string::npos ? v : v.substr(eq + 1), 1, 65535, n)) return bad("bad --device-port " + v);
            a.device_ports[addr] = static_cast<uint16_t>(n);
        } else if (w == "--canary") {
            if (!take(v) || !number(v, 0, 1000000, n)) return bad("--canary needs a number of devices");
            a.policy.canary = static_cast<unsigned>(n);
        } else if (w == "--wave") {
            std::optional<Amount> am;
            if (!take(v) || !(am = parse_amount(v)) || am->value == 0) return bad("--wave needs N or P% (not 0)");
            a.policy.wave = *am;
        } else if (w == "--success") {
            std::optional<Amount> am;
            if (!take(v) || !(am = parse_amount(v)) || !am->percent) return bad("--success needs P% (0% to 100%)");
            a.policy.success_percent = am->value;
        } else if (w == "--max-fail") {
            std::optional<Amount> am;
            if (!take(v) || !(am = parse_amount(v))) return bad("--max-fail needs N or P%");
            a.policy.max_fail = *am;
        } else if (w == "--parallel") {
            if (!take(v) || !number(v, 1, 1024, n)) return bad("--parallel needs 1 to 1024");
            a.policy.parallel = static_cast<unsigned>(n);
        } else if (w == "--retries") {
            if (!take(v) || !number(v, 0, 100, n)) return bad("--retries needs 0 to 100");
            a.policy.retries = static_cast<unsigned>(n);
        } else if (w == "--resume" || w == "--show") {
            if (!take(v) || !number(v, 1, 0x7fffffff, n)) return bad(w + " needs a rollout number");
            (w == "--resume" ? a.resume : a.show) = n;
        } else if (w.rfind("-", 0) == 0 && w.size() > 1) {
            return bad("rollout: unknown option " + w);
        } else if (a.image.empty()) {
            a.image = w;
        } else {
            return bad("rollout: one image only, not also " + w);
        }
    }
    if (!a.list && !a.show && !a.resume && a.image.empty()) return bad("rollout needs an IMAGE (or --resume ID, --list, --show ID)");
    return a;
}

uint16_t port_for(const Args& a, const std::string& addr, uint16_t fallback) {
    if (auto it = a.device_ports.find(addr); it != a.device_ports.end()) return it->second;
    if (auto it = a.device_ports.find(""); it != a.device_ports.end()) return it->second;
    return fallback;
}

std::optional<DeviceFacts> device_from(const Args& a, const std::string& target, std::string* why) {
    DeviceFacts d;
    size_t colon = target.rfind(':');
    long port = port_for(a, target.substr(0, colon), 7000);
    if (colon != std::string::npos && !number(target.substr(colon + 1), 1, 65535, port)) {
        *why = "bad port in " + target;
        return std::nullopt;
    }
    d.address = target.substr(0, colon);
    if (d.address.empty()) {
        *why = "no address in " + target;
        return std::nullopt;
    }
    d.port = static_cast<uint16_t>(port);
    d.id = d.address + ":" + std::to_string(d.port);
    return d;
}

// One device a line: HOST[:PORT] [site=S] [model=M] [version=V] [hostname=H] [group=G,...]; '#' comments.
Result<std::vector<DeviceFacts>> read_devices_file(const Args& a) {
    std::ifstream in(a.devices_file);
    if (!in) return fail(Errc::io, "cannot read " + a.devices_file + ": " + std::strerror(errno));
    std::vector<DeviceFacts> out;
    int lineno = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineno;
        if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        size_t at = 0;
        while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
            size_t end = line.find_first_of(" \t\r", at);
            words.push_back(line.substr(at, end - at));
            at = end;
        }
        if (words.empty()) continue;
        std::string where = a.devices_file + ":" + std::to_string(lineno) + ": ";
        std::string why;
        std::optional<DeviceFacts> d = device_from(a, words[0], &why);
        if (!d) return fail(Errc::invalid_argument, where + why);
        for (size_t i = 1; i < words.size(); ++i) {
            size_t eq = words[i].find('=');
            std::string key = words[i].substr(0, eq), value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
            if (key == "site") d->site = value;
            else if (key == "model") d->model = value;
            else if (key == "version") d->version = value;
            else if (key == "hostname") d->hostname = value;
            else if (key == "group") {
                for (size_t s = 0, c; s <= value.size(); s = c + 1) {
                    c = value.find(',', s);
                    if (c == std::string::npos) c = value.size();
                    if (c > s) d->groups.push_back(value.substr(s, c - s));
                }
            } else
                return fail(Errc::invalid_argument, where + "unknown column " + words[i] +
                                                        " (site=, model=, version=, hostname=, group=)");
        }
        out.push_back(std::move(*d));
    }
    return out;
}

// The devices a gateway's registry lists, as its local manager sees them.
Result<std::vector<DeviceFacts>> gateway_fleet(const Context& ctx, const Args& a) {
    Options g = ctx.options;
    g.host = ctx.via;
    Result<Session> s = Session::open_local(g, "MNGR");
    if (!s) {
        if (s.error().code == Errc::closed)
            return fail(Errc::closed, s.error().text + "; is another local manager registered at the gateway?");
        return s.error();
    }
    DeviceTable table;
    auto start = Clock::now(), last = start;
    bool any = false;
    // The registry comes at once and group by group: taken once it has been quiet a while.
    for (;;) {
        Result<Message> m = s->receive(Millis(100));
        auto now = Clock::now();
        if (m) {
            if (m->tag == 91 || m->tag == 92) any = true;
            if (table.feed(*m)) last = now;
        } else if (m.error().code != Errc::timeout) {
            return m.error();
        }
        if ((any && now - last >= ctx.quiet) || now - start >= Millis(6000)) break;
    }
    std::vector<DeviceFacts> out;
    for (const DeviceRow& r : table.devices()) {
        DeviceFacts d;
        d.address = r.address;
        d.port = port_for(a, r.address, 7000);
        d.id = d.address + ":" + std::to_string(d.port);
        d.site = ctx.via;
        d.model = r.model;
        d.version = r.version;
        d.hostname = r.hostname;
        d.groups = r.groups;
        out.push_back(std::move(d));
    }
    return out;
}

void print_plan(const Plan& p, const ImageFacts& img) {
    std::printf("image %s: kernel_ver %s, %zu devices in %zu waves, %zu skipped\n", img.path.c_str(),
                img.kernel_ver.c_str(), p.devices.size(), p.waves.size(), p.skipped.size());
    size_t at = 0;
    for (size_t w = 0; w < p.waves.size(); ++w) {
        std::string ids;
        for (size_t i = 0; i < p.waves[w]; ++i) ids += (i ? " " : "") + p.devices[at + i].id;
        at += p.waves[w];
        std::printf("wave %zu (%zu%s): %s\n", w + 1, p.waves[w], w == 0 ? ", canary" : "", ids.c_str());
    }
    for (const auto& [d, why] : p.skipped) std::printf("skipped %s: %s\n", d.id.c_str(), printable(why).c_str());
}

int list_rollouts(Store& store) {
    Result<std::vector<RolloutRecord>> all = store.rollouts();
    if (!all) return report(all.error());
    std::printf("%-4s %-19s %-10s %-9s %s\n", "ID", "UPDATED (UTC)", "STATE", "VERSION", "IMAGE");
    for (const RolloutRecord& r : *all)
        std::printf("%-4lld %-19s %-10s %-9s %s%s\n", static_cast<long long>(r.id), r.updated.c_str(), r.state.c_str(),
                    short_version(r.target_version).c_str(), r.image_path.c_str(),
                    r.reason.empty() ? "" : ("  (" + r.reason + ")").c_str());
    return 0;
}

int show_rollout(Store& store, int64_t id) {
    Result<RolloutRecord> r = store.rollout(id);
    if (!r) return report(r.error());
    Result<std::vector<TargetRecord>> ts = store.targets(id);
    if (!ts) return report(ts.error());
    std::printf("rollout %lld: %s%s\nimage %s (kernel_ver %s), %s, canary %u, wave %s, success %g%%, max-fail %s, "
                "parallel %u, retries %u\n",
                static_cast<long long>(id), r->state.c_str(), r->reason.empty() ? "" : (": " + r->reason).c_str(),
                r->image_path.c_str(), r->target_version.c_str(), r->source.c_str(), r->policy.canary,
                amount_text(r->policy.wave).c_str(), r->policy.success_percent, amount_text(r->policy.max_fail).c_str(),
                r->policy.parallel, r->policy.retries);
    for (const TargetRecord& t : *ts) {
        std::string wave = t.wave == static_cast<size_t>(-1) ? "-" : std::to_string(t.wave + 1);
        std::printf("%-22s wave %-3s %-9s attempts %u  %s -> %s  %s\n", t.facts.id.c_str(), wave.c_str(),
                    state_name(t.state), t.attempts, t.version_before.empty() ? "?" : printable(t.version_before).c_str(),
                    t.version_after.empty() ? "?" : printable(t.version_after).c_str(), printable(t.reason).c_str());
    }
    return 0;
}

std::string counts_text(const Scheduler& s) {
    size_t ok = 0, failed = 0, skipped = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        DeviceState st = s.device(i).state;
        if (st == DeviceState::succeeded || st == DeviceState::current) ++ok;
        else if (st == DeviceState::failed) ++failed;
        else if (st == DeviceState::skipped) ++skipped;
    }
    return std::to_string(ok) + " upgraded, " + std::to_string(failed) + " failed, " + std::to_string(skipped) +
           " skipped of " + std::to_string(s.size());
}

int run(Engine& e, const Context& ctx, const std::string& password, bool verbose) {
    std::printf("rollout %lld: %zu devices in %zu waves to kernel_ver %s (ovekctl rollout --show %lld)\n",
                static_cast<long long>(e.id()), e.scheduler().size(), e.scheduler().waves(),
                e.record().target_version.c_str(), static_cast<long long>(e.id()));
    std::fflush(stdout);
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    e.start(Credentials{ctx.user, password});
    int seen_interrupts = 0;
    auto start = Clock::now();
    while (!e.done()) {
        int now = Interrupts.load();
        if (now != seen_interrupts) {
            seen_interrupts = now;
            if (now == 1) {
                e.abort("interrupted");
                std::printf("interrupted: finishing the %zu devices in flight (again to leave at once; "
                            "ovekctl rollout --resume %lld checks them)\n",
                            e.scheduler().in_flight(), static_cast<long long>(e.id()));
                std::fflush(stdout);
            } else {
                std::printf("left with %zu devices in flight; ovekctl rollout --resume %lld takes it up\n",
                            e.scheduler().in_flight(), static_cast<long long>(e.id()));
                std::fflush(stdout);
                _exit(kAborted);
            }
        }
        for (const Event& ev : e.poll(Millis(200))) {
            switch (ev.kind) {
                case Event::Kind::wave:
                    if (ev.text == "running") {
                        std::printf("wave %zu/%zu started (%zu devices)\n", ev.wave + 1, e.scheduler().waves(),
                                    e.scheduler().wave_count(ev.wave).size);
                    } else if (ev.text != "pending") {
                        Scheduler::WaveCount c = e.scheduler().wave_count(ev.wave);
                        std::printf("wave %zu/%zu %s: %zu upgraded, %zu failed, %zu skipped\n", ev.wave + 1,
                                    e.scheduler().waves(), ev.text.c_str(), c.succeeded, c.failed, c.skipped);
                    }
                    break;
                case Event::Kind::line:
                    if (verbose) std::printf("  %s: %s\n", ev.device.c_str(), printable(ev.text).c_str());
                    break;
                case Event::Kind::device:
                    if (ev.state == DeviceState::active && !verbose) break;
                    if (ev.state == DeviceState::flashing && !verbose) break;
                    if (ev.untouched)
                        std::printf("  %s started again: %s\n", ev.device.c_str(), printable(ev.text).c_str());
                    else if (ev.state == DeviceState::pending)
                        std::printf("  %s failed (attempt %u, tried again): %s\n", ev.device.c_str(), ev.attempt,
                                    printable(ev.text).c_str());
                    else
                        std::printf("  %s %s%s%s\n", ev.device.c_str(), state_name(ev.state), ev.text.empty() ? "" : ": ",
                                    printable(ev.text).c_str());
                    break;
                case Event::Kind::phase: {
                    double s = std::chrono::duration<double>(Clock::now() - start).count();
                    std::printf("rollout %lld %s after %.1f s: %s\n", static_cast<long long>(e.id()), ev.text.c_str(), s,
                                counts_text(e.scheduler()).c_str());
                    break;
                }
            }
        }
        std::fflush(stdout);
    }
    const std::string& st = e.final_state();
    if (st == "aborted") return kAborted;
    if (st == "stopped") return kStopped;
    return e.scheduler().failed() > 0 ? kSomeFailed : kAllUpgraded;
}

}  // namespace

int cmd_rollout(Context& ctx, std::span<char* const> args) {
    std::optional<Args> a = parse(args);
    if (!a) return 1;
    if (a->list || a->show) {
        Result<std::unique_ptr<Store>> store = Store::open(a->state_dir);
        if (!store) return report(store.error());
        return a->list ? list_rollouts(**store) : show_rollout(**store, *a->show);
    }
    if (ctx.user.empty()) return report("no user given: -u USER, OVEK_USER or user in the configuration file");
    EngineOptions eo;
    eo.base = ctx.options;
    eo.lines = a->verbose;
    if (a->resume) {
        Result<std::unique_ptr<Store>> store = Store::open(a->state_dir);
        if (!store) return report(store.error());
        Result<std::unique_ptr<Engine>> e = Engine::resume(**store, *a->resume, a->image, eo);
        if (!e) return report(e.error());
        // The account's password was kept in memory only: asked again.
        Result<std::string> password = login_password(ctx);
        if (!password) return report(password.error());
        return run(**e, ctx, *password, a->verbose);
    }
    int sources = (!ctx.via.empty()) + (!a->devices.empty()) + (!a->devices_file.empty());
    if (sources != 1) return report("rollout takes its devices from one of --via GATEWAY, --target or --devices FILE");
    Result<ImageFacts> img = read_image(a->image);
    if (!img) return report(img.error());
    std::vector<DeviceFacts> fleet;
    std::string source;
    if (!ctx.via.empty()) {
        Result<std::vector<DeviceFacts>> f = gateway_fleet(ctx, *a);
        if (!f) return report(f.error());
        fleet = std::move(*f);
        source = "via " + ctx.via + ":" + std::to_string(ctx.options.port);
    } else if (!a->devices_file.empty()) {
        Result<std::vector<DeviceFacts>> f = read_devices_file(*a);
        if (!f) return report(f.error());
        fleet = std::move(*f);
        source = "list " + a->devices_file;
    } else {
        for (const std::string& target : a->devices) {
            std::string why;
            std::optional<DeviceFacts> d = device_from(*a, target, &why);
            if (!d) return report(why);
            fleet.push_back(*d);
        }
        source = "list";
    }
    Plan plan = make_plan(fleet, a->select, *img, a->policy);
    if (a->dry_run) {
        print_plan(plan, *img);
        return 0;
    }
    if (plan.devices.empty()) {
        print_plan(plan, *img);
        return report("no device to upgrade");
    }
    // Asked once, before anything is recorded or sent; kept in memory only.
    Result<std::string> password = login_password(ctx);
    if (!password) return report(password.error());
    Result<std::unique_ptr<Store>> store = Store::open(a->state_dir);
    if (!store) return report(store.error());
    Result<std::unique_ptr<Engine>> e =
        Engine::create(**store, *img, plan, a->policy, source, selectors_text(a->select), eo);
    if (!e) return report(e.error());
    for (const auto& [d, why] : plan.skipped) std::printf("  %s skipped: %s\n", d.id.c_str(), printable(why).c_str());
    return run(**e, ctx, *password, a->verbose);
}

}  // namespace ovekctl
