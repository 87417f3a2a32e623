// Registrations from one peer at a gateway agent: a peer that has only run
// the key agreement sends N registrations (205), each of its own group, while
// the local manager reads the registry. Prints "name value" lines: the
// gateway's CPU time and the wall time until it has handled them (or closed
// the peer), its resident memory before, after and once the peer has left,
// and what the local manager received.
//
//   ovek_registration_bench -H ADDR -p PORT --pid PID [-n N] [--rounds R]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "bench/proc_stats.h"
#include "manager/session.h"

namespace {

using namespace manager;
using Clock = std::chrono::steady_clock;
using bench::die;

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.10";
    long port = 0, pid = 0, count = 10000, rounds = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) die(2, a + " needs a value");
        const char* v = argv[++i];
        bool ok = true;
        if (a == "-H")
            host = v;
        else if (a == "-p")
            ok = bench::parse_long(v, 1, 65535, &port);
        else if (a == "--pid")
            ok = bench::parse_long(v, 1, 1L << 30, &pid);
        else if (a == "-n")
            ok = bench::parse_long(v, 1, 1000000, &count);
        else if (a == "--rounds")
            ok = bench::parse_long(v, 1, 100, &rounds);
        else
            die(2, "unknown argument " + a);
        if (!ok) die(2, "bad value for " + a + ": " + v);
    }
    if (!port || !pid) die(2, "usage: -H ADDR -p PORT --pid PID [-n REGISTRATIONS] [--rounds R]");

    Options o;
    o.host = host;
    o.port = static_cast<uint16_t>(port);
    o.reply_timeout = std::chrono::milliseconds(30000);
    Result<Session> m = Session::open_local(o, "MNGR");
    if (!m) die(1, "local manager: " + m.error().text);
    // The manager reads all the time, as ovekctl devices --watch and ovekweb do.
    std::atomic<bool> stop{false}, cut_off{false};
    std::atomic<long> registry_frames{0};
    std::thread reader([&] {
        while (!stop) {
            Result<Message> msg = m->receive(std::chrono::milliseconds(100));
            if (msg) {
                if (msg->tag == 91 || msg->tag == 92) ++registry_frames;
            } else if (msg.error().code != Errc::timeout) {
                cut_off = true;
                return;
            }
        }
    });

    const long rss0 = bench::rss_kib(static_cast<pid_t>(pid));
    std::printf("registrations %ld\nrounds %ld\ngateway_rss_kib_before %ld\n", count, rounds, rss0);
    for (long round = 1; round <= rounds; ++round) {
        Options p = o;
        p.source = "127.2.0.66";
        Result<Session> peer = Session::open(p);
        if (!peer) die(1, "peer: " + peer.error().text);
        if (Status st = peer->send(93, "\"M\" \"V\" \"OS\" \"66:66\" \"peer\" \"\""); !st) die(1, st.error().text);
        const long frames0 = registry_frames;
        const double c0 = bench::cpu_seconds_fine(static_cast<pid_t>(pid));
        const auto t0 = Clock::now();
        bool closed = false;
        for (long k = 0; k < count && !closed; ++k) {
            std::string id = std::to_string(round) + "x" + std::to_string(k);
            closed = !peer->queue(205, p.source + ":n" + id + " g" + id);
        }
        // Tag 21 is answered with 29 once everything before it is handled.
        if (!closed) closed = !peer->queue(21, "") || !peer->flush();
        while (!closed) {
            Result<Message> r = peer->receive(std::chrono::milliseconds(600000));
            if (!r) closed = true;
            else if (r->tag == 29) break;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = bench::cpu_seconds_fine(static_cast<pid_t>(pid)) - c0;
        const long rss1 = bench::rss_kib(static_cast<pid_t>(pid));
        peer->close();
        usleep(500 * 1000);  // the gateway reaps the peer
        const long rss2 = bench::rss_kib(static_cast<pid_t>(pid));
        std::printf("round %ld\n", round);
        std::printf("  peer_closed_by_gateway %s\n", closed ? "yes" : "no");
        std::printf("  handling_seconds %.3f\n  gateway_cpu_ms %.1f\n", wall, cpu * 1000);
        std::printf("  gateway_rss_kib_after_registrations %ld\n  gateway_rss_kib_after_peer_left %ld\n", rss1, rss2);
        std::printf("  manager_registry_frames %ld\n  manager_cut_off %s\n", registry_frames - frames0,
                    cut_off ? "yes" : "no");
        std::fflush(stdout);
    }
    stop = true;
    reader.join();
    return 0;
}
