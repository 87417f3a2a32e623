/*
 * Keeps one thread per configured device, which holds a connection open and turns connects, failed
 * attempts and reports into changes to that device's fleet row. start() adds each row before
 * launching its thread, so updates by id follow the insert. The threads run until stop() raises
 * the shared stop_ flag and joins them.
 */
#include "web/static_fleet.h"

#include <chrono>
#include <cstdlib>

#include "manager/address.h"

namespace web {

using namespace std::chrono;

namespace {
constexpr uint16_t kTagReport = 98;
}  // namespace

std::optional<uint16_t> parse_port(const std::string& text, long lowest) {
    // Digits only, because strtol would also take signs and leading spaces; five characters at
    // most, so 65536 gets through here and fails the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long p = std::strtol(text.c_str(), nullptr, 10);
    if (p < lowest || p > 65535) return std::nullopt;
    return static_cast<uint16_t>(p);
}

std::optional<FleetDevice> parse_device_address(const std::string& text) {
    // Splitting at the last colon lets the host contain colons: "::1:830" gives "::1" and 830.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::optional<uint16_t> port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    FleetDevice d;
    d.host = text.substr(0, colon);
    d.port = *port;
    // Built from the parsed number, so "h:0830" and "h:830" share the id "h:830".
    d.id = d.host + ":" + std::to_string(*port);
    return d;
}

StaticFleetSource::StaticFleetSource(std::vector<FleetDevice> devices, manager::Options base)
    : devices_(std::move(devices)), base_(std::move(base)) {}

StaticFleetSource::~StaticFleetSource() { stop(); }

void StaticFleetSource::start(Fleet& fleet) {
    stop_ = false;
    for (const FleetDevice& d : devices_) {
        fleet.upsert(d);
        // The device is copied but the fleet is held by reference, so it must outlive the threads.
        threads_.emplace_back([this, &fleet, d] { watch(fleet, d); });
    }
}

void StaticFleetSource::stop() {
    // Must precede the joins, since the watch loops end only on this flag.
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void StaticFleetSource::watch(Fleet& fleet, FleetDevice device) {
    manager::Options o = base_;
    o.host = device.host;
    o.port = device.port;
    o.connect_timeout = std::min(o.connect_timeout, milliseconds(2000));
    Retry retry(stop_);
    while (!stop_) {
        manager::Result<std::string> src = manager::default_source(o.host);
        // If the lookup fails, the source from the previous round stays in use.
        if (src) o.source = *src;
        manager::Result<manager::Session> s = manager::Session::open(o);
        if (!s) {
            fleet.update(device.id, [](FleetDevice& d) { d.online = false; });
            retry.wait();
            continue;
        }
        retry.reset();
        fleet.update(device.id, [](FleetDevice& d) { d.online = true; });
        while (!stop_) {
            manager::Result<manager::Message> m = s->receive(Retry::kPoll);
            if (!m) {
                // A quiet device is not a lost one; the timeout just gives the loop a chance to
                // see stop_.
                if (m.error().code == manager::Errc::timeout) continue;
                break;  // closed: try again at once, offline only when that fails
            }
            if (m->tag == kTagReport) {
                std::string text = m->payload;
                int64_t when = epoch_ms();
                fleet.update(device.id, [&](FleetDevice& d) {
                    d.last_report = text;
                    d.last_report_ms = when;
                    d.online = true;
                });
            }
        }
    }
}

}  // namespace web
