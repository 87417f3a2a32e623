/*
 * Builds a table of a gateway's devices from the messages it sends and lays that table out as
 * text. feed is the way in: rows wait in pending_ until a 92 closes their group and replaces what
 * the group held before, while relayed reports are kept apart under the device's name. devices()
 * joins the two afresh on each call, so callers hold copies. format_device_table is the step that
 * makes a row's texts printable.
 */
#include "manager/gateway.h"
#include "manager/wire.h"

#include <algorithm>

namespace manager {

namespace {

bool same_entries(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

}  // namespace

// The payload is cut at its first two blanks and the word between them must be exactly 98: "A 98 x
// y" gives device "A" and payload "x y", while "A 98" without a second blank gives none.
std::optional<RelayedReport> relayed_report(const Message& m) {
    if (m.tag != 99) return std::nullopt;
    size_t b1 = m.payload.find(' ');
    if (b1 == std::string::npos) return std::nullopt;
    size_t b2 = m.payload.find(' ', b1 + 1);
    if (b2 == std::string::npos || m.payload.compare(b1 + 1, b2 - b1 - 1, "98") != 0) return std::nullopt;
    return RelayedReport{m.payload.substr(0, b1), m.payload.substr(b2 + 1)};
}

// Text that split_args cannot parse is still shown, escaped, rather than lost.
std::string report_text(std::string_view payload) {
    std::optional<std::vector<std::string>> f = split_args(payload, 4);
    if (!f) return printable(payload);
    std::string text;
    for (const std::string& part : *f) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

// A 91 reports no change because its row stays invisible until the 92 that closes the group.
bool DeviceTable::feed(const Message& m) {
    if (m.tag == 91) {
        size_t blank = m.payload.find(' ');
        if (blank == std::string::npos) return false;
        std::optional<std::vector<std::string>> f = split_args(std::string_view(m.payload).substr(blank + 1), 6);
        // devices() reads fields[0] to fields[5] without a check, so a shorter row is dropped
        // here.
        if (!f || f->size() < 6) return false;
        pending_.push_back(Entry{m.payload.substr(0, blank), std::move(*f)});
        return false;
    }
    if (m.tag == 92) {
        std::vector<Entry>& g = groups_[m.payload];
        if (std::find(group_order_.begin(), group_order_.end(), m.payload) == group_order_.end())
            group_order_.push_back(m.payload);
        // Compared before the move below empties pending_. Equal sizes also keep pending_[i] in
        // range in the loop; a reordered group counts as changed.
        bool changed = g.size() != pending_.size();
        for (size_t i = 0; !changed && i < g.size(); ++i)
            changed = g[i].name != pending_[i].name || !same_entries(g[i].fields, pending_[i].fields);
        // A 92 with no 91 before it leaves the group empty, which is how its last device
        // disappears.
        g = std::move(pending_);
        pending_.clear();
        return changed;
    }
    if (std::optional<RelayedReport> r = relayed_report(m)) {
        // Stored even for a name no group lists yet; the report appears when the row does.
        reports_[r->device] = report_text(r->payload);
        return true;
    }
    return false;
}

std::vector<DeviceRow> DeviceTable::devices() const {
    // The map sorts names as text, so "A10" comes before "A9". A device in several groups gets one
    // row, described by the last of them in group_order_.
    std::map<std::string, DeviceRow> rows;
    // Devices first, then the groups of the applications they host.
    for (const std::string& group : group_order_)
        for (const Entry& e : groups_.at(group)) {
            if (e.name.find(':') != std::string::npos) continue;
            DeviceRow& r = rows[e.name];
            r.address = e.name;
            r.model = e.fields[0];
            r.version = e.fields[1];
            r.os = e.fields[2];
            r.mac = e.fields[3];
            r.hostname = e.fields[4];
            r.extra = e.fields[5];
            r.groups.push_back(group);
        }
    for (const std::string& group : group_order_)
        for (const Entry& e : groups_.at(group)) {
            size_t colon = e.name.find(':');
            if (colon == std::string::npos) continue;
            // "A:app" belongs to the row "A"; an application whose device is not listed is left
            // out.
            auto it = rows.find(e.name.substr(0, colon));
            if (it == rows.end()) continue;
            std::vector<std::string>& g = it->second.groups;
            if (std::find(g.begin(), g.end(), group) == g.end()) g.push_back(group);
        }
    std::vector<DeviceRow> out;
    for (auto& [name, r] : rows) {
        auto rep = reports_.find(name);
        if (rep != reports_.end()) r.last_report = rep->second;
        out.push_back(std::move(r));
    }
    return out;
}

// True for an empty table.
bool DeviceTable::all_reported() const {
    for (const DeviceRow& r : devices())
        if (r.last_report.empty()) return false;
    return true;
}

std::vector<std::string> format_device_table(const std::vector<DeviceRow>& rows) {
    bool sites = std::any_of(rows.begin(), rows.end(), [](const DeviceRow& r) { return !r.site.empty(); });
    std::vector<std::vector<std::string>> cells = {
        {"ADDRESS", "MODEL", "VERSION", "HOSTNAME", "MAC", "GROUPS", "LAST REPORT"}};
    if (sites) cells[0].insert(cells[0].begin(), "SITE");
    for (const DeviceRow& r : rows) {
        std::string groups;
        for (const std::string& g : r.groups) {
            if (!groups.empty()) groups += ',';
            groups += g;
        }
        std::vector<std::string> row = {r.address, r.model, r.version, r.hostname, r.mac, groups, r.last_report};
        if (sites) row.insert(row.begin(), r.site);
        // The cells are the devices' texts: escaped before the widths are taken.
        for (std::string& cell : row) {
            cell = printable(cell);
            if (cell.empty()) cell.push_back('-');
        }
        cells.push_back(std::move(row));
    }
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto& row : cells)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    std::vector<std::string> out;
    for (const auto& row : cells) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Widths count bytes: in a column 10 wide, a cell of 7 is followed by 10 - 7 + 2 = 5
            // blanks.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace manager
