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
// How long a new registration may take to list again what the last one listed.
constexpr seconds kRebuild{5};
constexpr milliseconds kApplyEvery{250};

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
    auto now = steady_clock::now();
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
        unconfirmed_.erase(d.id);
        // Written only when the registry says something new of the device: a
        // round caused by another device leaves its row alone, and so does
        // what the server learnt later (a version or host name read at a
        // login is fresher than the description the device gave on connecting).
        auto seen = applied_.find(d.id);
        if (seen != applied_.end() && same_description(seen->second, d) && listed_.count(d.id)) continue;
        applied_[d.id] = d;
        offline_.erase(d.id);
        // A row the fleet holds keeps its last report and what else it learnt.
        bool known = fleet.update(d.id, [&](FleetDevice& row) {
            row.model = d.model;
            row.version = d.version;
            row.hostname = d.hostname;
            row.mac = d.mac;
            row.groups = d.groups;
            row.site = d.site;
            row.online = true;
            row.gateway_unreachable = false;
        });
        if (!known) fleet.upsert(d);
    }
    // While a new registration is rebuilt, what it has not listed yet stays as it was.
    for (const std::string& id : unconfirmed_) listed.insert(id);
    for (const std::string& id : listed_)
        if (!listed.count(id)) take_offline(fleet, id, now);
    listed_ = std::move(listed);
    tidy(fleet);
}

void GatewayFleetSource::take_offline(Fleet& fleet, const std::string& id, steady_clock::time_point now,
                                      bool unreachable) {
    fleet.update(id, [&](FleetDevice& d) {
        d.online = false;
        d.gateway_unreachable = unreachable;
    });
    offline_.emplace(id, now);
    went_offline(now);
}

void GatewayFleetSource::end_rebuild(Fleet& fleet) {
    auto now = steady_clock::now();
    for (const std::string& id : unconfirmed_)
        if (listed_.erase(id)) take_offline(fleet, id, now);
    unconfirmed_.clear();
    tidy(fleet);
}

void GatewayFleetSource::tidy(Fleet& fleet) {
    std::map<std::string, std::vector<std::string>> by_mac;  // listed ids by MAC
    for (const std::string& id : listed_)
        if (auto it = applied_.find(id); it != applied_.end() && !it->second.mac.empty())
            by_mac[it->second.mac].push_back(id);
    auto forget = [&](const std::string& id) {
        fleet.remove(id);
        applied_.erase(id);
        offline_.erase(id);
    };
    // A device that came back under another name (a new address) is that row now.
    for (auto it = offline_.begin(); it != offline_.end();) {
        const std::string id = (it++)->first;
        auto a = applied_.find(id);
        if (a != applied_.end() && !a->second.mac.empty() && by_mac.count(a->second.mac)) forget(id);
    }
    while (offline_.size() > kMaxOffline) {
        auto oldest = offline_.begin();
        for (auto it = offline_.begin(); it != offline_.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        forget(oldest->first);
    }
    // Two listed names with one MAC are told apart only by that: each row says so.
    for (const std::string& id : listed_) {
        std::vector<std::string> others;
        if (auto a = applied_.find(id); a != applied_.end() && !a->second.mac.empty())
            for (const std::string& other : by_mac[a->second.mac])
                if (other != id && others.size() < kMaxSameMac) others.push_back(other);
        if (applied_[id].same_mac == others) continue;
        applied_[id].same_mac = others;
        fleet.update(id, [&](FleetDevice& d) { d.same_mac = others; });
    }
}

void GatewayFleetSource::went_offline(steady_clock::time_point now) {
    went_offline_ = now;
    // The round the gateway makes itself as a device leaves can come before
    // a restarting device listens again: the first search follows soon.
    next_search_ = std::min(next_search_, now + kFirstSearch);
}

void GatewayFleetSource::all_offline(Fleet& fleet) {
    // Not known to be off: the gateway that would say so is gone.
    auto now = steady_clock::now();
    for (const std::string& id : listed_) take_offline(fleet, id, now, true);
    listed_.clear();
    unconfirmed_.clear();
    tidy(fleet);
}

void GatewayFleetSource::run(Fleet& fleet) {
    const std::string where = gateway_.host + ":" + std::to_string(gateway_.port);
    std::string last_error;
    Retry retry(stop_);
    while (!stop_) {
        manager::Result<manager::Session> s = manager::Session::open_local(gateway_, "MNGR");
        if (!s) {
            // The gateway is gone, not just our connection to it: nothing it listed is known to be there.
            if (!listed_.empty()) all_offline(fleet);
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
        // Groups that closed since the fleet was last brought in line: a flood of
        // registrations is read as fast as it comes and applied once it pauses
        // (or every kApplyEvery), not walked once per group.
        bool dirty = false;
        auto applied_at = steady_clock::now();
        // A round at once draws the devices that are not connected yet.
        (void)s->send(kTagSearch, "");
        next_search_ = steady_clock::now() + search_every_;
        while (!stop_) {
            manager::Result<manager::Message> m = s->receive(dirty ? Millis(0) : Retry::kPoll);
            if (!m && m.error().code != manager::Errc::timeout) {
                std::fprintf(stderr, "ovekweb: gateway %s: %s; registering again\n", where.c_str(),
                             m.error().text.c_str());
                break;
            }
            if (m) {
                if (std::optional<manager::RelayedReport> r = manager::relayed_report(*m)) {
                    // Kept only on a row of the fleet: a name that is no device (an application's,
                    // one never listed) costs nothing, however many there are.
                    std::string id = id_of(r->device);
                    if (applied_.count(id)) {
                        std::string payload = r->payload.substr(0, kMaxReport);
                        int64_t ms = epoch_ms();
                        fleet.update(id, [&](FleetDevice& d) {
                            d.last_report = payload;
                            d.last_report_ms = ms;
                        });
                    }
                } else if (table.feed(*m) && m->tag == kTagGroupEnd) {
                    dirty = true;
                }
            }
            auto now = steady_clock::now();
            if (dirty && (!m || now - applied_at >= kApplyEvery)) {
                apply(fleet, table);
                dirty = false;
                applied_at = now;
            }
            if (!unconfirmed_.empty() && now >= rebuild_until_) end_rebuild(fleet);
            // Every listed id has been applied: more applied than listed means some are
            // offline. A device back from a restart connects within seconds of
            // a search; one still gone after a while is left to the gateway's
            // own rounds, so that a dead device does not keep the network busy.
            bool missing = !offline_.empty();
            if (missing && now - went_offline_ < kSearchFor && now >= next_search_) {
                (void)s->send(kTagSearch, "");
                next_search_ = now + search_every_;
            }
        }
        // The gateway dropped us (a full output queue, say) or went away: the rows
        // stand while we register again, and the new registry confirms them.
        unconfirmed_.insert(listed_.begin(), listed_.end());
        rebuild_until_ = steady_clock::now() + kRebuild;
    }
}

}  // namespace web
