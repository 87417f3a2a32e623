#include "web/metrics.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>

namespace web {

namespace {

bool read_pair(const char*& p, uint64_t& a, uint64_t& b) {
    char* end = nullptr;
    if (*p < '0' || *p > '9') return false;
    a = std::strtoull(p, &end, 10);
    if (*end != '/') return false;
    p = end + 1;
    if (*p < '0' || *p > '9') return false;
    b = std::strtoull(p, &end, 10);
    p = end;
    return true;
}

// The state a row's devices count under: a gateway that cannot be reached
// says nothing of its devices, which is not the same as their being off.
const char* state_of(const FleetDevice& d) {
    if (d.online) return "online";
    return d.gateway_unreachable ? "gateway_unreachable" : "offline";
}

void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

std::optional<ReportFigures> parse_report(const std::string& payload) {
    // The quoted time text, a blank, then the quoted figures.
    if (payload.size() < 2 || payload[0] != '"') return std::nullopt;
    size_t close = payload.find('"', 1);
    if (close == std::string::npos || payload.compare(close + 1, 2, " \"") != 0) return std::nullopt;
    const char* p = payload.c_str() + close + 3;
    ReportFigures f;
    if (!read_pair(p, f.mem_free_kib, f.mem_total_kib) || *p++ != ' ' || !read_pair(p, f.disk_free_kib, f.disk_total_kib) ||
        *p++ != ' ' || !read_pair(p, f.buffers_kib, f.shared_kib) || std::strcmp(p, "\"") != 0)
        return std::nullopt;
    return f;
}

std::string label_value(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void RolloutGauges::set(const std::string& rollout, const RolloutState& state) {
    std::lock_guard lock(mu_);
    rows_[rollout] = state;
}

void RolloutGauges::remove(const std::string& rollout) {
    std::lock_guard lock(mu_);
    rows_.erase(rollout);
}

std::map<std::string, RolloutState> RolloutGauges::all() const {
    std::lock_guard lock(mu_);
    return rows_;
}

void Metrics::count_request(const std::string& method, int status) {
    std::lock_guard lock(mu_);
    ++requests_[{method, status}];
}

std::shared_ptr<void> Metrics::stream_opened() {
    ++streams_open_;
    ++streams_total_;
    return std::shared_ptr<void>(nullptr, [this](void*) { --streams_open_; });
}

std::string Metrics::render(const std::vector<FleetDevice>& rows, int64_t now_ms) const {
    std::string out;
    out.reserve(256 + rows.size() * 600);

    // Every (site, model, version) seen gets all three states, zeros
    // included, so that a rule over "offline" sees 0 rather than no series.
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, uint64_t>> counts;
    for (const FleetDevice& d : rows) {
        auto& c = counts[{d.site, d.model, d.version}];
        for (const char* s : {"online", "offline", "gateway_unreachable"}) c.emplace(s, 0);
        ++c[state_of(d)];
    }
    header(out, "ovekweb_devices", "gauge", "Devices of the fleet by site, model, firmware version and state.");
    for (const auto& [key, states] : counts) {
        const auto& [site, model, version] = key;
        std::string labels = "site=\"" + label_value(site) + "\",model=\"" + label_value(model) + "\",version=\"" +
                             label_value(version) + "\"";
        for (const auto& [state, n] : states)
            out += "ovekweb_devices{" + labels + ",state=\"" + state + "\"} " + std::to_string(n) + "\n";
    }

    // Per device: labels that name it, then its figures.
    auto device_labels = [](const FleetDevice& d) {
        return "site=\"" + label_value(d.site) + "\",device=\"" + label_value(d.id) + "\",hostname=\"" +
               label_value(d.hostname) + "\"";
    };
    header(out, "ovekweb_device_up", "gauge", "1 while the device is connected (to its gateway, or to ovekweb).");
    for (const FleetDevice& d : rows) out += "ovekweb_device_up{" + device_labels(d) + "} " + (d.online ? "1\n" : "0\n");
    header(out, "ovekweb_device_last_report_age_seconds", "gauge",
           "Seconds since the device's last clock and memory report reached ovekweb.");
    for (const FleetDevice& d : rows) {
        if (d.last_report_ms <= 0) continue;
        char age[32];
        std::snprintf(age, sizeof age, "%.3f", static_cast<double>(now_ms - d.last_report_ms) / 1000.0);
        out += "ovekweb_device_last_report_age_seconds{" + device_labels(d) + "} " + age + "\n";
    }
    const struct {
        const char* name;
        const char* help;
        uint64_t ReportFigures::*field;
    } figures[] = {
        {"ovekweb_device_memory_free_bytes", "Free main memory in the device's last report.", &ReportFigures::mem_free_kib},
        {"ovekweb_device_memory_total_bytes", "Main memory in the device's last report.", &ReportFigures::mem_total_kib},
        {"ovekweb_device_disk_free_bytes", "Free space of the file system holding /home, from the last report.",
         &ReportFigures::disk_free_kib},
        {"ovekweb_device_disk_total_bytes", "Size of the file system holding /home, from the last report.",
         &ReportFigures::disk_total_kib},
    };
    std::vector<std::pair<const FleetDevice*, ReportFigures>> reported;
    for (const FleetDevice& d : rows)
        if (std::optional<ReportFigures> f = parse_report(d.last_report)) reported.emplace_back(&d, *f);
    for (const auto& fig : figures) {
        header(out, fig.name, "gauge", fig.help);
        for (const auto& [d, f] : reported)
            out += std::string(fig.name) + "{" + device_labels(*d) + "} " + std::to_string(f.*fig.field * 1024) + "\n";
    }

    header(out, "ovekweb_rollout_devices", "gauge",
           "Devices of each rollout by state: total, done, failed and running, as its engine reports them.");
    for (const auto& [name, r] : rollouts_.all()) {
        std::string l = "ovekweb_rollout_devices{rollout=\"" + label_value(name) + "\",state=\"";
        out += l + "total\"} " + std::to_string(r.total) + "\n";
        out += l + "done\"} " + std::to_string(r.done) + "\n";
        out += l + "failed\"} " + std::to_string(r.failed) + "\n";
        out += l + "running\"} " + std::to_string(r.running) + "\n";
    }

    header(out, "ovekweb_http_requests_total", "counter", "HTTP requests ovekweb answered, by method and status.");
    {
        std::lock_guard lock(mu_);
        for (const auto& [key, n] : requests_)
            out += "ovekweb_http_requests_total{method=\"" + label_value(key.first) + "\",code=\"" +
                   std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
    }
    header(out, "ovekweb_event_streams_open", "gauge", "Fleet event streams (pages) open now.");
    out += "ovekweb_event_streams_open " + std::to_string(streams_open_.load()) + "\n";
    header(out, "ovekweb_event_streams_total", "counter", "Fleet event streams opened since start.");
    out += "ovekweb_event_streams_total " + std::to_string(streams_total_.load()) + "\n";
    return out;
}

std::string read_token_file(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return "";
    }
    std::string token;
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    if (token.empty()) *error = path + " holds no token on its first line";
    return token;
}

}  // namespace web
