// ovekweb: the browser manager. Serves the fleet page and the device pages,
// and talks to every device through the manager library.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/session.h"
#include "web/gateway_fleet.h"
#include "web/metrics.h"
#include "web/server.h"
#include "web/sites.h"
#include "web/static_fleet.h"

#ifndef OVEKWEB_PAGES_DIR
// The build may define another folder. It must be a string literal, because kUsage joins it to the
// help text at compile time.
#define OVEKWEB_PAGES_DIR "web/pages"
#endif

namespace {

const char* kUsage =
    "usage: ovekweb [options]\n"
    "Serves the browser manager: a fleet page of every device the gateway agents on this\n"
    "host have discovered (--gateway, --sites), or of the devices given with --device, and for\n"
    "each device pages of every function its menu lists, after a login with the\n"
    "device's own account.\n"
    "\n"
    "  --listen HOST[:PORT]  address to serve on (default 127.0.0.1:8080; port 0 picks a free one).\n"
    "                        Any address but 127.0.0.1 needs --cert and --key and serves HTTPS only.\n"
    "  --cert FILE           PEM certificate for HTTPS\n"
    "  --key FILE            PEM private key for HTTPS\n"
    "  --gateway HOST:PORT   the gateway agent on this host (a 127.x address): ovekweb registers\n"
    "                        there as the local manager, so no other one (ovekctl devices,\n"
    "                        --via) can be registered while it runs. Repeatable: one per site,\n"
    "                        the site being named HOST:PORT\n"
    "  --sites FILE          the sites, one per line: NAME GATEWAY [PORT] [ADDRESS=PORT]...\n"
    "                        (PORT and ADDRESS=PORT as --device-port, for that site's devices;\n"
    "                        # starts a comment line); with or instead of --gateway\n"
    "  --device-port [ADDRESS=]PORT\n"
    "                        the TCP port on which the gateway's devices take logins (default\n"
    "                        7000); with ADDRESS, the port of that device alone (repeatable;\n"
    "                        devices that share a host each listen on a port of their own)\n"
    "  --device HOST:PORT    a device of the fleet (repeatable), watched over a connection of its\n"
    "                        own; instead of --gateway\n"
    "  --primary-key HEX     the devices' primary key, 32 hex digits (default: the agent's default)\n"
    "  --pages DIR           folder of the pages (default: PREFIX/share/ovekagent/web when\n"
    "                        installed, else " OVEKWEB_PAGES_DIR ")\n"
    "  --metrics-token-file FILE\n"
    "                        GET /metrics (Prometheus' text format) wants the token on the file's\n"
    "                        first line as \"Authorization: Bearer TOKEN\"; without it /metrics\n"
    "                        is open as the fleet's interface is\n"
    "  --charts DIR          folder of Debian's libjs-chart.js, which draws the device page's\n"
    "                        charts (default /usr/share/javascript/chart.js)\n"
    "  --data DIR            ovekweb's data folder: the rollouts' state (rollouts.db) and images\n"
    "                        (default $XDG_STATE_HOME/ovekweb, else ~/.local/state/ovekweb)\n"
    "  --session-idle SECS   a browser's session (and the device passwords it holds) ends after\n"
    "                        this long without a request (default 1800)\n"
    "  -h, --help            this text\n"
    "\n"
    "Device passwords are kept in memory only, in the session of the browser that gave them;\n"
    "a rollout's password in memory only, for as long as the rollout runs or is paused.\n";

// The pages installed beside the program (PREFIX/bin/ovekweb and
// PREFIX/share/ovekagent/web), else those of the source tree it was built from.
std::string default_pages_dir() {
    char exe[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. From
    // /usr/bin/ovekweb the first cut leaves /usr/bin, the second /usr, and the folder tried is
    // /usr/share/ovekagent/web.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        std::string installed = dir.substr(0, dir.rfind('/')) + "/share/ovekagent/web";
        // A readable index.html decides, since WebServer::bind refuses a folder without one.
        if (access((installed + "/index.html").c_str(), R_OK) == 0) return installed;
    }
    return OVEKWEB_PAGES_DIR;
}

std::string default_data_dir() {
    const char* x = std::getenv("XDG_STATE_HOME");
    if (x && *x) return std::string(x) + "/ovekweb";
    const char* h = std::getenv("HOME");
    return std::string(h && *h ? h : ".") + "/.local/state/ovekweb";
}

// Callers return this value from main: 2 stands for a wrong command line, 1 for a server that
// could not bind or run.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "ovekweb: %s\n(ovekweb --help tells the options)\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    web::ServerConfig config;
    config.static_dir = default_pages_dir();
    config.data_dir = default_data_dir();
    std::vector<web::FleetDevice> devices;
    std::vector<web::FleetDevice> gateways;  // host and port of each --gateway agent
    std::vector<web::SiteConfig> file_sites;  // from --sites
    uint16_t device_port = 7000;
    std::map<std::string, uint16_t> device_ports;  // by device address, where it differs
    bool device_port_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--listen") {
            if (!value(v)) return usage_error("--listen needs HOST[:PORT]");
            size_t colon = v.rfind(':');
            if (colon == std::string::npos) {
                config.host = v;
            } else {
                std::optional<uint16_t> port = web::parse_port(v.substr(colon + 1), 0);
                if (!port) return usage_error("bad port in --listen " + v);
                config.host = v.substr(0, colon);
                config.port = *port;
            }
        } else if (a == "--cert") {
            if (!value(config.cert_file)) return usage_error("--cert needs a file");
        } else if (a == "--key") {
            if (!value(config.key_file)) return usage_error("--key needs a file");
        } else if (a == "--pages") {
            if (!value(config.static_dir)) return usage_error("--pages needs a folder");
        } else if (a == "--device") {
            if (!value(v)) return usage_error("--device needs HOST:PORT");
            std::optional<web::FleetDevice> d = web::parse_device_address(v);
            if (!d) return usage_error("--device " + v + " is not HOST:PORT");
            devices.push_back(*d);
        } else if (a == "--gateway") {
            if (!value(v)) return usage_error("--gateway needs HOST:PORT");
            std::optional<web::FleetDevice> gateway = web::parse_device_address(v);
            if (!gateway) return usage_error("--gateway " + v + " is not HOST:PORT");
            if (gateway->host.rfind("127.", 0) != 0)
                return usage_error("--gateway " + v + ": the gateway agent runs on this host; give its 127.x address");
            gateways.push_back(*gateway);
        } else if (a == "--sites") {
            if (!value(v)) return usage_error("--sites needs a file");
            std::string why;
            std::optional<std::vector<web::SiteConfig>> sites = web::read_sites_file(v, &why);
            if (!sites) return usage_error("--sites: " + why);
            file_sites.insert(file_sites.end(), sites->begin(), sites->end());
        } else if (a == "--metrics-token-file") {
            if (!value(v)) return usage_error("--metrics-token-file needs a file");
            std::string why;
            config.metrics_token = web::read_token_file(v, &why);
            if (config.metrics_token.empty()) return usage_error("--metrics-token-file: " + why);
        } else if (a == "--device-port") {
            if (!value(v)) return usage_error("--device-port needs [ADDRESS=]PORT");
            size_t eq = v.find('=');
            std::optional<uint16_t> port = web::parse_port(eq == std::string::npos ? v : v.substr(eq + 1));
            if (!port || eq == 0) return usage_error("--device-port " + v + " is not [ADDRESS=]PORT (port 1-65535)");
            device_port_given = true;
            if (eq == std::string::npos)
                device_port = *port;
            else
                device_ports[v.substr(0, eq)] = *port;
        } else if (a == "--primary-key") {
            if (!value(v)) return usage_error("--primary-key needs 32 hex digits");
            auto key = manager::parse_primary_key(v);
            if (!key) return usage_error(key.error().text);
            config.device_options.primary_key = *key;
        } else if (a == "--charts") {
            if (!value(v) || v.empty()) return usage_error("--charts needs a folder");
            config.chart_dir = v;
        } else if (a == "--data") {
            if (!value(v) || v.empty()) return usage_error("--data needs a folder");
            config.data_dir = v;
        } else if (a == "--session-idle") {
            if (!value(v) || v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(v.c_str()) < 1)
                return usage_error("--session-idle needs a number of seconds");
            config.session_idle = std::chrono::seconds(std::atoi(v.c_str()));
        } else {
            return usage_error("unknown option " + a);
        }
    }

    // Each --gateway is a site named by its address, with the --device-port rules.
    std::vector<web::SiteConfig> sites = file_sites;
    for (const web::FleetDevice& g : gateways) {
        web::SiteConfig site{g.id, g.host, g.port, device_port, device_ports};
        sites.push_back(site);
    }
    for (size_t i = 0; i < sites.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            if (sites[i].name == sites[j].name) return usage_error("site " + sites[i].name + " given twice");
            if (sites[i].gateway_host == sites[j].gateway_host && sites[i].gateway_port == sites[j].gateway_port)
                return usage_error("gateway " + sites[i].gateway_host + ":" + std::to_string(sites[i].gateway_port) +
                                   " given for two sites (" + sites[j].name + ", " + sites[i].name + ")");
        }
    if (!sites.empty() && !devices.empty()) return usage_error("--gateway (or --sites) and --device do not go together");
    if (gateways.empty() && device_port_given)
        return usage_error("--device-port tells where a gateway's devices take logins: it needs --gateway");
    if (sites.empty() && devices.empty())
        return usage_error("no fleet: give --gateway HOST:PORT, --sites FILE or --device HOST:PORT");

    // Every worker thread would otherwise keep a malloc arena of its own, each
    // holding the largest answer it built: with a 1,000-device fleet, 266 MiB
    // after a hundred whole-fleet requests instead of 18 MiB.
    mallopt(M_ARENA_MAX, 2);
    std::signal(SIGPIPE, SIG_IGN);
    // Only this thread takes the stop signals; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    web::Fleet fleet;
    std::unique_ptr<web::FleetSource> source;
    if (!sites.empty()) {
        source = std::make_unique<web::SitesFleetSource>(sites, config.device_options);
    } else {
        source = std::make_unique<web::StaticFleetSource>(devices, config.device_options);
    }
    web::WebServer server(config, fleet);
    if (server.bind() < 0) {
        std::fprintf(stderr, "ovekweb: %s\n", server.error().c_str());
        return 1;
    }
    source->start(fleet);
    std::printf("ovekweb: serving %s\n", server.url().c_str());
    std::fflush(stdout);
    bool served = true;
    std::thread serve([&] { served = server.run(); });
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    serve.join();
    source->stop();
    return served ? 0 : 1;
}
