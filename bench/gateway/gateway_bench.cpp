// ovek_gateway_bench: one process that plays many devices at a gateway agent
// (each a protected connection from its own 127.1.x.y address that reports a
// device description), the gateway's local manager, and the two ends of a
// relayed application stream; and the same stream through a plain TCP
// forwarder (socat) for comparison. Prints "name value" lines.
//
//   ovek_gateway_bench -H ADDR -p PORT --pid PID [-n DEVICES] [--frames N]
//                      [--report-seconds S] [--forward PORT --sink PORT]
//   ovek_gateway_bench --hold -H ADDR -p PORT [-n DEVICES] [--net B]
//   ovek_gateway_bench --free-port
//
// --hold only plays the devices, for a local manager of someone else's (the
// browser manager): each sends its clock and memory report (tag 98) every 5
// seconds as an agent does, and "report K" on standard input makes device K
// send a marked one at once (see hold_devices). --net B plays them from
// 127.B.x.y instead of 127.1.x.y, so that players at several gateways (one
// per site) play devices of different addresses.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/proc_stats.h"
#include "channel/record.h"
#include "manager/session.h"

namespace {

using namespace manager;
using Clock = std::chrono::steady_clock;
using bench::die;

constexpr size_t kPayload = 1024;  // one application message
constexpr int kWindow = 256;       // messages in flight

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int Net = 1;  // the second byte of every device's address
std::string device_source(int i) {
    return "127." + std::to_string(Net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

int listen_on(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) die(1, "cannot listen");
    return fd;
}

void write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) die(1, "forwarder write failed");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads n bytes; *frames counts the whole frames of frame_size read so far.
void read_exactly(int fd, size_t n, std::atomic<long>* frames, size_t frame_size) {
    static char buf[1 << 16];
    size_t total = 0;
    while (total < n) {
        ssize_t r = read(fd, buf, std::min(n - total, sizeof buf));
        if (r <= 0) die(1, "forwarder read failed");
        total += static_cast<size_t>(r);
        *frames = static_cast<long>(total / frame_size);
    }
}

// The same stream through socat: frames of the size the device sends the
// gateway, at most kWindow in flight, from a client to a sink.
double forwarder_rate(uint16_t forward_port, uint16_t sink_port, int frames, size_t frame_size) {
    int lfd = listen_on(sink_port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(forward_port);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die(1, "cannot reach the forwarder");
    int sink = accept(lfd, nullptr, nullptr);
    if (sink < 0) die(1, "the forwarder did not connect to the sink");
    std::string batch(frame_size * 8, 'x');
    std::atomic<long> got{0};
    auto t0 = Clock::now();
    std::thread reader([&] {
        read_exactly(sink, frame_size * static_cast<size_t>(frames), &got, frame_size);
    });
    for (int sent = 0; sent < frames; sent += 8) {
        while (sent - got >= kWindow) std::this_thread::yield();
        write_all(c, batch.data(), batch.size());
    }
    reader.join();
    double rate = frames / seconds_since(t0);
    close(c);
    close(sink);
    close(lfd);
    return rate;
}

int64_t wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The 98 report as an agent writes it: "TIME" "FREE/TOTAL HOMEFREE/HOMETOTAL
// BUFFERS/SHARED", the time in the agent's short form, sizes in kilobytes.
std::string clock_report(uint32_t free_kib) {
    time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    char text[160];
    std::snprintf(text, sizeof text, "\"%04d %02d %02d %02d :%02d\" \"%u/%u %u/%u %u/%u\"", lt.tm_year + 1900,
                  lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, free_kib, 1048576u, 40960u, 65536u, 2048u, 512u);
    return text;
}

// Marked reports carry free memory (700000 + SEQ) MiB, which no background
// report does (they stay below 1 GiB), so the page's cell shows which one arrived.
constexpr uint32_t kMarkBaseMib = 700000;

// Holds the devices until standard input ends. Each device reports every 5
// seconds at a phase of its own (spread over the period, as agents started
// at different times are), and then reads what the gateway sent it meanwhile
// (the gateway's own 98 reports), so that nothing piles up. "report K" on
// standard input: device K sends a marked report at once and skips its
// background report if one comes due within the next second; the answer line
// is "sent K SEQ FREE_KIB WALL_MS", WALL_MS the CLOCK_REALTIME milliseconds
// just after the report was written to the socket.
int hold_devices(std::vector<std::unique_ptr<Session>>& devs) {
    const size_t n = devs.size();
    const auto period = std::chrono::milliseconds(5000);
    auto start = Clock::now();
    std::vector<Clock::time_point> due(n);
    for (size_t i = 0; i < n; ++i) due[i] = start + period * static_cast<long>(i) / static_cast<long>(n);
    std::vector<Clock::time_point> marked_at(n, start - std::chrono::hours(1));
    size_t next = 0;  // devices come due in index order, round after round
    unsigned seq = 0;
    long background = 0;
    std::string pending;
    std::printf("ready %zu\n", n);
    std::fflush(stdout);
    for (;;) {
        auto now = Clock::now();
        // Rounded up: a device due in less than a millisecond is not waited for by spinning.
        long wait_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(due[next] - now).count());
        int wait_ms = static_cast<int>((wait_us + 999) / 1000);
        pollfd in{0, POLLIN, 0};
        int ready = poll(&in, 1, std::max(0, wait_ms));
        if (ready > 0) {
            char buf[4096];
            ssize_t r = read(0, buf, sizeof buf);
            if (r <= 0) break;
            pending.append(buf, static_cast<size_t>(r));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                unsigned k = 0;
                if (std::sscanf(line.c_str(), "report %u", &k) == 1 && k < n) {
                    ++seq;
                    uint32_t free_kib = (kMarkBaseMib + seq) * 1024u;
                    if (Status st = devs[k]->send(98, clock_report(free_kib)); !st) die(1, st.error().text);
                    int64_t sent = wall_ms();
                    marked_at[k] = Clock::now();
                    std::printf("sent %u %u %u %lld\n", k, seq, free_kib, static_cast<long long>(sent));
                } else if (line == "quit") {
                    return 0;
                } else if (line == "count") {
                    std::printf("background %ld\n", background);
                } else {
                    std::printf("error: %s\n", line.c_str());
                }
                std::fflush(stdout);
            }
        }
        now = Clock::now();
        while (due[next] <= now) {
            Session& s = *devs[next];
            for (;;) {  // what the gateway sent this device since its last report
                Result<Message> m = s.receive(std::chrono::milliseconds(0));
                if (m) continue;
                if (m.error().code == Errc::timeout) break;
                die(1, "device " + device_source(static_cast<int>(next)) + ": " + m.error().text);
            }
            // Not right after a marked report: the next one would replace it,
            // possibly before a page showed it, and the timing would be lost.
            if (now - marked_at[next] > std::chrono::seconds(1)) {
                uint32_t free_kib = 512000u + static_cast<uint32_t>(next % 1000) * 64u;
                if (Status st = s.send(98, clock_report(free_kib)); !st) die(1, st.error().text);
                ++background;
            }
            due[next] += period;
            next = (next + 1) % n;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.10";
    uint16_t port = 0, forward = 0, sink = 0;
    pid_t pid = 0;
    int devices = 1000, frames = 20000, report_seconds = 15;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) die(1, a + " needs a value");
            return argv[++i];
        };
        if (a == "--free-port") {
            int free = bench::free_port();
            if (free < 0) die(1, "no free port");
            std::printf("%d\n", free);
            return 0;
        } else if (a == "--hold") {
            hold = true;
        } else if (a == "-H") {
            host = next();
        } else if (a == "-p") {
            port = static_cast<uint16_t>(std::atoi(next()));
        } else if (a == "--pid") {
            pid = std::atoi(next());
        } else if (a == "--net") {
            Net = std::atoi(next());
            if (Net < 1 || Net > 254) die(1, "--net is 1-254");
        } else if (a == "-n") {
            devices = std::atoi(next());
        } else if (a == "--frames") {
            frames = std::atoi(next());
        } else if (a == "--report-seconds") {
            report_seconds = std::atoi(next());
        } else if (a == "--forward") {
            forward = static_cast<uint16_t>(std::atoi(next()));
        } else if (a == "--sink") {
            sink = static_cast<uint16_t>(std::atoi(next()));
        } else {
            die(1, "unknown argument " + a);
        }
    }
    frames = (frames + kWindow - 1) / kWindow * kWindow;
    if (hold && (!port || devices < 1)) die(1, "usage: --hold -H ADDR -p PORT [-n DEVICES>=1]");
    if (!hold && (!port || !pid || devices < 2)) die(1, "usage: -H ADDR -p PORT --pid PID [-n DEVICES>=2] ...");
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    Options o;
    o.host = host;
    o.port = port;
    long rss0 = hold ? 0 : bench::rss_kib(pid);
    std::vector<std::unique_ptr<Session>> devs;
    auto t0 = Clock::now();
    for (int i = 0; i < devices; ++i) {
        o.source = device_source(i);
        // Device A speaks for its application (below) in every message.
        o.name = i == 0 ? device_source(0) + ":app" : "MNGR";
        Result<Session> s = Session::open(o);
        if (!s) die(1, "device " + o.source + ": " + s.error().text);
        std::string desc = "\"QM-905-ZT\" \"V1.0.0.0\" \"Linux Embedded Edition 2.6\" \"00:90:e8:00:" +
                           std::to_string(i / 256 % 100) + ":" + std::to_string(i % 256 % 100) + "\" \"dev" +
                           std::to_string(i) + "\" \"\"";
        if (Status st = s->send(93, desc); !st) die(1, st.error().text);
        devs.push_back(std::make_unique<Session>(std::move(*s)));
    }
    double connect_s = seconds_since(t0);
    if (hold) {
        std::fprintf(stderr, "ovek_gateway_bench: %d devices connected in %.2f s\n", devices, connect_s);
        return hold_devices(devs);
    }
    // The local manager arrives last and gets the registry once: all devices stored.
    Options lo = o;
    lo.source.clear();
    Result<Session> m = Session::open_local(lo, "MNGR");
    if (!m) die(1, "local manager: " + m.error().text);
    int rows = 0;
    while (rows < devices) {
        Result<Message> msg = m->receive(std::chrono::milliseconds(10000));
        if (!msg) die(1, "registry: " + msg.error().text + " after " + std::to_string(rows) + " rows");
        if (msg->tag == 91) ++rows;
    }
    long rss1 = bench::rss_kib(pid);
    std::printf("devices %d\nconnect_seconds %.2f\n", devices, connect_s);
    std::printf("gateway_rss_kib_before %ld\ngateway_rss_kib_after %ld\n", rss0, rss1);
    std::printf("memory_per_device_kib %.2f\n", static_cast<double>(rss1 - rss0) / devices);

    // The 98 report goes to every device each 5 seconds: the gateway's CPU over whole rounds.
    double c0 = bench::cpu_seconds_fine(pid);
    auto r0 = Clock::now();
    while (seconds_since(r0) < report_seconds) {
        (void)m->receive(std::chrono::milliseconds(200));  // the manager's own traffic (none expected)
    }
    double c1 = bench::cpu_seconds_fine(pid);
    double rounds = report_seconds / 5.0;
    std::printf("report_cpu_ms_per_round %.3f\nreport_cpu_us_per_device %.3f\n", (c1 - c0) * 1000 / rounds,
                (c1 - c0) * 1e6 / rounds / devices);

    // Relay: an application on each of devices A and B registers (205); A's
    // messages for B's (66) are opened, checked and sealed again by the
    // gateway, which takes A's application as their sender.
    Session& a = *devs[0];
    Session& b = *devs[1];
    std::string b_app = device_source(1) + ":app", a_app = device_source(0) + ":app";
    for (auto [dev, app] : {std::pair{&a, a_app}, std::pair{&b, b_app}}) {
        if (Status st = dev->send(205, app + " app"); !st) die(1, st.error().text);
        for (;;) {  // the 206 confirmation: the gateway has the application
            Result<Message> got = dev->receive(std::chrono::milliseconds(5000));
            if (!got) die(1, "no 206 for the application: " + got.error().text);
            if (got->tag == 206) break;
        }
    }
    std::string body = b_app + " 7 " + std::string(kPayload, 'd');
    // Warm-up and check: one message arrives whole.
    if (Status st = a.send_to(a_app, 66, body); !st) die(1, st.error().text);
    for (;;) {
        Result<Message> got = b.receive(std::chrono::milliseconds(5000));
        if (!got) die(1, "relay: " + got.error().text);
        if (got->tag == 66) {
            if (got->payload != body || got->sender != a_app) die(1, "relay: the message changed on its way");
            break;
        }
    }
    // The receiver runs on its own thread, so that the sender keeps up to
    // kWindow messages in flight and neither waits for the other's crypto.
    std::atomic<int> received{0};
    std::atomic<bool> failed{false};
    double g0 = bench::cpu_seconds_fine(pid);
    auto t1 = Clock::now();
    std::thread reader([&] {
        while (received < frames) {
            Result<Message> got = b.receive(std::chrono::milliseconds(5000));
            if (!got) {
                failed = true;
                return;
            }
            if (got->tag == 66) ++received;
        }
    });
    for (int sent = 0; sent < frames && !failed; ++sent) {
        while (sent - received >= kWindow && !failed) std::this_thread::yield();
        // queue() writes the session's own name, A's application: the sender.
        if (Status st = a.queue(66, body); !st) die(1, st.error().text);
        if (sent % 8 == 7 || sent + 1 == frames)
            if (Status st = a.flush(); !st) die(1, st.error().text);
    }
    reader.join();
    if (failed) die(1, "relay: a message did not arrive");
    double relay_s = seconds_since(t1);
    double g1 = bench::cpu_seconds_fine(pid);
    double relay_rate = frames / relay_s;
    // What device A puts on the wire per message: the record around the name layer.
    size_t frame_size = 4 + static_cast<size_t>(channel::record_size(static_cast<int>(4 + 4 + 1 + 4 + body.size())));
    std::printf("relay_payload_bytes %zu\nrelay_wire_bytes_per_frame %zu\n", kPayload, frame_size);
    std::printf("relay_frames_per_s %.0f\nrelay_gateway_cpu_us_per_frame %.2f\n", relay_rate,
                (g1 - g0) * 1e6 / frames);
    if (forward && sink) {
        double fwd = forwarder_rate(forward, sink, frames, frame_size);
        std::printf("socat_frames_per_s %.0f\nratio_gateway_to_socat %.2f\n", fwd, relay_rate / fwd);
    }
    return 0;
}
