// ovek_files_bench: throughput of one direct file transfer with an agent over
// loopback, through the manager library: a fetch (333/336, the agent sends)
// into a sink that drops the data, or an upload (334) of a local file, which
// the agent writes, syncs and renames and which the library then checks with
// a listing. With --pid the agent's CPU time for the transfer and its memory
// (VmHWM, VmRSS from /proc/PID/status) after it are reported as well. With
// --probe a second logged-in manager asks for the clock (430) every few
// milliseconds, first with the agent idle, then during the transfer, and the
// reply times (worst and median) say how well the others are served meanwhile.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/proc_stats.h"
#include "manager/address.h"
#include "manager/session.h"
#include "manager/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager;
using bench::die;
using bench::free_port;
using bench::listening;
using bench::parse_long;

// Status 2 is a bad command line, 1 a failure before the transfer starts, 3 a transfer that
// failed. A script can thus tell a missing agent from a broken transfer.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;
constexpr int EXIT_FAILED = 3;

void usage(FILE* out) {
    std::fputs(
        "usage: ovek_files_bench -p PORT (--fetch REMOTE | --upload LOCAL REMOTE) [options]\n"
        "       ovek_files_bench --free-port\n"
        "       ovek_files_bench -p PORT --wait SECS\n"
        "\n"
        "Logs in (password from OVEK_PASSWORD, default ovek) and runs one direct\n"
        "transfer, timed from the request to the last chunk (fetch) or to the end of\n"
        "the check listing (upload, so the agent's sync of the file is included).\n"
        "\n"
        "  -H HOST          agent address (default 127.0.0.1)\n"
        "  -p PORT          agent port\n"
        "  -u USER          account (default admin)\n"
        "  --fetch REMOTE   fetch the device file REMOTE; the data are dropped\n"
        "  --upload LOCAL REMOTE\n"
        "                   upload the local file LOCAL to the device path REMOTE\n"
        "  --local          as the local manager (tag 201 from 127.0.0.1): no key\n"
        "                   agreement, no records, no login\n"
        "  --pid PID        the agent's process, for its CPU time and memory\n"
        "  --probe MS       a second manager (logged in) asks for the clock (430)\n"
        "                   every MS milliseconds, idle and during the transfer; its\n"
        "                   reply times are reported (worst, median)\n"
        "  --kv             one line of key=value pairs instead of the report\n"
        "  --free-port      print a TCP port free on every address and exit\n"
        "  --wait SECS      wait until something listens on 127.0.0.1:PORT\n",
        out);
}

// A second manager that times the agent's answer to a short request.
class Probe {
public:
    explicit Probe(Session s) : s_(std::move(s)) {}
    // One 430 and its 431, in milliseconds; negative when it failed.
    double once() {
        auto t0 = Clock::now();
        if (!s_.send(430, "")) return -1;
        for (;;) {
            Result<Message> m = s_.receive(Millis(10000));
            if (!m) return -1;
            if (m->tag == 431) break;  // clock reports (98) and notices are skipped
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    // Probes every interval until stopped; the times are in times().
    void run(std::atomic<bool>& stop, long interval_ms) {
        while (!stop.load()) {
            double ms = once();
            if (ms < 0) {
                failed_ = true;
                return;
            }
            times_.push_back(ms);
            std::this_thread::sleep_for(Millis(interval_ms));
        }
    }
    std::vector<double>& times() { return times_; }
    bool failed() const { return failed_; }

private:
    Session s_;
    std::vector<double> times_;
    bool failed_ = false;
};

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

Result<Session> logged_in(const Options& o, const std::string& user) {
    Options p = o;
    Result<std::string> src = default_source(p.host);
    if (!src) return fail(Errc::io, src.error().text);
    p.source = *src;
    Result<Session> s = Session::open(p);
    if (!s) return s;
    const char* pw = std::getenv("OVEK_PASSWORD");
    Result<LoginResult> l = s->login(user, pw ? pw : "ovek");
    if (!l) return fail(Errc::io, "login: " + l.error().text);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    enum { OPT_FETCH = 1000, OPT_UPLOAD, OPT_LOCAL, OPT_PID, OPT_KV, OPT_FREE_PORT, OPT_WAIT, OPT_PROBE, OPT_HELP };
    static const option long_options[] = {{"fetch", required_argument, nullptr, OPT_FETCH},
                                          {"upload", required_argument, nullptr, OPT_UPLOAD},
                                          {"local", no_argument, nullptr, OPT_LOCAL},
                                          {"pid", required_argument, nullptr, OPT_PID},
                                          {"kv", no_argument, nullptr, OPT_KV},
                                          {"free-port", no_argument, nullptr, OPT_FREE_PORT},
                                          {"wait", required_argument, nullptr, OPT_WAIT},
                                          {"probe", required_argument, nullptr, OPT_PROBE},
                                          {"help", no_argument, nullptr, OPT_HELP},
                                          {nullptr, 0, nullptr, 0}};
    Options o;
    o.port = 0;
    std::string user = "admin", fetch_path, upload_local, upload_remote;
    bool local = false, kv = false;
    long pid = 0, wait_secs = -1, v = 0, probe_ms = -1;
    int opt;
    while ((opt = getopt_long(argc, argv, "H:p:u:h", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'H': o.host = optarg; break;
        case 'p':
            if (!parse_long(optarg, 1, 65535, &v)) die(EXIT_USAGE, "bad port");
            o.port = static_cast<uint16_t>(v);
            break;
        case 'u': user = optarg; break;
        case OPT_FETCH: fetch_path = optarg; break;
        case OPT_UPLOAD:
            upload_local = optarg;
            if (optind >= argc) die(EXIT_USAGE, "--upload wants LOCAL and REMOTE");
            upload_remote = argv[optind++];
            break;
        case OPT_LOCAL: local = true; break;
        case OPT_PID:
            if (!parse_long(optarg, 1, 1L << 30, &pid)) die(EXIT_USAGE, "bad --pid");
            break;
        case OPT_KV: kv = true; break;
        case OPT_FREE_PORT: {
            int port = free_port();
            if (port < 0) die(EXIT_SETUP, std::string("no free port: ") + std::strerror(errno));
            std::printf("%d\n", port);
            return 0;
        }
        case OPT_WAIT:
            if (!parse_long(optarg, 0, 3600, &wait_secs)) die(EXIT_USAGE, "--wait wants seconds");
            break;
        case OPT_PROBE:
            if (!parse_long(optarg, 0, 10000, &probe_ms)) die(EXIT_USAGE, "--probe wants milliseconds");
            break;
        case 'h':
        case OPT_HELP: usage(stdout); return 0;
        default: usage(stderr); return EXIT_USAGE;
        }
    }
    if (o.port == 0) die(EXIT_USAGE, "-p PORT is required (see --help)");
    if (wait_secs >= 0) {
        for (auto end = Clock::now() + std::chrono::seconds(wait_secs); Clock::now() < end; usleep(20000))
            if (listening(o.port)) return 0;
        return 1;
    }
    if (fetch_path.empty() == upload_local.empty()) die(EXIT_USAGE, "give one of --fetch and --upload");

    o.reply_timeout = Millis(10000);
    Result<Session> s = fail(Errc::io, "");
    if (local)
        s = Session::open_local(o, "MNGR");
    else
        s = logged_in(o, user);
    if (!s) die(EXIT_SETUP, s.error().text);

    // The probe's idle figures first, then its thread runs beside the transfer.
    std::unique_ptr<Probe> probe;
    std::vector<double> idle;
    std::atomic<bool> stop{false};
    std::thread probe_thread;
    if (probe_ms >= 0) {
        Result<Session> ps = logged_in(o, user);
        if (!ps) die(EXIT_SETUP, "probe: " + ps.error().text);
        probe = std::make_unique<Probe>(std::move(*ps));
        for (int i = 0; i < 50; ++i) {
            double ms = probe->once();
            if (ms < 0) die(EXIT_FAILED, "probe: no answer to 430 on an idle agent");
            idle.push_back(ms);
            std::this_thread::sleep_for(Millis(probe_ms));
        }
        probe_thread = std::thread([&] { probe->run(stop, probe_ms); });
    }

    TransferOptions t;
    t.inactivity = Millis(60000);
    double cpu0 = pid ? bench::cpu_seconds(static_cast<pid_t>(pid)) : 0;
    long hwm0 = pid ? bench::status_kib(static_cast<pid_t>(pid), "VmHWM:") : 0;
    Result<TransferStats> r = fetch_path.empty()
                                  ? upload_file(*s, upload_local, upload_remote, t)
                                  : fetch(*s, fetch_path, [](std::string_view) -> Status { return Ok{}; }, t);
    if (probe) {
        stop = true;
        probe_thread.join();
    }
    if (!r) die(EXIT_FAILED, r.error().text);
    if (probe && (probe->failed() || probe->times().empty())) die(EXIT_FAILED, "probe: no answer during the transfer");
    double cpu1 = pid ? bench::cpu_seconds(static_cast<pid_t>(pid)) : 0;
    double mbps = r->seconds > 0 ? static_cast<double>(r->bytes) / r->seconds / 1e6 : 0;
    double agent_cpu = cpu1 - cpu0;
    long hwm = pid ? bench::status_kib(static_cast<pid_t>(pid), "VmHWM:") : 0, rss = pid ? bench::rss_kib(static_cast<pid_t>(pid)) : 0;
    if (kv) {
        std::printf("bytes=%llu seconds=%.3f mbps=%.1f agent_cpu=%.2f agent_hwm_before_kb=%ld agent_hwm_kb=%ld "
                    "agent_rss_kb=%ld",
                    static_cast<unsigned long long>(r->bytes), r->seconds, mbps, agent_cpu, hwm0, hwm, rss);
        if (probe)
            std::printf(" probe_idle_median_ms=%.3f probe_idle_max_ms=%.3f probe_n=%zu probe_median_ms=%.3f "
                        "probe_max_ms=%.3f",
                        median_of(idle), max_of(idle), probe->times().size(), median_of(probe->times()),
                        max_of(probe->times()));
        std::printf("\n");
    } else {
        std::printf("%s %llu bytes in %.3f s: %.1f MB/s\n", fetch_path.empty() ? "upload" : "fetch",
                    static_cast<unsigned long long>(r->bytes), r->seconds, mbps);
        if (pid)
            std::printf("agent: %.2f s CPU (%.0f%% of the time), VmHWM %ld kB (before %ld kB), VmRSS %ld kB\n",
                        agent_cpu, r->seconds > 0 ? agent_cpu / r->seconds * 100 : 0, hwm, hwm0, rss);
        if (probe)
            std::printf("430 from a second manager every %ld ms: idle median %.3f ms (worst %.3f); during the "
                        "transfer %zu replies, median %.3f ms, worst %.3f ms\n",
                        probe_ms, median_of(idle), max_of(idle), probe->times().size(), median_of(probe->times()),
                        max_of(probe->times()));
    }
    return 0;
}
