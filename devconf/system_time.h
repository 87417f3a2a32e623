// The clock commands: system clock (430, 432), hardware clock (437, 439) and
// time zone (433, 436). They are not in the function menu.
#pragma once

#include <cstdint>
#include <string>

#include "core/conn.h"

namespace devconf {

struct TimeZone {
    const char* bias;  // "GMT+08:00", hours east of Greenwich: clock:timebias
    const char* name;  // clock:timezone
};
constexpr int TIME_ZONES = 23;
extern const TimeZone uctz[TIME_ZONES];

void system_time_init(int flag);

void system_time_cpu_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_time_cpu_set(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_time_rtc_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_time_rtc_set(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_time_zone_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_time_zone_set(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// A well-formed bias: "GMT", '+' or '-', two digits, ':', two digits, nothing more.
bool valid_time_bias(const char* text);

// The TZ value that the C library reads as the zone a bias names. A bias
// counts east of Greenwich as '+' ("GMT+08:00" is China Coast); POSIX counts
// west as '+', so the sign turns: "GMT-08:00". Every local time the device
// computes or exports goes through this; the store and the zone table keep
// the bias as managers read it. Anything but a well-formed bias (a missing
// key's "(null)", a hand-edited value) is returned as it is.
std::string tz_of_bias(const char* bias);

// Makes the agent's own local times (clock replies, file times, the clock
// report) those of the zone a well-formed bias names; leaves them as they
// are for anything else.
void system_time_apply_zone(const char* bias);

}  // namespace devconf
