// The clock commands: system clock (430, 432), hardware clock (437, 439) and
// time zone (433, 436). They are not in the function menu.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace devconf {

struct TimeZone {
    const char* bias;  // "GMT+08:00": clock:timebias, the TZ value of /etc/clock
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

}  // namespace devconf
