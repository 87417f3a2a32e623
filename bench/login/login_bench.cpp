// ovek_login_bench: how many complete manager sessions per second an agent
// serves over loopback. A session is what a manager does to get in: TCP
// connect, the key agreement as the responder, the login (tag 25 up to the
// menu and the clock report), and close.
//
// Each client runs its sessions one after another; with -c several clients
// run side by side, one thread each. The agent registers a remote peer under
// its address and keeps one connection per address, so every session comes
// from the next source address of the client's own share of the range: an
// address comes round again only after the others, when the agent has long
// reaped the connection that used it last.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_util.h"
#include "bench/proc_stats.h"
#include "manager/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using manager::Millis;
using bench::die;
using bench::free_port;
using bench::listening;
using bench::parse_long;

// Scripts tell outcomes apart by these: 2 for a bad command line, 3 when the agent failed at least
// one session, 1 when no free port was found. A --wait that runs out of time also exits with 1.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;
constexpr int EXIT_FAILED = 3;

void usage(FILE* out) {
    std::fputs(
        "usage: ovek_login_bench -p PORT [options]\n"
        "       ovek_login_bench --free-port\n"
        "       ovek_login_bench -p PORT --wait SECS\n"
        "\n"
        "Runs complete manager sessions against an agent (connect, key agreement,\n"
        "login up to the menu and the clock report, close) and prints sessions per\n"
        "second. The password comes from OVEK_PASSWORD (default: ovek, the simulated\n"
        "device's initial password).\n"
        "\n"
        "  -H HOST        agent address (default 127.0.0.1)\n"
        "  -p PORT        agent port\n"
        "  -u USER        account (default admin)\n"
        "  -n SESSIONS    sessions per client (default 500)\n"
        "  -d SECS        run for SECS seconds instead of a number of sessions\n"
        "  -c CLIENTS     clients side by side, one thread each (default 1)\n"
        "  -s FIRST-LAST  source addresses, shared out among the clients\n"
        "                 (default 127.0.0.2-127.0.0.250)\n"
        "  -w SESSIONS    warm-up sessions before counting (default 20)\n"
        "  --pid PID      the agent's process: its CPU time per session is reported\n"
        "  --kv           one line of key=value pairs instead of the report\n"
        "  --free-port    print a TCP port free on every address and exit\n"
        "  --wait SECS    wait until something listens on 127.0.0.1:PORT; exit 0, or 1\n"
        "                 after SECS seconds\n",
        out);
}

std::optional<uint32_t> parse_addr(const std::string& s) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::string addr_text(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// User plus system time of the whole process. RUSAGE_SELF covers every thread, also those already
// joined, so main can take the difference after the client threads have ended.
double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// Filled by parse and only read afterwards, which is why the client threads can share one instance
// without a lock. When duration is above 0, sessions is ignored. A pid of 0 means that no agent
// CPU time is measured.
struct Config {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string user = "admin";
    std::string password = "ovek";
    long sessions = 500;
    double duration = 0;  // seconds; 0: count sessions instead
    long clients = 1;
    long warmup = 20;
    uint32_t first = 0x7f000002, last = 0x7f0000fa;  // 127.0.0.2 .. 127.0.0.250
    pid_t pid = 0;
    bool kv = false;
};

// Times of one session, in microseconds.
struct Sample {
    double open_us;   // TCP connect and key agreement
    double login_us;  // tag 25 up to the clock report
    double total_us;  // both, and the close
};

// Each client writes to its own instance, and main merges them once the threads are joined. Only
// successful sessions leave a sample; a failed one only raises the count.
struct ClientResult {
    std::vector<Sample> samples;
    long failures = 0;
    std::string first_failure;
};

// One simulated manager that walks round its own list of source addresses. It keeps a reference to
// the Config, which must outlive it, and has no locking, so only one thread may use it at a time.
// The list must not be empty, since session indexes it and takes a remainder by its size.
class Client {
public:
    Client(const Config& cfg, std::vector<uint32_t> sources) : cfg_(cfg), sources_(std::move(sources)) {}

    // One session; false with the reason in result on failure.
    bool session(ClientResult& result, bool keep) {
        manager::Options o;
        o.host = cfg_.host;
        o.port = cfg_.port;
        o.source = addr_text(sources_[next_]);
        // The index moves on before the connection is tried, so a failed session also uses up its
        // address and the next attempt comes from another one. With three addresses the order is
        // 0, 1, 2, 0.
        next_ = (next_ + 1) % sources_.size();
        auto t0 = Clock::now();
        manager::Result<manager::Session> s = manager::Session::open(o);
        if (!s) return failed(result, o.source, s.error());
        auto t1 = Clock::now();
        manager::Result<manager::LoginResult> in = s->login(cfg_.user, cfg_.password);
        if (!in) return failed(result, o.source, in.error());
        auto t2 = Clock::now();
        // A login that succeeds but lacks the menu or the clock report counts as a failure,
        // because its shorter time would otherwise enter the figures as a complete session.
        if (in->menu.empty() || !in->clock_report) {
            return failed(result, o.source,
                          manager::fail(manager::Errc::protocol, in->menu.empty() ? "the login brought no menu"
                                                                                  : "the login brought no clock report"));
        }
        s->close();
        auto t3 = Clock::now();
        // The total runs from t0 to t3 and so includes the close, which neither of the other two
        // times covers. Warm-up calls pass keep as false and leave no sample.
        if (keep) result.samples.push_back({us(t1 - t0), us(t2 - t1), us(t3 - t0)});
        return true;
    }

private:
    static double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
    // Counts every failure but keeps the text of the first only. It returns false so that session
    // can report and leave in one statement.
    static bool failed(ClientResult& result, const std::string& source, const manager::Failure& f) {
        if (result.failures++ == 0) result.first_failure = "from " + source + ": " + f.text;
        return false;
    }

    const Config& cfg_;
    std::vector<uint32_t> sources_;
    size_t next_ = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

Config parse(int argc, char** argv) {
    Config cfg;
    // Long options without a short form start at 256, above any character code, so they cannot
    // collide with the letters in the switch.
    enum { OPT_PID = 256, OPT_KV, OPT_FREE_PORT, OPT_WAIT, OPT_HELP };
    static const option longs[] = {{"pid", required_argument, nullptr, OPT_PID},
                                   {"kv", no_argument, nullptr, OPT_KV},
                                   {"free-port", no_argument, nullptr, OPT_FREE_PORT},
                                   {"wait", required_argument, nullptr, OPT_WAIT},
                                   {"help", no_argument, nullptr, OPT_HELP},
                                   {nullptr, 0, nullptr, 0}};
    // Negative means that --wait was not given; 0 is a valid request for a single check.
    long wait_secs = -1;
    long v = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "H:p:u:n:d:c:s:w:h", longs, nullptr)) != -1) {
        switch (opt) {
        case 'H': cfg.host = optarg; break;
        case 'p':
            if (!parse_long(optarg, 1, 65535, &v)) die(EXIT_USAGE, "-p wants a port number");
            cfg.port = static_cast<uint16_t>(v);
            break;
        case 'u': cfg.user = optarg; break;
        case 'n':
            if (!parse_long(optarg, 1, 100000000, &v)) die(EXIT_USAGE, "-n wants a positive number");
            cfg.sessions = v;
            break;
        case 'd': {
            char* end = nullptr;
            cfg.duration = std::strtod(optarg, &end);
            // The comparison is written as a negation so that NaN, which strtod accepts, is turned
            // down as well.
            if (end == optarg || *end || !(cfg.duration > 0)) die(EXIT_USAGE, "-d wants a positive number of seconds");
            break;
        }
        case 'c':
            if (!parse_long(optarg, 1, 1000, &v)) die(EXIT_USAGE, "-c wants 1 to 1000 clients");
            cfg.clients = v;
            break;
        case 's': {
            std::string range = optarg;
            size_t dash = range.find('-');
            std::optional<uint32_t> a = parse_addr(range.substr(0, dash));
            // Without a dash, substr(0, npos) above has taken the whole text, and the one address
            // serves as both ends of the range.
            std::optional<uint32_t> b = dash == std::string::npos ? a : parse_addr(range.substr(dash + 1));
            if (!a || !b || *b < *a) die(EXIT_USAGE, "-s wants FIRST-LAST, two IPv4 addresses in order");
            cfg.first = *a;
            cfg.last = *b;
            break;
        }
        case 'w':
            if (!parse_long(optarg, 0, 100000, &v)) die(EXIT_USAGE, "-w wants a number of sessions");
            cfg.warmup = v;
            break;
        case OPT_PID:
            if (!parse_long(optarg, 1, 0x7fffffff, &v)) die(EXIT_USAGE, "--pid wants a process id");
            cfg.pid = static_cast<pid_t>(v);
            break;
        case OPT_KV: cfg.kv = true; break;
        // Acts as soon as it is met, so it needs no -p, and options after it are not looked at.
        case OPT_FREE_PORT: {
            int port = free_port();
            if (port < 0) die(EXIT_SETUP, std::string("no free port: ") + std::strerror(errno));
            std::printf("%d\n", port);
            std::exit(0);
        }
        case OPT_WAIT:
            if (!parse_long(optarg, 0, 3600, &wait_secs)) die(EXIT_USAGE, "--wait wants seconds");
            break;
        case OPT_HELP:
        case 'h': usage(stdout); std::exit(0);
        default: usage(stderr); std::exit(EXIT_USAGE);
        }
    }
    if (optind != argc) die(EXIT_USAGE, std::string("unexpected argument ") + argv[optind]);
    if (cfg.port == 0) die(EXIT_USAGE, "-p PORT is required (see --help)");
    // Handled after the loop because the port may follow --wait on the command line. The port is
    // checked before the deadline, so --wait 0 still looks once. The poll with no descriptors is
    // just a 20 ms sleep between checks.
    if (wait_secs >= 0) {
        auto until = Clock::now() + std::chrono::seconds(wait_secs);
        while (!listening(cfg.port)) {
            if (Clock::now() >= until) std::exit(1);
            poll(nullptr, 0, 20);
        }
        std::exit(0);
    }
    if (const char* pw = std::getenv("OVEK_PASSWORD")) cfg.password = pw;
    // Widened to 64 bits before the subtraction, since the full IPv4 range holds 2^32 addresses
    // and would wrap to 0 in 32 bits. The default range gives 249, enough for 124 clients.
    uint64_t count = static_cast<uint64_t>(cfg.last) - cfg.first + 1;
    // Two addresses per client at the least, so that no client comes back to
    // the address of the session it has just closed.
    if (count < 2 * static_cast<uint64_t>(cfg.clients))
        die(EXIT_USAGE, std::to_string(cfg.clients) + " clients need at least " + std::to_string(2 * cfg.clients) +
                            " source addresses; -s gives " + std::to_string(count));
    return cfg;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg = parse(argc, argv);

    std::vector<std::vector<uint32_t>> shares(static_cast<size_t>(cfg.clients));
    for (uint32_t a = cfg.first;; ++a) {
        shares[(a - cfg.first) % shares.size()].push_back(a);
        if (a == cfg.last) break;
    }
    std::vector<Client> clients;
    for (auto& share : shares) clients.emplace_back(cfg, share);
    // Sized before any thread starts, so the elements stay in place while each thread writes to
    // its own.
    std::vector<ClientResult> results(clients.size());

    // Warm-up from the first client only: caches, the agent's first account
    // file reads, libcrypto's lazy set-up.
    {
        ClientResult warm;
        for (long i = 0; i < cfg.warmup; ++i) clients[0].session(warm, false);
        // One failed warm-up session is enough to end the program before anything is measured. The
        // first client then goes on from the address the warm-up reached.
        if (warm.failures) die(EXIT_FAILED, "warm-up session failed " + warm.first_failure);
    }

    std::atomic<bool> stop{false};
    auto run = [&](size_t k) {
        for (long i = 0; cfg.duration > 0 || i < cfg.sessions; ++i) {
            // Looked at between sessions only, so a session under way is always completed. Relaxed
            // order suffices because the flag carries no data with it; the results are handed over
            // by the joins.
            if (stop.load(std::memory_order_relaxed)) break;
            clients[k].session(results[k], true);
            // A failing agent ends the run rather than filling it with failures.
            if (results[k].failures > 10) {
                // Set at a client's eleventh failure; the flag is shared, so the other clients
                // stop after their current session too.
                stop = true;
                break;
            }
        }
    };

    // Both CPU readings are taken after the warm-up, which keeps its cost out of the per-session
    // figures.
    double server0 = cfg.pid ? bench::cpu_seconds(cfg.pid, true) : 0;
    double self0 = self_cpu_seconds();
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < clients.size(); ++k) threads.emplace_back(run, k);
    if (cfg.duration > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(cfg.duration));
        stop = true;
    }
    for (auto& t : threads) t.join();
    // Measured after the joins, so with -d it also includes the sessions that were still running
    // when the time was up.
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double self_cpu = self_cpu_seconds() - self0;
    double server_cpu = cfg.pid ? bench::cpu_seconds(cfg.pid, true) - server0 : -1;

    std::vector<double> total, open, login;
    long failures = 0;
    std::string first_failure;
    for (auto& r : results) {
        for (const Sample& s : r.samples) {
            total.push_back(s.total_us);
            open.push_back(s.open_us);
            login.push_back(s.login_us);
        }
        // This is the first failure of the lowest-numbered client that had one, not necessarily
        // the earliest in time.
        if (r.failures && first_failure.empty()) first_failure = r.first_failure;
        failures += r.failures;
    }
    double n = static_cast<double>(total.size());
    double rate = wall > 0 ? n / wall : 0;
    // Seconds of CPU spread over the successful sessions: 2.5 s over 1000 sessions is 2.5 ms each.
    // A value of -1 stands for not measured, and --kv prints it as such so that its keys are
    // always the same.
    double server_ms = cfg.pid && n > 0 ? server_cpu * 1e3 / n : -1;
    double client_ms = n > 0 ? self_cpu * 1e3 / n : -1;

    if (cfg.kv) {
        std::printf(
            "sessions=%.0f clients=%ld seconds=%.3f rate=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f "
            "open_ms=%.3f login_ms=%.3f server_cpu_ms=%.3f server_cpu=%.3f client_cpu_ms=%.3f failures=%ld\n",
            n, cfg.clients, wall, rate, percentile(total, 0.5) / 1e3, percentile(total, 0.9) / 1e3,
            percentile(total, 0.99) / 1e3, percentile(total, 1.0) / 1e3, percentile(open, 0.5) / 1e3,
            percentile(login, 0.5) / 1e3, server_ms, cfg.pid && wall > 0 ? server_cpu / wall : -1, client_ms,
            failures);
    } else {
        std::printf("%.0f sessions from %ld client(s) in %.3f s: %.1f sessions/s\n", n, cfg.clients, wall, rate);
        std::printf("session time ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", percentile(total, 0.5) / 1e3,
                    percentile(total, 0.9) / 1e3, percentile(total, 0.99) / 1e3, percentile(total, 1.0) / 1e3);
        std::printf("median ms: connect + key agreement %.3f, login to clock report %.3f\n",
                    percentile(open, 0.5) / 1e3, percentile(login, 0.5) / 1e3);
        if (cfg.pid)
            std::printf("agent CPU: %.3f ms per session (%.0f%% of one CPU)\n", server_ms,
                        wall > 0 ? 100 * server_cpu / wall : 0);
        std::printf("client CPU: %.3f ms per session\n", client_ms);
        if (failures) std::printf("failures: %ld\n", failures);
    }
    // The figures are printed even when sessions failed. The message goes to stderr, which leaves
    // the --kv line alone on stdout, and the exit code tells a script that the run was not clean.
    if (failures) {
        std::fprintf(stderr, "ovek_login_bench: %ld session(s) failed; the first %s\n", failures,
                     first_failure.c_str());
        return EXIT_FAILED;
    }
    return 0;
}
