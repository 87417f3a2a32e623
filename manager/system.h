// The agent's clock, time-zone and "System" commands: system clock (430,
// 432), hardware clock (437, 439), time zones (433, 436), host name (440),
// the system page (421) and the restart (424).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

struct DeviceTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const DeviceTime&) const = default;
};
// The agent's time text "YYYY MM DD hh mm ss".
std::optional<DeviceTime> parse_time_text(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS", every field in its range, years 1970-2037.
std::optional<DeviceTime> parse_iso_time(std::string_view text);
std::string iso_text(const DeviceTime& t);  // "YYYY-MM-DD HH:MM:SS"

// 430: the system clock in the device's local time.
Result<DeviceTime> system_time(Session& s);
// 432 (no answer), then 430: the clock as the device now reads it.
Result<DeviceTime> set_system_time(Session& s, const DeviceTime& t);
// 437: the hardware clock; the agent's notice (no RTC, failed read) is a refused failure.
Result<DeviceTime> rtc_time(Session& s);
// 439: system clock to hardware clock, then the hardware clock as 437.
Result<DeviceTime> sync_rtc(Session& s);

struct TimeZone {
    std::string bias;  // "GMT+08:00"
    std::string name;
};
struct TimeZones {
    std::vector<TimeZone> zones;  // the device's table, in order
    std::string current;          // the stored zone name
};
// 433: the table (434 rows), then the current zone (435).
Result<TimeZones> time_zones(Session& s);
// 436 with a bias "GMT+hh:mm"/"GMT-hh:mm"; success is the agent's notice.
Status set_time_zone(Session& s, std::string_view bias);

struct DeviceInfo {
    std::string model, version, os, mac, hostname, extra;
};
std::optional<DeviceInfo> parse_device_info(std::string_view payload);
// Letters, digits, '-' and '.', 1-63 characters, neither first nor last '-' or '.'.
bool valid_host_name(std::string_view name);
// 440: the device's description with its new name (93). The agent ignores a
// name it refuses; that is a refused failure when no 93 comes in time.
// Through a gateway, which keeps the 93, the description is the one the
// gateway lists once the device has handled the request.
Result<DeviceInfo> set_host_name(Session& s, std::string_view name);
// The characters of a host name that a gateway keeps in its registry.
inline constexpr size_t kGatewayNameLength = 31;
// Through a gateway: the device's description as the gateway lists it.
std::optional<DeviceInfo> reported_device(const Session& s);
// The device's host name: directly, the one its store holds (stored_host_name);
// through a gateway, which carries no file transfer, the one the device runs
// with as it last reported it (on connecting and on each change).
Result<std::string> host_name(Session& s);
// The host name the device's configuration store holds (the name its boot
// script sets), read from /etc/ovekagent.conf.
Result<std::string> stored_host_name(Session& s);

// 421: label and value of each 422 row, then 426.
Result<std::vector<std::pair<std::string, std::string>>> system_page(Session& s);

// 424: success is the agent's 425; the device restarts three seconds later.
Status reboot(Session& s);

}  // namespace manager
