#include "web/sites.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "web/gateway_fleet.h"
#include "web/static_fleet.h"

namespace web {

bool add_port_rule(SiteConfig& site, const std::string& rule) {
    size_t eq = rule.find('=');
    std::optional<uint16_t> port = parse_port(eq == std::string::npos ? rule : rule.substr(eq + 1));
    if (!port || eq == 0) return false;
    if (eq == std::string::npos)
        site.device_port = *port;
    else
        site.ports[rule.substr(0, eq)] = *port;
    return true;
}

std::optional<std::vector<SiteConfig>> parse_sites(const std::string& text, std::string* error) {
    std::vector<SiteConfig> sites;
    std::set<std::string> names, gateways;
    std::istringstream in(text);
    int lineno = 0;
    auto bad = [&](const std::string& why) -> std::optional<std::vector<SiteConfig>> {
        *error = std::to_string(lineno) + ": " + why;
        return std::nullopt;
    };
    for (std::string line; std::getline(in, line);) {
        ++lineno;
        std::istringstream words(line);
        std::string name, gateway, rule;
        if (!(words >> name) || name[0] == '#') continue;
        if (!(words >> gateway)) return bad("site " + name + " has no gateway (NAME HOST:PORT [PORT] [ADDRESS=PORT]...)");
        std::optional<FleetDevice> at = parse_device_address(gateway);
        if (!at) return bad("gateway " + gateway + " is not HOST:PORT");
        if (at->host.rfind("127.", 0) != 0)
            return bad("gateway " + gateway + ": the gateway agent runs on this host; give its 127.x address");
        if (!names.insert(name).second) return bad("site " + name + " given twice");
        // One local manager per gateway: a second registration would be refused.
        if (!gateways.insert(at->id).second) return bad("gateway " + gateway + " given for two sites");
        SiteConfig site;
        site.name = name;
        site.gateway_host = at->host;
        site.gateway_port = at->port;
        while (words >> rule)
            if (!add_port_rule(site, rule)) return bad(rule + " is not PORT or ADDRESS=PORT (port 1-65535)");
        sites.push_back(std::move(site));
    }
    if (sites.empty()) {
        lineno = 0;
        return bad("no site listed");
    }
    return sites;
}

std::optional<std::vector<SiteConfig>> read_sites_file(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::stringstream all;
    all << in.rdbuf();
    std::optional<std::vector<SiteConfig>> sites = parse_sites(all.str(), error);
    if (!sites) *error = path + ":" + *error;
    return sites;
}

SitesFleetSource::SitesFleetSource(const std::vector<SiteConfig>& sites, const manager::Options& options,
                                   manager::Millis search_every) {
    for (const SiteConfig& s : sites) {
        manager::Options at = options;
        at.host = s.gateway_host;
        at.port = s.gateway_port;
        auto source = std::make_unique<GatewayFleetSource>(at, s.device_port, s.ports, search_every);
        source->set_site(s.name);
        sources_.push_back(std::move(source));
    }
}

void SitesFleetSource::start(Fleet& fleet) {
    for (auto& s : sources_) s->start(fleet);
}

void SitesFleetSource::stop() {
    for (auto& s : sources_) s->stop();
}

}  // namespace web
