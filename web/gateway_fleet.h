// The fleet of a gateway: ovekweb registers with the gateway's agent as its
// local manager ("MNGR", over loopback) and keeps one row per device in the
// registry the gateway sends (tags 91 and 92), with the devices' clock and
// memory reports as it relays them (99 "NAME 98 ..."). A device the registry
// no longer lists stays in the fleet as offline; for two minutes after a
// device went offline the source asks the gateway for an announcement round
// (tag 90) every few seconds, so that a restarted device is back within
// seconds instead of at the gateway's next minute.
//
// When the gateway drops the connection, its rows stand as they were while
// ovekweb registers again (up to five seconds for the new registry to list
// them); when the gateway cannot be reached at all, its rows go offline as
// "gateway unreachable", since no one can say what the devices do.
//
// The registry names a device by its address only. A browser's login goes to
// the device directly, at that address and the TCP port the device listens
// on: one port for all (the agent's default, 7000, unless told otherwise),
// or a port of its own where several devices share a host (an agent listens
// on every address, so simulated devices on one machine need a port each).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "manager/gateway.h"
#include "manager/session.h"
#include "web/fleet.h"

namespace web {

class GatewayFleetSource : public FleetSource {
public:
    // Offline rows kept at most; the longest gone go first.
    static constexpr size_t kMaxOffline = 1024;
    // A report is a line of about 50 characters: anything longer is cut to this.
    static constexpr size_t kMaxReport = 256;
    // Other rows a row names as having its MAC, at most.
    static constexpr size_t kMaxSameMac = 8;
    // gateway: the gateway agent's address on this host (127.x) and port,
    // with the timeouts to use. device_port: where its devices take logins;
    // ports: the devices that take them elsewhere, by address.
    GatewayFleetSource(manager::Options gateway, uint16_t device_port, std::map<std::string, uint16_t> ports = {},
                       manager::Millis search_every = manager::Millis(5000));
    ~GatewayFleetSource() override;
    void start(Fleet& fleet) override;
    void stop() override;

    // The fleet's id of the device the gateway names address.
    std::string id_of(const std::string& address) const;
    uint16_t port_of(const std::string& address) const;
    // The site its rows name (before start); a fleet of several gateways tells them apart by it.
    void set_site(std::string site) { site_ = std::move(site); }

private:
    void run(Fleet& fleet);
    // Brings the fleet in line with the table after a registry group closed.
    void apply(Fleet& fleet, const manager::DeviceTable& table);
    void all_offline(Fleet& fleet);
    // unreachable: the gateway is gone, so whether the device is there is unknown.
    void take_offline(Fleet& fleet, const std::string& id, std::chrono::steady_clock::time_point now,
                      bool unreachable = false);
    // Ids not yet listed again after a registration ended: offline now.
    void end_rebuild(Fleet& fleet);
    // One row per device: an offline row whose MAC is listed under another
    // name goes, rows listed with one MAC name each other, and the oldest
    // offline rows go past a bound.
    void tidy(Fleet& fleet);
    // Starts the searches for a device that has just gone offline.
    void went_offline(std::chrono::steady_clock::time_point now);

    manager::Options gateway_;
    uint16_t device_port_;
    std::map<std::string, uint16_t> ports_;
    manager::Millis search_every_;
    std::string site_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::set<std::string> listed_;                // ids in the last registry round
    std::map<std::string, FleetDevice> applied_;  // what the registry last said of each row this source made
    std::map<std::string, std::chrono::steady_clock::time_point> offline_;  // rows the registry no longer lists, since
    // After the gateway dropped the connection: the ids listed before, until
    // the new registration lists them again or rebuild_until_ passes.
    std::set<std::string> unconfirmed_;
    std::chrono::steady_clock::time_point rebuild_until_;
    std::chrono::steady_clock::time_point went_offline_;  // when a device last went offline
    std::chrono::steady_clock::time_point next_search_;   // the next tag 90, while a device is offline
};

}  // namespace web
