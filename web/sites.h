// A fleet of several sites: each site a gateway agent on this host with its
// own rule for the ports its devices take logins on, read from --gateway
// options or a sites file, and one fleet source over all their gateways.
//
// The sites file: one site per line, "NAME GATEWAY [PORT] [ADDRESS=PORT]...",
// "#" starts a comment line, blank lines are skipped. PORT is where the
// site's devices take logins (7000 unless given), ADDRESS=PORT a device that
// takes them elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/session.h"
#include "web/fleet.h"

namespace web {

struct SiteConfig {
    std::string name;
    std::string gateway_host;  // a 127.x address: the gateway agent runs on this host
    uint16_t gateway_port = 0;
    uint16_t device_port = 7000;
    std::map<std::string, uint16_t> ports;  // devices that take logins elsewhere, by address
};

// Takes one device port rule ("PORT" or "ADDRESS=PORT") into site; false when it is neither.
bool add_port_rule(SiteConfig& site, const std::string& rule);

// Parses a sites file's text. None with *error = "LINE: why" on the first bad line.
std::optional<std::vector<SiteConfig>> parse_sites(const std::string& text, std::string* error);
// Reads and parses the file at path; *error names the file.
std::optional<std::vector<SiteConfig>> read_sites_file(const std::string& path, std::string* error);

// One source over several: starts and stops each of them.
class SitesFleetSource : public FleetSource {
public:
    SitesFleetSource(const std::vector<SiteConfig>& sites, const manager::Options& options,
                     manager::Millis search_every = manager::Millis(5000));
    void start(Fleet& fleet) override;
    void stop() override;

private:
    std::vector<std::unique_ptr<FleetSource>> sources_;
};

}  // namespace web
