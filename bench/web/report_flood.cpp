// Clock and memory reports from many names at a gateway, as a local
// manager's memory sees them: P peers, each a protected connection from its
// own 127.3.x.y address, register K application names each (205, names
// under their own address, as the gateway allows) and send, as each name,
// R reports to the local manager (66 "MNGR 98 PAYLOAD", PAYLOAD padded to B
// bytes). The gateway relays every one (99 "NAME 98 PAYLOAD"); none of the
// names is a device of the registry. Prints "name value" lines.
//
//   ovek_report_flood -H ADDR -p PORT [--peers P] [--names K] [--reports R] [--bytes B]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "manager/session.h"

namespace {

using namespace manager;

// One peer: its names, then its reports; the reports it sent, or -1 when it could not connect.
long flood_peer(const Options& o, long names, long reports, const std::string& payload, std::vector<Session>& open) {
    Result<Session> s = Session::open(o);
    if (!s) return -1;
    long sent = 0;
    bool ok = true;
    for (long k = 0; k < names && ok; ++k) ok = s->queue(205, o.source + ":r" + std::to_string(k) + " flood").ok();
    for (long r = 0; r < reports && ok; ++r)
        for (long k = 0; k < names && ok; ++k) {
            ok = s->send_to(o.source + ":r" + std::to_string(k), 66, "MNGR 98 " + payload).ok();
            sent += ok;
        }
    if (ok) (void)s->flush();
    // The names stand while the peer is connected; a few peers at a time.
    open.push_back(std::move(*s));
    if (open.size() >= 50) open.erase(open.begin());
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.10";
    long port = 0, peers = 400, names = 250, reports = 1, bytes = 1900;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) bench::die(2, a + " needs a value");
        const char* v = argv[++i];
        bool ok = true;
        if (a == "-H") host = v;
        else if (a == "-p") ok = bench::parse_long(v, 1, 65535, &port);
        else if (a == "--peers") ok = bench::parse_long(v, 1, 60000, &peers);
        else if (a == "--names") ok = bench::parse_long(v, 1, 256, &names);
        else if (a == "--reports") ok = bench::parse_long(v, 1, 1000000, &reports);
        else if (a == "--bytes") ok = bench::parse_long(v, 40, 1950, &bytes);
        else bench::die(2, "unknown argument " + a);
        if (!ok) bench::die(2, "bad value for " + a + ": " + v);
    }
    if (!port) bench::die(2, "usage: -H ADDR -p PORT [--peers P] [--names K] [--reports R] [--bytes B]");
    std::string payload = "\"2024 03 03 14 :05\" \"1000/2000 3000/4000 5/6\"";
    payload.append(static_cast<size_t>(bytes) - payload.size(), ' ');
    long sent = 0, refused = 0;
    std::vector<Session> open;
    for (long p = 0; p < peers; ++p) {
        Options o;
        o.host = host;
        o.port = static_cast<uint16_t>(port);
        o.source = "127.3." + std::to_string(p / 250) + "." + std::to_string(p % 250 + 1);
        long n = flood_peer(o, names, reports, payload, open);
        if (n < 0) ++refused;
        else sent += n;
    }
    std::printf("peers %ld\nnames_per_peer %ld\nreports_sent %ld\npeers_failed %ld\n", peers, names, sent, refused);
    return 0;
}
