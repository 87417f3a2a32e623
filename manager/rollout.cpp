#include "manager/rollout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fnmatch.h>

#include "firmware/product.h"

namespace manager::rollout {

namespace {
// Shares are compared in hundredths of a percent, so 0.1 + 0.2 never decides.
constexpr double kEps = 1e-9;
}

std::optional<Amount> parse_amount(std::string_view text) {
    Amount a;
    if (!text.empty() && text.back() == '%') {
        a.percent = true;
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 12) return std::nullopt;
    size_t dot = text.find('.');
    if (text.find_first_not_of("0123456789.") != std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos)
        return std::nullopt;
    if (dot != std::string_view::npos && (!a.percent || dot == 0 || text.size() - dot - 1 > 2 || dot + 1 == text.size()))
        return std::nullopt;
    a.value = std::stod(std::string(text));
    if (a.percent && a.value > 100) return std::nullopt;
    return a;
}

std::string amount_text(const Amount& a) {
    char t[32];
    if (!a.percent) std::snprintf(t, sizeof t, "%.0f", a.value);
    else if (a.value == std::floor(a.value)) std::snprintf(t, sizeof t, "%.0f%%", a.value);
    else std::snprintf(t, sizeof t, "%g%%", a.value);
    return t;
}

std::vector<size_t> plan_waves(size_t total, const Policy& p) {
    std::vector<size_t> out;
    size_t left = total;
    if (p.canary > 0 && left > 0) {
        size_t c = std::min<size_t>(p.canary, left);
        out.push_back(c);
        left -= c;
    }
    size_t size = p.wave.percent ? static_cast<size_t>(std::ceil(p.wave.value * static_cast<double>(total) / 100 - kEps))
                                 : static_cast<size_t>(p.wave.value);
    size = std::max<size_t>(size, 1);
    while (left > 0) {
        size_t n = std::min(size, left);
        out.push_back(n);
        left -= n;
    }
    return out;
}

size_t success_needed(size_t n, double percent) {
    return static_cast<size_t>(std::ceil(percent * static_cast<double>(n) / 100 - kEps));
}

size_t failures_tolerated(size_t total, const Amount& max_fail) {
    if (!max_fail.percent) return static_cast<size_t>(max_fail.value);
    return static_cast<size_t>(std::floor(max_fail.value * static_cast<double>(total) / 100 + kEps));
}

std::optional<Selector> parse_selector(std::string_view text, std::string* why) {
    static const char* const Keys[] = {"site", "model", "version", "group", "address", "hostname", "id"};
    size_t eq = text.find('=');
    auto no = [why](std::string w) {
        if (why) *why = std::move(w);
        return std::nullopt;
    };
    if (eq == std::string_view::npos || eq == 0)
        return no("a selection is KEY=PATTERN[,PATTERN...], not \"" + std::string(text) + "\"");
    Selector s;
    s.key = std::string(text.substr(0, eq));
    if (std::find(std::begin(Keys), std::end(Keys), s.key) == std::end(Keys))
        return no("unknown selection key " + s.key + " (site, model, version, group, address, hostname, id)");
    std::string_view rest = text.substr(eq + 1);
    while (true) {
        size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        if (one.empty()) return no("an empty pattern in \"" + std::string(text) + "\"");
        s.patterns.emplace_back(one);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return s;
}

bool matches(const DeviceFacts& d, const std::vector<Selector>& all) {
    auto fits = [](const Selector& s, const std::string& value) {
        for (const std::string& p : s.patterns)
            if (fnmatch(p.c_str(), value.c_str(), 0) == 0) return true;
        return false;
    };
    for (const Selector& s : all) {
        bool ok = false;
        if (s.key == "group") {
            for (const std::string& g : d.groups) ok = ok || fits(s, g);
        } else {
            const std::string& v = s.key == "site"      ? d.site
                                   : s.key == "model"   ? d.model
                                   : s.key == "version" ? d.version
                                   : s.key == "address" ? d.address
                                   : s.key == "hostname" ? d.hostname
                                                         : d.id;
            ok = fits(s, v);
        }
        if (!ok) return false;
    }
    return true;
}

std::string selectors_text(const std::vector<Selector>& all) {
    std::string out;
    for (const Selector& s : all) {
        if (!out.empty()) out += ' ';
        out += s.key + '=';
        for (size_t i = 0; i < s.patterns.size(); ++i) out += (i ? "," : "") + s.patterns[i];
    }
    return out;
}

uint32_t product_of_model(std::string_view model) {
    for (const firmware::Product& p : firmware::product_table()) {
        std::string_view m = p.model;
        if (model == m || (model.size() > m.size() && model.substr(0, m.size()) == m && model[m.size()] == '-'))
            return p.product_id;
    }
    return 0;
}

std::optional<std::string> skip_reason(std::string_view model, const std::vector<uint32_t>& products) {
    if (products.empty()) return std::nullopt;
    uint32_t id = product_of_model(model);
    if (id == 0)
        return model.empty() ? "its model is not known, and the image is only for listed products"
                             : "model " + std::string(model) + " is no product the image can be checked against";
    if (std::find(products.begin(), products.end(), id) == products.end())
        return "the image is not for model " + std::string(model);
    return std::nullopt;
}

namespace {
const char* const StateNames[] = {"pending", "active", "flashing", "succeeded", "current", "failed", "skipped"};
}

const char* state_name(DeviceState s) { return StateNames[static_cast<int>(s)]; }

std::optional<DeviceState> parse_state(std::string_view name) {
    for (size_t i = 0; i < std::size(StateNames); ++i)
        if (name == StateNames[i]) return static_cast<DeviceState>(i);
    return std::nullopt;
}

bool is_final(DeviceState s) {
    return s == DeviceState::succeeded || s == DeviceState::current || s == DeviceState::failed ||
           s == DeviceState::skipped;
}

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::running: return "running";
        case Phase::completed: return "completed";
        case Phase::stopped_failures: return "too many devices failed";
        case Phase::stopped_wave: return "a wave did not reach its success threshold";
    }
    return "?";
}

Scheduler::Scheduler(Policy p, std::vector<SchedDevice> devices, size_t waves)
    : p_(p), dev_(std::move(devices)), waves_(waves) {
    p_.parallel = std::max(p_.parallel, 1u);
    for (size_t i = 0; i < dev_.size(); ++i) {
        SchedDevice& d = dev_[i];
        if (d.state == DeviceState::active) {
            // Its attempt asked the device for nothing: it is taken up again under the same number.
            d.state = DeviceState::pending;
            if (d.attempts > 0) --d.attempts;
        } else if (d.state == DeviceState::flashing) {
            check_.push_back(i);
        }
    }
    update_phase();
}

std::vector<size_t> Scheduler::take_checks() {
    std::vector<size_t> out;
    out.swap(check_);
    for (size_t i : out) {
        dev_[i].state = DeviceState::active;
        ++in_flight_;
    }
    return out;
}

std::vector<size_t> Scheduler::next() {
    std::vector<size_t> out;
    if (phase_ != Phase::running || !check_.empty()) return out;
    // Waves open in order; a later one only once every earlier one reached its threshold.
    size_t open = 0;
    while (open < waves_ && wave_count(open).reached) ++open;
    for (size_t i = 0; i < dev_.size() && in_flight_ < p_.parallel; ++i) {
        SchedDevice& d = dev_[i];
        if (d.state != DeviceState::pending || d.wave > open) continue;
        d.state = DeviceState::active;
        ++d.attempts;
        ++in_flight_;
        out.push_back(i);
    }
    return out;
}

void Scheduler::flashing(size_t device) {
    if (dev_[device].state == DeviceState::active) dev_[device].state = DeviceState::flashing;
}

void Scheduler::finished(size_t device, Outcome o) {
    SchedDevice& d = dev_[device];
    if (d.state != DeviceState::active && d.state != DeviceState::flashing) return;
    --in_flight_;
    switch (o) {
        case Outcome::succeeded: d.state = DeviceState::succeeded; break;
        case Outcome::current: d.state = DeviceState::current; break;
        case Outcome::skipped: d.state = DeviceState::skipped; break;
        case Outcome::fatal: d.state = DeviceState::failed; break;
        case Outcome::untouched:
            d.state = DeviceState::pending;
            if (d.attempts > 0) --d.attempts;
            break;
        case Outcome::failed:
            d.state = d.attempts < 1 + p_.retries ? DeviceState::pending : DeviceState::failed;
            break;
    }
    update_phase();
}

Scheduler::WaveCount Scheduler::wave_count(size_t wave) const {
    WaveCount c;
    for (const SchedDevice& d : dev_) {
        if (d.wave != wave) continue;
        ++c.size;
        if (d.state == DeviceState::succeeded || d.state == DeviceState::current) ++c.succeeded;
        else if (d.state == DeviceState::failed) ++c.failed;
        else if (d.state == DeviceState::skipped) ++c.skipped;
        else if (d.state == DeviceState::active || d.state == DeviceState::flashing) ++c.in_flight;
    }
    c.reached = c.succeeded >= success_needed(c.size - c.skipped, p_.success_percent);
    c.ended = c.succeeded + c.failed + c.skipped == c.size;
    return c;
}

size_t Scheduler::failed() const {
    return static_cast<size_t>(
        std::count_if(dev_.begin(), dev_.end(), [](const SchedDevice& d) { return d.state == DeviceState::failed; }));
}

size_t Scheduler::tolerated() const {
    size_t skipped = static_cast<size_t>(
        std::count_if(dev_.begin(), dev_.end(), [](const SchedDevice& d) { return d.state == DeviceState::skipped; }));
    return failures_tolerated(dev_.size() - skipped, p_.max_fail);
}

size_t Scheduler::current_wave() const {
    for (size_t w = 0; w < waves_; ++w)
        if (!wave_count(w).ended) return w;
    return waves_;
}

bool Scheduler::all_final() const {
    return std::all_of(dev_.begin(), dev_.end(), [](const SchedDevice& d) { return is_final(d.state); });
}

void Scheduler::update_phase() {
    if (phase_ != Phase::running) return;
    if (failed() > tolerated()) {
        phase_ = Phase::stopped_failures;
        return;
    }
    for (size_t w = 0; w < waves_; ++w) {
        WaveCount c = wave_count(w);
        if (c.ended && !c.reached) {
            phase_ = Phase::stopped_wave;
            return;
        }
        if (!c.reached) break;
    }
    if (all_final()) phase_ = Phase::completed;
}

}  // namespace manager::rollout
