// ovek_soak: holds many connections to one agent for a long time and watches
// the agent. The held connections are of three kinds: idle ones that never
// log in, ones that trickle a frame that never completes one byte a second,
// and ones that send garbage every two seconds. Whichever the agent closes
// (its login timeout, a bad frame) is opened again, so the count stays up.
// Beside them, worker threads log in and upload and fetch back a file over
// and over, and a probe logs a new manager in every PROBE ms and times it.
// Every 5 s the agent's resident memory and open descriptors are read from
// /proc; at the end every connection is closed and, once the agent has
// settled, both are read again and compared with the figures from before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/proc_stats.h"
#include "manager/session.h"
#include "manager/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::die;

// Zero in port and pid means "not given": parse accepts values from 1 up for both and exits with
// the usage text when either is still 0. The other fields hold the defaults that the usage text
// quotes, so change both together.
struct Config {
    uint16_t port = 0;
    int conns = 10000;
    int seconds = 600;
    int workers = 4;
    int probe_ms = 1000;
    int file_kib = 256;
    int reopen_rate = 0;  // connects a second at most; 0: as fast as the agent takes them
    pid_t pid = 0;
    std::string user = "admin";
    std::string password = "ovek";
};

// Goes to stdout with exit status 0 when help is asked for, and to stderr with status 2 for a bad
// or missing option.
void usage(FILE* out) {
    std::fputs(
        "usage: ovek_soak -p PORT --pid PID [options]\n"
        "\n"
        "  -p PORT       the agent's port on 127.0.0.1\n"
        "  --pid PID     the agent's process (memory and descriptors from /proc)\n"
        "  -c CONNS      held connections (default 10000): 40% idle, 40% trickling, 20% garbage\n"
        "  -d SECS       how long (default 600)\n"
        "  -w WORKERS    threads that log in and transfer files (default 4)\n"
        "  -f KIB        size of their file (default 256)\n"
        "  --probe MS    a new manager logs in every MS milliseconds (default 1000)\n"
        "  --rate N      open at most N held connections a second (default: no limit; the\n"
        "                ones the login timeout closes together then come back together)\n"
        "  -u USER       account (default admin); password from OVEK_PASSWORD (default ovek)\n"
        "Exit status 0 when the agent answered every probe within 100 ms, every\n"
        "transfer came back whole, descriptors went back to where they were and\n"
        "memory to where it was after a warm-up with the same load (a tenth of the\n"
        "duration, 5 to 60 s); 3 otherwise; 1 for a setup failure, 2 for a usage error.\n",
        out);
}

// Parses a numeric option and checks it against lo and hi. Anything else ends the program with
// status 2, the one for a usage error, so the casts in parse to narrower types cannot lose bits.
long number(const char* s, long lo, long hi, const char* what) {
    long v = 0;
    if (!bench::parse_long(s, lo, hi, &v)) die(2, std::string("bad ") + what + ": " + s);
    return v;
}

// ---------------------------------------------------------- held connections
enum Kind { IDLE, TRICKLE, GARBAGE, KINDS };
const char* const KindName[] = {"idle", "trickle", "garbage"};

// One slot of the Holder. The constructor fixes kind and source for good; fd, connecting and sent
// belong to the current connection and start over with each reconnect. fd is -1 while the slot is
// free.
struct Held {
    int fd = -1;
    Kind kind = IDLE;
    bool connecting = false;
    uint32_t source = 0;
    size_t sent = 0;  // trickle: bytes of the current frame sent
};

// Keeps a fixed set of slots filled from a single epoll loop. open_some starts connects for free
// slots, event finishes them and notices closes, tick_send writes the slow and the garbage
// traffic, and drop frees a slot so that open_some finds it again on a later pass.
class Holder {
public:
    Holder(const Config& cfg) : cfg_(cfg), held_(static_cast<size_t>(cfg.conns)) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) die(1, "epoll_create1");
        for (size_t i = 0; i < held_.size(); ++i) {
            // The last digit of the index picks the kind: 0-3 idle, 4-7 trickle, 8-9 garbage,
            // which gives the 40/40/20 split. tick_send steps through the slots by the same digit,
            // so one tick meets slots of one kind.
            size_t r = i % 10;
            held_[i].kind = r < 4 ? IDLE : r < 8 ? TRICKLE : GARBAGE;
            // Half come from 127.0.0.1 (local parties), half each from a loopback
            // address of its own (the agent starts its key agreement with those,
            // and keeps one connection per remote address).
            held_[i].source = (i % 2) ? 0x7f000001 : 0x7f010001 + static_cast<uint32_t>(i / 2);
        }
    }

    // Runs on its own thread until stop is set, then closes what is still held before it returns.
    // Joining that thread therefore means the held connections are closed on this side.
    void run(const std::atomic<bool>& stop) {
        auto next_tick = Clock::now();
        unsigned tick = 0;
        std::vector<epoll_event> ev(1024);
        while (!stop) {
            open_some();
            // The 20 ms timeout bounds the wait when no socket has news, so that stop, the send
            // tick and a refilled connect budget are still looked at in time.
            int n = epoll_wait(ep_, ev.data(), static_cast<int>(ev.size()), 20);
            for (int k = 0; k < n; ++k) event(ev[static_cast<size_t>(k)]);
            if (Clock::now() >= next_tick) {
                // Advances from the planned time and not from now, so a slow pass is made up by
                // the following ones, one tick per pass, and the average stays at ten ticks a
                // second.
                next_tick += 100ms;
                tick_send(tick++);
            }
        }
        for (Held& h : held_) drop(h);
    }

    int open_count() const { return open_; }
    long reopened(Kind k) const { return closed_[k]; }
    long connect_failures() const { return connect_failures_; }

private:
    static constexpr int IN_FLIGHT = 128;

    // Walks the slots round-robin from next_ and connects the free ones. It stops at 128 connects
    // in flight, at 512 slots looked at, or when no slot is free, so a pass stays short and events
    // get their turn.
    void open_some() {
        if (cfg_.reopen_rate > 0) {
            auto now = Clock::now();
            // A token bucket capped at one second's worth. With --rate 200 and 20 ms since the
            // last pass it gains 200 * 0.02 = 4 connects; after a long pause it holds 200 at most.
            budget_ = std::min<double>(cfg_.reopen_rate,
                                       budget_ + cfg_.reopen_rate * std::chrono::duration<double>(now - refilled_).count());
            refilled_ = now;
        }
        // A few hundred connects at a time; the agent's backlog is finite.
        for (int tries = 0; in_flight_ < IN_FLIGHT && tries < 512 && pending_ < held_.size(); ++tries) {
            if (cfg_.reopen_rate > 0) {
                if (budget_ < 1) break;
            }
            Held& h = held_[next_];
            // With -c 0 the loop condition is 0 < 0 and this modulo by zero is not reached.
            next_ = (next_ + 1) % held_.size();
            if (h.fd >= 0) continue;
            connect_one(h);
            // A failed attempt costs budget too, so the rate limits attempts and not successes.
            // Without --rate the value just runs below zero and is not consulted.
            budget_ -= 1;
        }
    }

    // Starts a non-blocking connect for a free slot. On an early failure the slot keeps fd -1 and
    // is tried again when next_ comes round; the slot fields and counters change once the connect
    // is under way.
    void connect_one(Held& h) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++connect_failures_;
            return;
        }
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(h.source);
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0) {
            close(fd);
            ++connect_failures_;
            return;
        }
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(cfg_.port);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        // EINPROGRESS is the usual answer of a non-blocking connect. One that succeeds at once
        // takes the same path, since EPOLLOUT then reports it on the next wait.
        if (rc < 0 && errno != EINPROGRESS) {
            close(fd);
            ++connect_failures_;
            return;
        }
        h.fd = fd;
        h.connecting = true;
        h.sent = 0;
        ++in_flight_;
        ++pending_;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        // The pointer goes straight into held_, so that vector must keep its size and place while
        // descriptors are registered.
        e.data.ptr = &h;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    }

    // Handles one readiness report: first the outcome of a pending connect, then incoming data or
    // a close. Both can arrive in the same report, so the second part also runs right after a
    // successful connect.
    void event(const epoll_event& e) {
        Held& h = *static_cast<Held*>(e.data.ptr);
        if (h.fd < 0) return;
        if (h.connecting && (e.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writability alone does not say whether the connect worked; SO_ERROR is 0 when it did
            // and holds the errno value otherwise.
            getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            h.connecting = false;
            --in_flight_;
            if (err) {
                ++connect_failures_;
                drop(h);
                return;
            }
            ++open_;
            epoll_event m{};
            // EPOLLOUT has to go once connected: the set is level-triggered and an established
            // socket is nearly always writable, so epoll_wait would return at once on every pass.
            m.events = EPOLLIN | EPOLLRDHUP;
            m.data.ptr = &h;
            epoll_ctl(ep_, EPOLL_CTL_MOD, h.fd, &m);
        }
        if (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            char buf[4096];
            for (;;) {
                // What the agent sends is read and thrown away until the socket is empty, so its
                // data does not pile up here. A result of 0 or an error other than EAGAIN and
                // EINTR falls through to the close below.
                ssize_t n = read(h.fd, buf, sizeof buf);
                if (n > 0) continue;
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                // The agent closed it: open it again.
                ++closed_[h.kind];
                drop(h);
                return;
            }
        }
    }

    // Does nothing for a free slot, which lets run call it on the whole vector at the end. Closing
    // the descriptor also takes it out of the epoll set, as no duplicate of it is made here.
    void drop(Held& h) {
        if (h.fd < 0) return;
        if (h.connecting) --in_flight_;
        else --open_;
        h.connecting = false;
        close(h.fd);
        h.fd = -1;
        --pending_;
    }

    // Every 100 ms a tenth of the connections: a byte a second for each
    // trickling one, 64 random bytes every other second for each garbage one.
    void tick_send(unsigned tick) {
        // Slot i is visited on ticks whose last digit equals that of i, that is once in ten ticks
        // or once a second. Slot 14 is served on ticks 4, 14, 24 and so on.
        for (size_t i = tick % 10; i < held_.size(); i += 10) {
            Held& h = held_[i];
            if (h.fd < 0 || h.connecting) continue;
            if (h.kind == TRICKLE) {
                // A frame of 2000 bytes (tag 21) that takes half an hour to arrive.
                static const unsigned char header[4] = {0xd0, 0x07, 21, 0};
                // The first four bytes are the frame header, little-endian length and then tag;
                // the rest is filler. With the header the frame has 2004 bytes, about 33 minutes
                // at one a second.
                unsigned char b = h.sent < 4 ? header[h.sent] : 'a';
                // sent moves on only when the byte was taken, so a full socket buffer repeats the
                // same byte a second later and the header stays intact.
                if (write(h.fd, &b, 1) == 1) ++h.sent;
            } else if (h.kind == GARBAGE && (tick / 10) % 2 == 0) {
                unsigned char junk[64];
                for (auto& c : junk) c = static_cast<unsigned char>(rng_());
                ssize_t n = write(h.fd, junk, sizeof junk);
                (void)n;
            }
        }
    }

    const Config& cfg_;
    std::vector<Held> held_;
    int ep_ = -1;
    size_t next_ = 0;
    // Counts connecting and established slots alike. When it equals held_.size() there is nothing
    // to open and open_some skips its scan.
    size_t pending_ = 0;  // slots with a descriptor
    int in_flight_ = 0;
    int open_ = 0;
    long closed_[KINDS] = {};
    long connect_failures_ = 0;
    // The fixed seed gives each Holder the same sequence of random bytes.
    std::mt19937 rng_{12345};
    double budget_ = 0;
    Clock::time_point refilled_ = Clock::now();
};

// ------------------------------------------------------------- managers
std::string addr_text(uint32_t a) {
    in_addr in{htonl(a)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, buf, sizeof buf);
    return buf;
}

manager::Options options(const Config& cfg, uint32_t source) {
    manager::Options o;
    o.port = cfg.port;
    o.source = addr_text(source);
    return o;
}

// Results of one phase, shared by the workers, the probe and the reporting loop. Take m while
// those threads run; after they are joined main reads the fields without it. Of the failures only
// the first text is kept, the rest are just counted.
struct Stats {
    std::mutex m;
    std::vector<double> probe_ms;
    long probe_failures = 0;
    std::string first_probe_failure;
    long transfers = 0;
    long transfer_failures = 0;
    std::string first_transfer_failure;
};

// One manager after another logs in, uploads a file, fetches it back and
// compares it. Each worker has its own source addresses (the agent keeps one
// connection per remote address).
void worker(const Config& cfg, int index, Stats& st, const std::atomic<bool>& stop) {
    // Seeded by index, so each worker has its own content and the warm-up and the soak upload the
    // same bytes. A mix-up between two workers' files would show in the comparison.
    std::mt19937 rng(static_cast<unsigned>(index) + 1);
    std::string data(static_cast<size_t>(cfg.file_kib) * 1024, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string remote = "/soak-" + std::to_string(index) + ".bin";
    uint32_t base = 0x7f020000 + static_cast<uint32_t>(index) * 256;
    for (unsigned round = 0; !stop; ++round) {
        std::string failure;
        auto s = manager::Session::open(options(cfg, base + 1 + round % 250));
        if (!s) {
            failure = "open: " + s.error().text;
        } else if (auto in = s->login(cfg.user, cfg.password); !in) {
            failure = "login: " + in.error().text;
        } else {
            size_t off = 0;
            auto up = manager::upload(*s, remote, static_cast<uint32_t>(data.size()),
                                      [&](char* buf, size_t max) -> manager::Result<size_t> {
                                          // Hands out the next piece of data, at most max bytes.
                                          // off remembers the position between calls, and after
                                          // the last byte the result is 0.
                                          size_t n = std::min(max, data.size() - off);
                                          std::memcpy(buf, data.data() + off, n);
                                          off += n;
                                          return n;
                                      });
            if (!up) {
                failure = "upload: " + up.error().text;
            } else {
                std::string back;
                auto down = manager::fetch(*s, remote, [&](std::string_view d) -> manager::Status {
                    back.append(d);
                    return manager::Ok{};
                });
                if (!down) failure = "fetch: " + down.error().text;
                else if (back != data) failure = "the fetched file differs from the uploaded one";
            }
            s->close();
        }
        std::lock_guard<std::mutex> g(st.m);
        if (failure.empty()) {
            ++st.transfers;
        } else if (!stop) {
            if (st.transfer_failures++ == 0) st.first_transfer_failure = failure;
        }
    }
}

// Logs in on a fixed timetable, apart from the workers, to measure how long a new manager waits
// while the agent is under load.
void probe(const Config& cfg, Stats& st, const std::atomic<bool>& stop) {
    auto next = Clock::now();
    for (unsigned round = 0; !stop; ++round) {
        next += std::chrono::milliseconds(cfg.probe_ms);
        auto t0 = Clock::now();
        std::string failure;
        auto s = manager::Session::open(options(cfg, 0x7f030001 + round % 250));
        if (!s) {
            failure = "open: " + s.error().text;
        } else {
            auto in = s->login(cfg.user, cfg.password);
            if (!in) failure = "login: " + in.error().text;
        }
        // Taken before the close, so the figure covers connecting and logging in and nothing else.
        // Failed attempts leave no time behind; they go into probe_failures.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (s) s->close();
        {
            std::lock_guard<std::mutex> g(st.m);
            if (failure.empty()) {
                st.probe_ms.push_back(ms);
            } else if (!stop) {
                if (st.probe_failures++ == 0) st.first_probe_failure = failure;
            }
        }
        // Sleeps to the planned time, so the length of a login does not stretch the interval;
        // after an overrun the next probe starts at once. stop is seen only after this sleep, so
        // ending a phase can take up to one more interval.
        std::this_thread::sleep_until(next);
    }
}

// Nearest rank on a sorted copy. For 100 values and p 0.99 the index is 0.99 * 99 + 0.5 = 98.51,
// cut to 98, the second largest; no values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

Config parse(int argc, char** argv) {
    Config cfg;
    // Starts above the range of a char, so a long option cannot be mistaken for a short one in the
    // switch.
    enum { OPT_PID = 256, OPT_PROBE, OPT_RATE, OPT_HELP };
    static const option longs[] = {{"pid", required_argument, nullptr, OPT_PID},
                                   {"probe", required_argument, nullptr, OPT_PROBE},
                                   {"rate", required_argument, nullptr, OPT_RATE},
                                   {"help", no_argument, nullptr, OPT_HELP},
                                   {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "p:c:d:w:f:u:h", longs, nullptr)) != -1) {
        switch (opt) {
        case 'p': cfg.port = static_cast<uint16_t>(number(optarg, 1, 65535, "port")); break;
        case 'c': cfg.conns = static_cast<int>(number(optarg, 0, 60000, "connection count")); break;
        case 'd': cfg.seconds = static_cast<int>(number(optarg, 1, 86400, "duration")); break;
        case 'w': cfg.workers = static_cast<int>(number(optarg, 0, 64, "worker count")); break;
        case 'f': cfg.file_kib = static_cast<int>(number(optarg, 1, 65536, "file size")); break;
        case 'u': cfg.user = optarg; break;
        case OPT_PID: cfg.pid = static_cast<pid_t>(number(optarg, 1, 1 << 30, "pid")); break;
        case OPT_RATE: cfg.reopen_rate = static_cast<int>(number(optarg, 1, 1000000, "rate")); break;
        case OPT_PROBE: cfg.probe_ms = static_cast<int>(number(optarg, 10, 60000, "probe interval")); break;
        case 'h':
        case OPT_HELP: usage(stdout); std::exit(0);
        default: usage(stderr); std::exit(2);
        }
    }
    if (optind != argc || !cfg.port || !cfg.pid) {
        usage(stderr);
        std::exit(2);
    }
    if (const char* p = std::getenv("OVEK_PASSWORD")) cfg.password = p;
    return cfg;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg = parse(argc, argv);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // One descriptor per held connection plus room for the sessions, /proc reads and the rest: the
    // defaults give 10000 + 256 + 4 * 4 = 10272.
    rlim_t want = static_cast<rlim_t>(cfg.conns) + 256 + static_cast<rlim_t>(cfg.workers) * 4;
    if (rl.rlim_cur < want) {
        // The soft limit can be raised without privilege up to the hard one; if that is still too
        // low the run ends here and not halfway through with failing sockets.
        rl.rlim_cur = std::min(want, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < want) die(1, "needs " + std::to_string(want) + " descriptors; the limit is " +
                                           std::to_string(rl.rlim_max) + " (ulimit -Hn)");
    }

    // Read before the first connection is opened. fds_cold is what both settling waits and the
    // final verdict compare with.
    const long rss_cold = bench::rss_kib(cfg.pid);
    const long fds_cold = bench::open_fd_count(cfg.pid);
    if (rss_cold < 0 || fds_cold < 0) die(1, "cannot read /proc/" + std::to_string(cfg.pid));
    std::printf("before: %ld KiB resident, %ld descriptors\n", rss_cold, fds_cold);
    std::fflush(stdout);

    // A short warm-up with the same load first: the agent's tables and the
    // allocator's pools reach their working size, and the figures after the
    // soak are compared with those after the warm-up. Memory that grows with
    // time shows as a difference; a one-time growth does not.
    long rss_peak = rss_cold;
    long fds_peak = fds_cold;
    // Runs the full load for the given time and returns after its threads are joined. The
    // references to stop, holder and st that the threads hold depend on those joins. The peaks are
    // kept outside, so they span the warm-up and the soak.
    auto phase = [&](int seconds, Stats& st, bool report) {
        std::atomic<bool> stop{false};
        Holder holder(cfg);
        std::thread hold([&] { holder.run(stop); });
        std::vector<std::thread> threads;
        for (int i = 0; i < cfg.workers; ++i)
            threads.emplace_back(worker, std::cref(cfg), i, std::ref(st), std::cref(stop));
        threads.emplace_back(probe, std::cref(cfg), std::ref(st), std::cref(stop));
        auto t0 = Clock::now();
        auto end = t0 + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            // The last sleep is cut to what is left, so a final sample is taken at the end even
            // when the duration is not a multiple of 5 s.
            std::this_thread::sleep_for(std::min<Clock::duration>(5s, end - Clock::now()));
            long rss = bench::rss_kib(cfg.pid);
            long fds = bench::open_fd_count(cfg.pid);
            if (rss < 0) die(3, "the agent has ended");
            rss_peak = std::max(rss_peak, rss);
            fds_peak = std::max(fds_peak, fds);
            if (!report) continue;
            std::vector<double> lat;
            long transfers;
            {
                std::lock_guard<std::mutex> g(st.m);
                // Copied under the lock and evaluated outside it, so the statistics and the
                // printing do not hold up the probe and the workers.
                lat = st.probe_ms;
                transfers = st.transfers;
            }
            long slow = std::count_if(lat.begin(), lat.end(), [](double v) { return v > 100; });
            std::printf("%4lds: held %5d, agent %7ld KiB %5ld fds, probes %zu (max %.1f ms, %ld over 100 ms), "
                        "transfers %ld\n",
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()),
                        holder.open_count(), rss, fds, lat.size(),
                        lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()), slow, transfers);
            std::fflush(stdout);
        }
        stop = true;
        hold.join();
        for (auto& t : threads) t.join();
        if (report)
            std::printf("  reopened after the agent closed them: idle %ld, trickle %ld, garbage %ld; failed connects %ld\n",
                        holder.reopened(IDLE), holder.reopened(TRICKLE), holder.reopened(GARBAGE),
                        holder.connect_failures());
    };
    // The agent notices the closes at once; give it a moment to reap.
    auto settled = [&](long* rss, long* fds) {
        // Waits up to 100 * 100 ms = 10 s for the descriptor count to return to the cold figure,
        // then one second more. If it does not return, the figures are read anyway and the verdict
        // shows it.
        for (int i = 0; i < 100 && bench::open_fd_count(cfg.pid) > fds_cold; ++i) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(1s);
        *rss = bench::rss_kib(cfg.pid);
        *fds = bench::open_fd_count(cfg.pid);
    };

    // Kept apart from st, so failures and slow logins during the warm-up do not count in the
    // result.
    Stats warm_stats;
    // A tenth of the duration, held between 5 and 60 s: 600 s gives 60, 120 s gives 12, 20 s gives
    // 5.
    int warm_secs = std::max(5, std::min(60, cfg.seconds / 10));
    phase(warm_secs, warm_stats, false);
    long rss0;
    long fds0;
    settled(&rss0, &fds0);
    std::printf("after a %d s warm-up: %ld KiB resident, %ld descriptors\n", warm_secs, rss0, fds0);
    std::fflush(stdout);

    Stats st;
    phase(cfg.seconds, st, true);
    long rss1;
    long fds1;
    settled(&rss1, &fds1);

    std::vector<double> lat = st.probe_ms;
    std::printf("\nafter %d s with %d held connections, %d transfer workers (%d KiB files):\n", cfg.seconds, cfg.conns,
                cfg.workers, cfg.file_kib);
    std::printf("  transfers (login, upload, fetch, compare): %ld whole, %ld failed%s%s\n", st.transfers,
                st.transfer_failures, st.transfer_failures ? "; first: " : "", st.first_transfer_failure.c_str());
    long slow = std::count_if(lat.begin(), lat.end(), [](double v) { return v > 100; });
    std::printf("  probe logins: %zu, median %.1f ms, p99 %.1f ms, max %.1f ms, over 100 ms %ld, failed %ld%s%s\n",
                lat.size(), percentile(lat, 0.5), percentile(lat, 0.99), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()),
                slow, st.probe_failures, st.probe_failures ? "; first: " : "", st.first_probe_failure.c_str());
    std::printf("  agent resident memory: %ld KiB at start, %ld KiB after the warm-up, %ld KiB peak, %ld KiB after "
                "(%+ld KiB against the warm-up)\n",
                rss_cold, rss0, rss_peak, rss1, rss1 - rss0);
    std::printf("  agent descriptors: %ld at start, %ld after the warm-up, %ld peak, %ld after\n", fds_cold, fds0, fds_peak,
                fds1);
    // Allocator pages come and go in pieces: a little over the warm-up figure is not growth.
    bool memory_back = rss1 <= rss0 + std::max(512L, rss0 / 20);
    // Descriptors are held to the cold figure with no allowance, memory to the warm-up figure plus
    // 512 KiB or a twentieth, whichever is more: 8000 KiB may become 8512, 40000 KiB may become
    // 42000.
    bool ok = slow == 0 && st.probe_failures == 0 && st.transfer_failures == 0 && fds1 <= fds_cold && memory_back;
    return ok ? 0 : 3;
}
