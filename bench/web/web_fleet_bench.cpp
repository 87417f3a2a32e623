// ovekweb's server over a fleet of N synthetic devices, for the fleet page
// benchmark. Prints "serving URL" and then reads commands on standard input:
//   touch K   device K gets a new report now; prints "touched K MS" (wall clock, ms)
//   churn     every device gets a new report (as a whole fleet reporting at once)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "web/fleet.h"
#include "web/server.h"

namespace {
std::string id_of(int k) { return "127.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 2) + ":7000"; }
}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::signal(SIGPIPE, SIG_IGN);
    web::Fleet fleet;
    for (int k = 0; k < n; ++k) {
        web::FleetDevice d;
        d.id = id_of(k);
        d.host = d.id.substr(0, d.id.find(':'));
        d.port = 7000;
        d.model = k % 3 ? "QM-905" : "QM-901";
        d.version = "1." + std::to_string(k % 7);
        d.hostname = "dev-" + std::to_string(k);
        char mac[32];
        std::snprintf(mac, sizeof mac, "00:90:e8:%02x:%02x:%02x", (k >> 16) & 255, (k >> 8) & 255, k & 255);
        d.mac = mac;
        d.groups = {k % 2 ? "plant-a" : "plant-b"};
        d.online = k % 10 != 0;
        d.last_report = "\"2026 12 21 10 :00\" \"1000/2000 3000/4000 5/6\"";
        d.last_report_ms = web::epoch_ms();
        fleet.upsert(d);
    }
    web::ServerConfig cfg;
    cfg.port = 0;
    cfg.static_dir = OVEKWEB_PAGES;
    web::WebServer server(cfg, fleet);
    if (server.bind() < 0) {
        std::fprintf(stderr, "web_fleet_bench: %s\n", server.error().c_str());
        return 1;
    }
    std::thread serve([&] { server.run(); });
    std::printf("serving %s\n", server.url().c_str());
    std::fflush(stdout);
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "touch") {
            int k = 0;
            std::cin >> k;
            int64_t t = web::epoch_ms();
            fleet.update(id_of(k), [&](web::FleetDevice& d) {
                d.last_report = "\"report " + std::to_string(t) + "\"";
                d.last_report_ms = t;
            });
            std::printf("touched %d %lld\n", k, static_cast<long long>(t));
        } else if (cmd == "churn") {
            int64_t t = web::epoch_ms();
            for (int k = 0; k < n; ++k)
                fleet.update(id_of(k), [&](web::FleetDevice& d) { d.last_report_ms = t; });
            std::printf("churned %lld\n", static_cast<long long>(t));
        }
        std::fflush(stdout);
    }
    server.stop();
    serve.join();
    return 0;
}
