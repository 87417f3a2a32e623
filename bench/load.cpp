// ovek_load: drives a server on a loopback address with N clients from one
// thread (epoll, non-blocking sockets).
//
// ping mode: each client sends one small request and waits for its reply
// before sending the next (no pipelining). Counting starts once every client
// has had its first reply, so connection set-up is not in the figure.
// idle mode: opens N connections and reads the server's resident memory
// before, once they are accepted, and once each has exchanged one request.
//
// It speaks the agent's frames (the benchmark echo, tags 7000/7001) or, to
// compare like with like, Redis's inline PING. Every reply is checked byte
// for byte against what the request calls for; a wrong reply ends the run.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench/echo_tags.h"
#include "bench/proc_stats.h"
#include "core/text.h"

namespace {

// Exit statuses: usage, set-up (sockets, limits, /proc), and a server that
// answered wrongly or went away.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;
constexpr int EXIT_SERVER = 3;

// Ends the process through std::exit, so callers need no cleanup or return after it; the kernel
// closes the sockets. The format attribute lets the compiler check the arguments from the third on
// against the format string.
[[noreturn]] void die(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void die(int status, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fputs("ovek_load: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::exit(status);
}

// The monotonic clock doesn't jump when the wall clock is set, so differences between two readings
// can serve as durations and time limits.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// nanosleep writes the time still left back into ts, so a sleep cut short by a signal goes on for
// the rest instead of starting over. 300 ms becomes 0 s and 300000000 ns.
void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

enum class Proto { agent, redis };

// What one request and its reply look like. Agent payloads carry the client
// number and the request's sequence number, so a reply that went to the wrong
// connection, or came twice, does not match.
struct Wire {
    Proto proto = Proto::agent;
    int payload = 16;
    // The reply is expected to carry this value plus one.
    uint16_t tag = bench::ECHO_TAG;

    // An agent frame is a 4-byte header (payload length, then tag, both 16-bit little-endian) and
    // the payload: 20 bytes for the default payload of 16. The redis lengths are those of
    // "PING\r\n" and "+PONG\r\n".
    int request_len() const { return proto == Proto::agent ? 4 + payload : 6; }
    int reply_len() const { return proto == Proto::agent ? 4 + payload : 7; }

    // Repeats or cuts a 16-digit hex pattern, 8 digits of client and 8 of sequence number, to the
    // payload size. Client 3 with request 10 gives "000000030000000a". A payload of 8 bytes holds
    // just the client number, and one of 0 bytes leaves the header alone to compare.
    void fill_payload(unsigned char* out, uint32_t client, uint32_t seq) const {
        char pattern[17];
        std::snprintf(pattern, sizeof pattern, "%08" PRIx32 "%08" PRIx32, client, seq);
        for (int i = 0; i < payload; ++i) out[i] = static_cast<unsigned char>(pattern[i % 16]);
    }
    // Writes exactly request_len() bytes to out. The redis form ignores client and seq, so its
    // requests are all alike.
    void request(unsigned char* out, uint32_t client, uint32_t seq) const {
        if (proto == Proto::redis) {
            std::memcpy(out, "PING\r\n", 6);
            return;
        }
        core::store_le16(out, static_cast<uint16_t>(payload));
        core::store_le16(out + 2, tag);
        fill_payload(out + 4, client, seq);
    }
    // Builds the reply the server ought to send, for read_reply to compare with what came: the
    // same payload as the request under the next tag.
    void reply(unsigned char* out, uint32_t client, uint32_t seq) const {
        if (proto == Proto::redis) {
            std::memcpy(out, "+PONG\r\n", 7);
            return;
        }
        core::store_le16(out, static_cast<uint16_t>(payload));
        core::store_le16(out + 2, static_cast<uint16_t>(tag + 1));
        fill_payload(out + 4, client, seq);
    }
};

// A client's index in clients_ is also its number in the payloads and in the epoll event data, so
// the vector must keep its order.
struct Client {
    int fd = -1;
    uint32_t seq = 0;    // sequence number of the current request
    int sent = -1;       // bytes of the current request written; -1: none started
    int got = 0;         // bytes of the current reply received
    // Event mask last registered with epoll; set_interest compares against it to save a system
    // call.
    uint32_t interest = 0;
    bool connected = false;
    bool replied = false;  // has had at least one reply
};

struct Options {
    sockaddr_in addr{};
    int clients = 1;
    double duration = 5;
    long count = 0;  // replies to measure instead of a duration
    // Limit on connections opened but not yet answered (ping mode) or not yet accepted by the
    // server (idle mode).
    int batch = 128;
    pid_t pid = 0;
    bool idle = false;
    bool kv = false;
    Wire wire;
};

// Single-threaded state machine over all the clients. pump hands each epoll event to on_event,
// which finishes the connect, continues a partly written request or reads the reply; a complete
// reply goes through on_reply, which in ping mode starts the next request. A client has at most
// one request outstanding, and the length and order checks in read_reply rest on that.
class Load {
public:
    explicit Load(const Options& o) : opt_(o), wire_(o.wire), clients_(static_cast<size_t>(o.clients)) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) die(EXIT_SETUP, "epoll_create1: %s", std::strerror(errno));
        // One slot of reply_len() bytes per client, slot i starting at i * reply_len(), because a
        // reply may arrive in pieces while other clients are being served. With 1000 clients and
        // 20-byte replies this is 20000 bytes.
        rx_.resize(static_cast<size_t>(o.clients) * static_cast<size_t>(wire_.reply_len()));
        // Shared by all clients for either a request or an expected reply, hence the larger of the
        // two lengths. Its content doesn't outlast the method that filled it.
        scratch_.resize(static_cast<size_t>(std::max(wire_.request_len(), wire_.reply_len())));
    }

    void run_ping();
    void run_idle();

private:
    void open_client(int i);
    void set_interest(int i, uint32_t events);
    void pump(int timeout_ms);
    void on_event(int i, uint32_t events);
    void start_request(int i);
    void write_request(int i);
    void read_reply(int i);
    void on_reply(int i);
    void close_all();
    long accepted_by_server(long fds_before) const;
    void settle_and_read(long* rss) const;

    // References, not copies: the Options given to the constructor must outlive the Load.
    const Options& opt_;
    const Wire& wire_;
    std::vector<Client> clients_;
    std::vector<unsigned char> rx_;
    std::vector<unsigned char> scratch_;
    int epoll_ = -1;
    // Also the index of the next client to open, since clients are opened in index order.
    int opened_ = 0;
    int connected_ = 0;
    int ready_ = 0;  // clients that have had a first reply
    // Set back to zero when measuring starts, so during a measurement it leaves out the replies of
    // the set-up phase.
    long replies_ = 0;
    bool keep_going_ = true;  // ping mode: a reply triggers the next request
};

// Starts a non-blocking connect and leaves its outcome to on_event. EINPROGRESS is the normal
// answer here, not a failure.
void Load::open_client(int i) {
    Client& c = clients_[static_cast<size_t>(i)];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die(EXIT_SETUP, "socket (client %d): %s", i, std::strerror(errno));
    int one = 1;
    // Sends small requests at once; Nagle's algorithm could otherwise hold them back and distort
    // the round trip.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&opt_.addr), sizeof opt_.addr) < 0 && errno != EINPROGRESS)
        die(EXIT_SETUP, "connect (client %d): %s", i, std::strerror(errno));
    epoll_event ev{};
    // EPOLLOUT reports the end of the connect, whether it succeeded or not. A connect that
    // finished immediately is reported too, because the socket is already writable when it is
    // added.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) < 0) die(EXIT_SETUP, "epoll_ctl: %s", std::strerror(errno));
    c.interest = ev.events;
    ++opened_;
}

// Epoll is level-triggered here: EPOLLOUT left on for a client with nothing to write would make
// every epoll_wait return at once and burn the CPU that should be driving the load.
void Load::set_interest(int i, uint32_t events) {
    Client& c = clients_[static_cast<size_t>(i)];
    if (c.interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) < 0) die(EXIT_SETUP, "epoll_ctl: %s", std::strerror(errno));
    c.interest = events;
}

// Does one wait and handles up to 1024 events; further ready sockets are reported by the next
// call. It returns on a timeout or a signal as well, so that the calling loops can check their
// time limits.
void Load::pump(int timeout_ms) {
    epoll_event events[1024];
    int n = epoll_wait(epoll_, events, 1024, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return;
        die(EXIT_SETUP, "epoll_wait: %s", std::strerror(errno));
    }
    for (int k = 0; k < n; ++k) on_event(static_cast<int>(events[k].data.u32), events[k].events);
}

void Load::on_event(int i, uint32_t events) {
    Client& c = clients_[static_cast<size_t>(i)];
    // The first event on a socket tells how its connect ended; SO_ERROR holds the reason, or 0 for
    // success. Other bits in the same event can be left, since epoll reports them again while they
    // hold.
    if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err) die(EXIT_SERVER, "connect (client %d): %s", i, std::strerror(err));
        c.connected = true;
        ++connected_;
        // In idle mode the connection stays silent until run_idle starts its request. Watching
        // EPOLLIN alone avoids wake-ups for a writable socket, yet still notices a server that
        // closes or sends something unasked.
        if (keep_going_)
            start_request(i);
        else
            set_interest(i, EPOLLIN);
        return;
    }
    if ((events & EPOLLOUT) && c.sent >= 0 && c.sent < wire_.request_len()) write_request(i);
    // Errors and hang-ups go to read_reply too, where read() yields the errno or the end of the
    // stream for the message.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_reply(i);
}

// Needs a connected client with no request under way. It leaves seq alone: on_reply has already
// moved it on.
void Load::start_request(int i) {
    Client& c = clients_[static_cast<size_t>(i)];
    c.sent = 0;
    c.got = 0;
    write_request(i);
}

// Writes as much as the socket takes. The request is rebuilt on each call because scratch_ is
// shared, and comes out the same since seq changes only after the reply. If 12 of 20 bytes went
// out, sent is 12, EPOLLOUT stays on, and the next call writes the last 8. EAGAIN leaves sent as
// it was.
void Load::write_request(int i) {
    Client& c = clients_[static_cast<size_t>(i)];
    int len = wire_.request_len();
    wire_.request(scratch_.data(), static_cast<uint32_t>(i), c.seq);
    ssize_t n = write(c.fd, scratch_.data() + c.sent, static_cast<size_t>(len - c.sent));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        die(EXIT_SERVER, "write (client %d): %s", i, std::strerror(errno));
    if (n > 0) c.sent += static_cast<int>(n);
    set_interest(i, c.sent < len ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

void Load::read_reply(int i) {
    Client& c = clients_[static_cast<size_t>(i)];
    // Larger than the longest reply (4 + 2043 bytes), so surplus bytes waiting behind a reply are
    // read along with it and caught by the length check below.
    unsigned char buf[4096];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        die(EXIT_SERVER, "read (client %d): %s", i, std::strerror(errno));
    }
    if (n == 0) die(EXIT_SERVER, "the server closed the connection of client %d", i);
    int len = wire_.reply_len();
    // Without pipelining, no byte may arrive before the request is fully written, nor more than
    // one reply's worth. Between requests sent is -1, which fails the first test as well.
    if (c.sent < wire_.request_len() || c.got + n > len)
        die(EXIT_SERVER, "client %d: %zd bytes arrived that no request asked for", i, n);
    unsigned char* rx = rx_.data() + static_cast<size_t>(i) * static_cast<size_t>(len);
    std::memcpy(rx + c.got, buf, static_cast<size_t>(n));
    c.got += static_cast<int>(n);
    // An incomplete reply stays in the client's slot, and the next read appends to it at offset
    // got.
    if (c.got < len) return;
    wire_.reply(scratch_.data(), static_cast<uint32_t>(i), c.seq);
    if (std::memcmp(rx, scratch_.data(), static_cast<size_t>(len)) != 0) {
        std::string want, got;
        char hex[4];
        // The message shows at most the first 40 bytes of each side; hex takes two digits, a space
        // and the terminator per byte.
        for (int k = 0; k < len && k < 40; ++k) {
            std::snprintf(hex, sizeof hex, "%02x ", scratch_[static_cast<size_t>(k)]);
            want += hex;
            std::snprintf(hex, sizeof hex, "%02x ", rx[k]);
            got += hex;
        }
        die(EXIT_SERVER, "client %d, request %" PRIu32 ": wrong reply\n  expected %s\n  received %s", i, c.seq,
            want.c_str(), got.c_str());
    }
    on_reply(i);
}

// Counts the reply and makes the client ready for its next request. seq must move on before
// start_request, or the new request would repeat the old payload and a duplicate reply would pass.
// start_request writes but doesn't read, so this can't recurse.
void Load::on_reply(int i) {
    Client& c = clients_[static_cast<size_t>(i)];
    ++replies_;
    if (!c.replied) {
        c.replied = true;
        ++ready_;
    }
    ++c.seq;
    c.sent = -1;
    if (keep_going_) start_request(i);
}

// Reset on close: the server sees the end at once and no TIME_WAIT is left to
// eat the loopback port range between runs.
void Load::close_all() {
    linger lg{1, 0};
    for (Client& c : clients_) {
        if (c.fd < 0) continue;
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(c.fd);
        // Closing also takes the socket out of the epoll set. The counters keep their values, so a
        // Load serves for a single run.
        c.fd = -1;
    }
}

// Opens the clients in step with their first replies, then measures until the count or the
// duration is reached. Clients already answered keep sending during set-up, so the load is at full
// strength when measuring starts.
void Load::run_ping() {
    const double start = now_seconds();
    // 60 s plus one second per 100 clients: 1000 clients get 70 s.
    const double connect_limit = 60 + opt_.clients / 100.0;
    bool measuring = false;
    double t0 = 0, t1 = 0, cpu0 = -1, cpu1 = -1;
    long measured = 0;
    keep_going_ = true;
    for (;;) {
        // Clients still waiting for their first reply stay within the server's
        // listen backlog, so no connection attempt is dropped and retried.
        while (opened_ < opt_.clients && opened_ - ready_ < opt_.batch) open_client(opened_);
        pump(measuring ? 50 : 10);
        double t = now_seconds();
        if (!measuring) {
            if (ready_ == opt_.clients) {
                measuring = true;
                t0 = t;
                // Drops the replies gathered during set-up; the rate must cover only what arrives
                // after t0.
                replies_ = 0;
                if (opt_.pid) cpu0 = bench::cpu_seconds(opt_.pid);
            } else if (t - start > connect_limit) {
                die(EXIT_SERVER, "only %d of %d clients had a reply within %.0f s", ready_, opt_.clients,
                    connect_limit);
            }
            continue;
        }
        // The check comes after a whole batch of events, so measured may exceed the requested
        // count; the rate uses the number actually received.
        if (opt_.count > 0 ? replies_ >= opt_.count : t - t0 >= opt_.duration) {
            t1 = t;
            measured = replies_;
            break;
        }
    }
    // Read before close_all, so that the server's work of tearing down the connections isn't
    // charged to the measurement.
    if (opt_.pid) cpu1 = bench::cpu_seconds(opt_.pid);
    close_all();
    double secs = t1 - t0;
    double rate = measured / secs;
    // Share of one CPU: 4.5 CPU-seconds over 5 s give 0.9, printed as 90%. Without a pid, or if a
    // reading failed, it is -1 and the text output leaves the line out.
    double cpu = (cpu0 >= 0 && cpu1 >= 0) ? (cpu1 - cpu0) / secs : -1;
    const char* proto = wire_.proto == Proto::agent ? "agent" : "redis";
    if (opt_.kv) {
        std::printf("mode=ping proto=%s clients=%d payload=%d replies=%ld seconds=%.3f rate=%.1f server_cpu=%.3f\n",
                    proto, opt_.clients, wire_.proto == Proto::agent ? wire_.payload : 4, measured, secs, rate, cpu);
        return;
    }
    std::printf("ping-pong, %s protocol, %d client%s, %d-byte request\n", proto, opt_.clients,
                opt_.clients == 1 ? "" : "s", wire_.request_len());
    // With one request outstanding per client, the mean round trip is clients divided by rate: 100
    // clients at 50000 replies/s wait 2000 us each.
    std::printf("  %ld replies in %.2f s: %.0f replies/s (mean round trip %.1f us)\n", measured, secs, rate,
                opt_.clients / rate * 1e6);
    if (cpu >= 0)
        std::printf("  server pid %d used %.0f%% of one CPU: %.0f replies per CPU-second\n",
                    static_cast<int>(opt_.pid), cpu * 100, cpu > 0 ? rate / cpu : 0.0);
}

// Takes each descriptor above the baseline for an accepted connection. Anything else the server
// opens or closes meanwhile shifts the result, which can even be negative.
long Load::accepted_by_server(long fds_before) const {
    long n = bench::open_fd_count(opt_.pid);
    if (n < 0) die(EXIT_SETUP, "cannot read /proc/%d/fd", static_cast<int>(opt_.pid));
    return n - fds_before;
}

// Lets the server finish what the last events started, then reads VmRSS.
void Load::settle_and_read(long* rss) const {
    sleep_ms(300);
    *rss = bench::rss_kib(opt_.pid);
    if (*rss < 0) die(EXIT_SETUP, "cannot read /proc/%d/status", static_cast<int>(opt_.pid));
}

// Takes four memory readings: before connecting, with all connections accepted, after one exchange
// on each, and after closing. Differences from the first give the cost per connection. Requires
// opt_.pid, which main checks.
void Load::run_idle() {
    const int n = opt_.clients;
    const double limit = 60 + n / 100.0;
    long rss0 = 0, rss_accepted = 0, rss_replied = 0, rss_closed = 0;
    // After settling: the probe that found the server listening may not be closed yet.
    settle_and_read(&rss0);
    long fds0 = bench::open_fd_count(opt_.pid);
    if (fds0 < 0) die(EXIT_SETUP, "cannot read /proc/%d/fd (is %d the server's pid?)", static_cast<int>(opt_.pid),
                      static_cast<int>(opt_.pid));
    // The baseline once the count holds still: a server that has not yet
    // closed the connection of the caller's readiness check would otherwise
    // seem never to accept the last client.
    for (int steady = 0, tries = 0; steady < 3 && tries < 100; ++tries) {
        sleep_ms(100);
        long now = bench::open_fd_count(opt_.pid);
        // Three equal readings in a row end the loop: 12, 11, 11, 11, 11 settles on 11. After 100
        // tries, about 10 s, it goes on with the last reading.
        steady = now == fds0 ? steady + 1 : 0;
        fds0 = now;
    }

    // Open the connections without sending anything, paced by what the server
    // has accepted (its descriptor count) so the listen backlog never overflows.
    keep_going_ = false;
    double start = now_seconds();
    for (;;) {
        long accepted = accepted_by_server(fds0);
        // Both sides must agree. The kernel can complete a connect before the server calls accept,
        // and the server's count can rise before this side has handled its event; start_request
        // later relies on every client being connected.
        if (accepted >= n && connected_ == n) break;
        while (opened_ < n && opened_ - accepted < opt_.batch) open_client(opened_);
        // A short wait, because an accept in the server raises no event here and has to be found
        // by polling its descriptor count.
        pump(5);
        if (now_seconds() - start > limit)
            die(EXIT_SERVER, "the server accepted %ld of %d connections within %.0f s", accepted, n, limit);
    }
    settle_and_read(&rss_accepted);

    // One request each, so the server has made every connection's input buffer.
    for (int i = 0; i < n; ++i) start_request(i);
    start = now_seconds();
    while (ready_ < n) {
        pump(100);
        if (now_seconds() - start > limit)
            die(EXIT_SERVER, "%d of %d idle connections had their reply within %.0f s", ready_, n, limit);
    }
    settle_and_read(&rss_replied);

    close_all();
    // Gives the server up to 10 s to drop its descriptors; if it takes longer, the last reading is
    // taken anyway.
    start = now_seconds();
    while (accepted_by_server(fds0) > 0 && now_seconds() - start < 10) sleep_ms(20);
    settle_and_read(&rss_closed);

    // Growth over the first reading, in bytes: from 5000 to 9000 KiB with 1000 connections is 4096
    // bytes each. It can be negative if the server gave memory back, hence the signed format.
    auto per_conn = [n, rss0](long rss) { return static_cast<double>(rss - rss0) * 1024.0 / n; };
    const char* proto = wire_.proto == Proto::agent ? "agent" : "redis";
    if (opt_.kv) {
        std::printf(
            "mode=idle proto=%s clients=%d rss_kib_before=%ld rss_kib_accepted=%ld rss_kib_replied=%ld "
            "rss_kib_closed=%ld bytes_per_conn_accepted=%.1f bytes_per_conn_replied=%.1f\n",
            proto, n, rss0, rss_accepted, rss_replied, rss_closed, per_conn(rss_accepted), per_conn(rss_replied));
        return;
    }
    std::printf("idle connections, %s protocol: %d connections to pid %d; server VmRSS in KiB\n", proto, n,
                static_cast<int>(opt_.pid));
    std::printf("  before connecting              %8ld\n", rss0);
    std::printf("  all accepted, nothing sent     %8ld   %+8.1f bytes per connection\n", rss_accepted,
                per_conn(rss_accepted));
    std::printf("  after one request and reply    %8ld   %+8.1f bytes per connection\n", rss_replied,
                per_conn(rss_replied));
    std::printf("  after closing them all         %8ld\n", rss_closed);
    std::printf("  (user-space memory only: the kernel's socket buffers are not in VmRSS)\n");
}

void usage(const char* program, FILE* to) {
    std::fprintf(to,
                 "usage: %s -p PORT [options]\n"
                 "Loads a server on a loopback address from one thread; every reply is checked.\n"
                 "\n"
                 "  -p, --port PORT        server's TCP port (required)\n"
                 "  -H, --host ADDR        server's address, within 127.0.0.0/8 (default 127.0.0.1)\n"
                 "  -c, --clients N        connections (default 1)\n"
                 "  -d, --duration SECS    ping mode: measure for SECS seconds (default 5)\n"
                 "  -n, --count COUNT      ping mode: measure until COUNT replies instead\n"
                 "  -s, --size BYTES       agent request payload, 0 to 2043 bytes (default 16)\n"
                 "  -t, --tag TAG          agent request tag; the reply must carry TAG+1 (default %u)\n"
                 "      --proto P          agent (frames, the default) or redis (inline PING, +PONG)\n"
                 "      --pid PID          the server's process id: ping mode also reports its CPU use\n"
                 "      --idle             memory per idle connection instead of ping-pong (needs --pid)\n"
                 "  -b, --batch N          connection attempts in flight at once (default 128)\n"
                 "      --kv               print one line of key=value pairs only\n"
                 "      --wait SECS        just wait until the port accepts connections (exit 0), or fail\n"
                 "      --free-port        print a TCP port free on 127.0.0.1 and exit\n"
                 "  -h, --help             this text\n"
                 "\n"
                 "Exit status: 0 done, 1 set-up failure, 2 bad usage, 3 the server failed or replied wrongly.\n",
                 program, bench::ECHO_TAG);
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The port isn't reserved once the socket is closed, so the caller should use it
// soon.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(EXIT_SETUP, "socket: %s", std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        die(EXIT_SETUP, "bind: %s", std::strerror(errno));
    close(fd);
    std::printf("%u\n", ntohs(a.sin_port));
    return 0;
}

// Tries a fresh connection every 20 ms until one succeeds. The limit is checked after an attempt,
// so a wait of 0 still makes one try.
int wait_listening(const sockaddr_in& addr, double secs) {
    double start = now_seconds();
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die(EXIT_SETUP, "socket: %s", std::strerror(errno));
        int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // Closes the probe with a reset, so that repeated probing leaves no sockets in TIME_WAIT.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
        if (rc == 0) return 0;
        if (now_seconds() - start > secs) die(EXIT_SERVER, "nothing listens on port %u", ntohs(addr.sin_port));
        sleep_ms(20);
    }
}

// Accepts a complete decimal number within lo and hi and ends the run otherwise: "80x", an empty
// string and an overflow are all refused. Callers rely on the range when they cast to narrower
// types. errno is cleared first because strtol doesn't reset it on success.
long parse_long(const char* text, const char* what, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        die(EXIT_USAGE, "%s must be a number from %ld to %ld, not \"%s\"", what, lo, hi, text);
    return v;
}

// Raises the soft limit to the hard one, then checks the client count up front rather than failing
// halfway through the connects. The 16 extra descriptors cover the standard streams, epoll and the
// /proc readings: 1000 clients need 1016.
void raise_descriptor_limit(int clients) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) die(EXIT_SETUP, "getrlimit: %s", std::strerror(errno));
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(clients) + 16 > rl.rlim_cur)
        die(EXIT_SETUP, "%d clients need %d descriptors; the limit is %llu", clients, clients + 16,
            static_cast<unsigned long long>(rl.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.addr.sin_family = AF_INET;
    o.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    double wait_secs = -1;
    // Values from 1000 up can't collide with the character codes of the short options.
    enum { OPT_PROTO = 1000, OPT_PID, OPT_IDLE, OPT_KV, OPT_WAIT, OPT_FREE_PORT };
    static const option longs[] = {
        {"port", required_argument, nullptr, 'p'},     {"host", required_argument, nullptr, 'H'},
        {"clients", required_argument, nullptr, 'c'},  {"duration", required_argument, nullptr, 'd'},
        {"count", required_argument, nullptr, 'n'},    {"size", required_argument, nullptr, 's'},
        {"tag", required_argument, nullptr, 't'},      {"batch", required_argument, nullptr, 'b'},
        {"proto", required_argument, nullptr, OPT_PROTO}, {"pid", required_argument, nullptr, OPT_PID},
        {"idle", no_argument, nullptr, OPT_IDLE},      {"kv", no_argument, nullptr, OPT_KV},
        {"wait", required_argument, nullptr, OPT_WAIT}, {"free-port", no_argument, nullptr, OPT_FREE_PORT},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "p:H:c:d:n:s:t:b:h", longs, nullptr)) != -1) {
        switch (ch) {
            case 'p': port = static_cast<int>(parse_long(optarg, "the port", 1, 65535)); break;
            case 'H':
                if (inet_pton(AF_INET, optarg, &o.addr.sin_addr) != 1 || (ntohl(o.addr.sin_addr.s_addr) >> 24) != 127)
                    die(EXIT_USAGE, "the host must be an address within 127.0.0.0/8, not \"%s\"", optarg);
                break;
            case 'c': o.clients = static_cast<int>(parse_long(optarg, "the client count", 1, 1000000)); break;
            case 'd': {
                char* end = nullptr;
                o.duration = std::strtod(optarg, &end);
                // Written as a negated comparison so that "nan" is refused along with zero and
                // negative values.
                if (end == optarg || *end || !(o.duration > 0)) die(EXIT_USAGE, "bad duration \"%s\"", optarg);
                break;
            }
            case 'n': o.count = parse_long(optarg, "the count", 1, 1L << 40); break;
            case 's': o.wire.payload = static_cast<int>(parse_long(optarg, "the payload size", 0, 2043)); break;
            // Stops at 65534 because the reply's tag, one higher, must still fit in 16 bits.
            case 't': o.wire.tag = static_cast<uint16_t>(parse_long(optarg, "the tag", 0, 65534)); break;
            case 'b': o.batch = static_cast<int>(parse_long(optarg, "the batch", 1, 100000)); break;
            case OPT_PROTO:
                if (!std::strcmp(optarg, "agent"))
                    o.wire.proto = Proto::agent;
                else if (!std::strcmp(optarg, "redis"))
                    o.wire.proto = Proto::redis;
                else
                    die(EXIT_USAGE, "--proto is agent or redis, not \"%s\"", optarg);
                break;
            case OPT_PID: o.pid = static_cast<pid_t>(parse_long(optarg, "the pid", 1, 1L << 30)); break;
            case OPT_IDLE: o.idle = true; break;
            case OPT_KV: o.kv = true; break;
            case OPT_WAIT: wait_secs = static_cast<double>(parse_long(optarg, "the wait", 0, 3600)); break;
            case OPT_FREE_PORT: return free_port();
            case 'h': usage(argv[0], stdout); return 0;
            default: usage(argv[0], stderr); return EXIT_USAGE;
        }
    }
    if (optind < argc) die(EXIT_USAGE, "unexpected argument \"%s\" (see --help)", argv[optind]);
    if (!port) die(EXIT_USAGE, "give the server's port with -p (see --help)");
    o.addr.sin_port = htons(static_cast<uint16_t>(port));
    // Comes before the checks and limits below, as a wait needs nothing but the address and port.
    if (wait_secs >= 0) return wait_listening(o.addr, wait_secs);
    if (o.idle && !o.pid) die(EXIT_USAGE, "--idle needs the server's process id (--pid)");
    // Writing to a connection the server has closed would otherwise kill the process silently; now
    // write() fails with EPIPE and write_request reports it with the server-failure status.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit(o.clients);

    Load load(o);
    if (o.idle)
        load.run_idle();
    else
        load.run_ping();
    return 0;
}
