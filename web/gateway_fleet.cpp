#include "web/gateway_fleet.h"

#include <chrono>
#include <cstdio>

namespace web {

using namespace std::chrono;
using manager::Millis;

namespace {
constexpr uint16_t kTagSearch = 90, kTagGroupEnd = 92;
// How long after a device went offline the source keeps searching for it,
// and how soon the first search follows its leaving.
constexpr minutes kSearchFor{2};
constexpr milliseconds kFirstSearch{1000};

// What a registry round says of a device (its id, and so its address, being the same).
bool same_description(const FleetDevice& a, const FleetDevice& b) {
    return a.model == b.model && a.version == b.version && a.hostname == b.hostname && a.mac == b.mac &&
           a.groups == b.groups;
}
}  // namespace

GatewayFleetSource::GatewayFleetSource(manager::Options gateway, uint16_t device_port,
                                       std::map<std::string, uint16_t> ports, Millis search_every)
    : gateway_(std::move(gateway)), device_port_(device_port), ports_(std::move(ports)), search_every_(search_every) {}

GatewayFleetSource::~GatewayFleetSource() { stop(); }

uint16_t GatewayFleetSource::port_of(const std::string& address) const {
    auto it = ports_.find(address);
    return it == ports_.end() ? device_port_ : it->second;
}

std::string GatewayFleetSource::id_of(const std::string& address) const {
    return address + ":" + std::to_string(port_of(address));
}

void GatewayFleetSource::start(Fleet& fleet) {
    stop_ = false;
    thread_ = std::thread([this, &fleet] { run(fleet); });
}

void GatewayFleetSource::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void GatewayFleetSource::apply(Fleet& fleet, const manager::DeviceTable& table) {
    std::set<std::string> listed;
    for (const manager::DeviceRow& r : table.devices()) {
        FleetDevice d;
        d.id = id_of(r.address);
        d.host = r.address;
        d.port = port_of(r.address);
        d.model = r.model;
        d.version = r.version;
        d.hostname = r.hostname;
        d.mac = r.mac;
        d.groups = r.groups;
        d.online = true;
        d.site = site_;
        listed.insert(d.id);
        // Written only when the registry says something new of the device: a
        // round caused by another device leaves its row alone, and so does
        // what the server learnt later (a version or host name read at a
        // login is fresher than the description the device gave on connecting).
        auto seen = applied_.find(d.id);
        if (seen != applied_.end() && same_description(seen->second, d) && listed_.count(d.id)) continue;
        applied_[d.id] = d;
        // A report that came before the device's first row.
        if (auto it = reports_.find(r.address); it != reports_.end()) {
            d.last_report = it->second.payload;
            d.last_report_ms = it->second.ms;
        }
        fleet.upsert(d);
    }
    for (const std::string& id : listed_)
        if (!listed.count(id)) {
            fleet.update(id, [](FleetDevice& d) { d.online = false; });
            went_offline(steady_clock::now());
        }
    listed_ = std::move(listed);
}

void GatewayFleetSource::went_offline(steady_clock::time_point now) {
    went_offline_ = now;
    // The round the gateway makes itself as a device leaves can come before
    // a restarting device listens again: the first search follows soon.
    next_search_ = std::min(next_search_, now + kFirstSearch);
}

void GatewayFleetSource::all_offline(Fleet& fleet) {
    // Not known to be off: the gateway that would say so is gone.
    for (const std::string& id : listed_)
        fleet.update(id, [](FleetDevice& d) {
            d.online = false;
            d.gateway_unreachable = true;
        });
    listed_.clear();
    went_offline(steady_clock::now());
}

void GatewayFleetSource::run(Fleet& fleet) {
    const std::string where = gateway_.host + ":" + std::to_string(gateway_.port);
    std::string last_error;
    Retry retry(stop_);
    while (!stop_) {
        manager::Result<manager::Session> s = manager::Session::open_local(gateway_, "MNGR");
        if (!s) {
            // Said once per kind of failure, not at every attempt.
            if (s.error().text != last_error) {
                std::fprintf(stderr, "ovekweb: gateway %s: %s; trying again\n", where.c_str(), s.error().text.c_str());
                last_error = s.error().text;
            }
            retry.wait();
            continue;
        }
        std::fprintf(stderr, "ovekweb: gateway %s: registered as its local manager\n", where.c_str());
        last_error.clear();
        retry.reset();
        manager::DeviceTable table;
        // A round at once draws the devices that are not connected yet.
        (void)s->send(kTagSearch, "");
        next_search_ = steady_clock::now() + search_every_;
        while (!stop_) {
            manager::Result<manager::Message> m = s->receive(Retry::kPoll);
            if (!m && m.error().code != manager::Errc::timeout) {
                std::fprintf(stderr, "ovekweb: gateway %s: %s; registering again\n", where.c_str(),
                             m.error().text.c_str());
                break;
            }
            if (m) {
                if (std::optional<manager::RelayedReport> r = manager::relayed_report(*m)) {
                    // As a device watched directly would show it: the payload as sent.
                    Report& kept = reports_[r->device];
                    kept = Report{r->payload, epoch_ms()};
                    fleet.update(id_of(r->device), [&](FleetDevice& d) {
                        d.last_report = kept.payload;
                        d.last_report_ms = kept.ms;
                    });
                } else if (table.feed(*m) && m->tag == kTagGroupEnd) {
                    apply(fleet, table);
                }
            }
            // Every listed id has been applied: more applied than listed means some are
            // offline. A device back from a restart connects within seconds of
            // a search; one still gone after a while is left to the gateway's
            // own rounds, so that a dead device does not keep the network busy.
            bool missing = applied_.size() > listed_.size();
            auto now = steady_clock::now();
            if (missing && now - went_offline_ < kSearchFor && now >= next_search_) {
                (void)s->send(kTagSearch, "");
                next_search_ = now + search_every_;
            }
        }
        all_offline(fleet);
    }
}

}  // namespace web
