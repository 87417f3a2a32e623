// ovek_devconf_bench: reply times of the serial port report (541, one 542 per
// port, then 543) and of the system page (421, its 422 rows, then 426) over
// one logged-in session, request after request. Prints the median and the
// 90th percentile of each, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "manager/address.h"
#include "manager/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// The times are milliseconds per request; rows is the count seen in the last request.
struct Figures {
    double median = 0, p90 = 0;
    size_t rows = 0;
};

// Sends the same request n times and times each from sending to the closing tag; connecting and
// logging in are not included. n must be at least 1, because the percentiles index into the sorted
// times; main clamps it.
Figures measure(manager::Session& s, uint16_t tag, uint16_t end_tag, int n) {
    std::vector<double> ms;
    Figures f;
    manager::Collect how;
    how.until_tag = end_tag;
    how.limit = manager::Millis(10000);
    for (int k = 0; k < n; ++k) {
        auto t0 = Clock::now();
        manager::Replies r = s.command(tag, "", how);
        auto t1 = Clock::now();
        // A reply set without its closing tag would give a meaningless time, so the whole run
        // stops with status 3.
        if (r.end != manager::Replies::End::closing_tag) {
            std::fprintf(stderr, "ovek_devconf_bench: no %u after %u\n", end_tag, tag);
            std::exit(3);
        }
        // Rows carry the tag after the request's: 542 for 541, 422 for 421. Counting happens after
        // t1, outside the measured time.
        size_t rows = 0;
        for (const manager::Message& m : r.messages)
            if (m.tag == tag + 1) ++rows;
        f.rows = rows;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 200 times this is index 100, the upper of the two middle values; the 90th percentile
    // below is index 180.
    f.median = ms[ms.size() / 2];
    f.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    manager::Options opt;
    int n = 200;
    int c;
    while ((c = getopt(argc, argv, "p:n:h")) != -1) {
        if (c == 'p') opt.port = static_cast<uint16_t>(std::atoi(optarg));
        else if (c == 'n') n = std::max(1, std::atoi(optarg));
        else {
            // Help that was asked for goes to standard output with status 0, a bad option to
            // standard error with status 2.
            std::fprintf(c == 'h' ? stdout : stderr,
                         "usage: ovek_devconf_bench -p PORT [-n REQUESTS]\n"
                         "Logs in as admin (password OVEK_PASSWORD, default ovek) and times 541 and 421.\n");
            return c == 'h' ? 0 : 2;
        }
    }
    manager::Result<std::string> src = manager::default_source(opt.host);
    if (!src) return 1;
    opt.source = *src;
    // The agent may still be starting: try for up to ten seconds.
    manager::Result<manager::Session> s = manager::Session::open(opt);
    // Attempts are 50 ms apart. s keeps the error of the last one, which is the one reported
    // below.
    for (auto until = Clock::now() + std::chrono::seconds(10); !s && Clock::now() < until;) {
        usleep(50000);
        s = manager::Session::open(opt);
    }
    if (!s) {
        std::fprintf(stderr, "ovek_devconf_bench: %s\n", s.error().text.c_str());
        return 1;
    }
    const char* pw = std::getenv("OVEK_PASSWORD");
    if (!s->login("admin", pw ? pw : "ovek")) {
        std::fprintf(stderr, "ovek_devconf_bench: login refused\n");
        return 1;
    }
    // Both measurements use the same session one after the other, so neither contains a handshake.
    Figures serial = measure(*s, 541, 543, n);
    Figures page = measure(*s, 421, 426, n);
    std::printf("541 serial report (%zu ports)   median %.3f ms   p90 %.3f ms\n", serial.rows, serial.median,
                serial.p90);
    std::printf("421 system page (%zu rows)      median %.3f ms   p90 %.3f ms\n", page.rows, page.median, page.p90);
    return 0;
}
