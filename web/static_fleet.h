// A fleet of the devices named on the command line. Each device is watched
// over its own connection (key agreement only, no login): the device counts
// as online while that connection stands, and its clock and memory reports
// (tag 98, every five seconds) are the row's last report.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "manager/session.h"
#include "web/fleet.h"

namespace web {

class StaticFleetSource : public FleetSource {
public:
    // base holds the primary key and timeouts; host and port come from each device.
    StaticFleetSource(std::vector<FleetDevice> devices, manager::Options base);
    ~StaticFleetSource() override;
    void start(Fleet& fleet) override;
    void stop() override;

private:
    void watch(Fleet& fleet, FleetDevice device);

    std::vector<FleetDevice> devices_;
    manager::Options base_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A decimal TCP port from lowest to 65535.
std::optional<uint16_t> parse_port(const std::string& text, long lowest = 1);
// "HOST:PORT" (port 1-65535) to a row without anything else known.
std::optional<FleetDevice> parse_device_address(const std::string& text);

}  // namespace web
