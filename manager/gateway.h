// The local manager's view of a gateway's device registry: the rows of tags
// 91 (one per registered name with its device's description), closed group
// by group by tag 92, and the devices' clock and memory reports (their tag 98,
// which the gateway relays as 99 "NAME 98 ...").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/wire.h"

namespace manager {

struct DeviceRow {
    std::string address;  // the device's name at the gateway
    std::string model, version, os, mac, hostname, extra;
    std::vector<std::string> groups;  // its own, then those of its applications
    std::string last_report;          // "TIME MEMORY", empty before the first
    std::string site;                 // the gateway's site when a table spans several; else empty
};

// A device's clock and memory report as the gateway relays it to its local
// manager (tag 99 "NAME 98 PAYLOAD"): the device's name and the payload as
// the device sent it. None for any other message.
struct RelayedReport {
    std::string device, payload;
};
std::optional<RelayedReport> relayed_report(const Message& m);
// A report's payload as one line without its quotes ("TIME MEMORY").
std::string report_text(std::string_view payload);

class DeviceTable {
public:
    // Takes one message from the gateway's local manager connection; true
    // when what devices() returns has changed.
    bool feed(const Message& m);
    // The devices, by address. Applications registered on a device (names
    // "ADDRESS:NAME") add their groups to it instead of rows of their own.
    std::vector<DeviceRow> devices() const;
    // Whether every listed device has reported at least once.
    bool all_reported() const;

private:
    struct Entry {
        std::string name;
        std::vector<std::string> fields;  // model, version, os, mac, hostname, extra
    };
    std::vector<Entry> pending_;                        // rows since the last 92
    std::map<std::string, std::vector<Entry>> groups_;  // by group, as last closed
    std::vector<std::string> group_order_;
    std::map<std::string, std::string> reports_;
};

// The table as aligned text lines, a header first; a SITE column first when
// a row names its site.
std::vector<std::string> format_device_table(const std::vector<DeviceRow>& rows);

}  // namespace manager
