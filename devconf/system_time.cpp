#include "devconf/system_time.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/loop.h"
#include "core/text.h"
#include "core/timer.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/system_info.h"
#include "platform/platform.h"
#include "platform/rtc.h"
#include "protocol/handler.h"

namespace devconf {

using core::Connection;

// Rows are sent to clients in this order, and the first one's name is also the default when no
// zone is stored. Each bias must be exactly nine characters, the length the zone handler compares.
const TimeZone uctz[TIME_ZONES] = {
    {"GMT+00:00", "(GMT)Greenwich Mean Time"},
    {"GMT+01:00", "(CET)Central European"},
    {"GMT+02:00", "(EET)Eastern European"},
    {"GMT+03:00", "(BT)Baghdad"},
    {"GMT+04:00", "(USSR)Zone 3"},
    {"GMT+05:00", "(USSR)Zone 4"},
    {"GMT+06:00", "(USSR)Zone 6"},
    {"GMT+07:00", "(SST)South Sumatra"},
    {"GMT+08:00", "(CCT)China Coast(Taiwan Locate)"},
    {"GMT+09:00", "(JST)Japan"},
    {"GMT+10:00", "(GST)Guam"},
    {"GMT+12:00", "(NZT)New Zealand"},
    {"GMT-11:00", "(BST)Bering"},
    {"GMT-10:00", "(SHST)Alaska/Hawaiian"},
    {"GMT-09:00", "(YST)Yukon"},
    {"GMT-08:00", "(PST)Pacific"},
    {"GMT-07:00", "(MST)Mountain"},
    {"GMT-06:00", "(ST)Central"},
    {"GMT-05:00", "(EST)Eastern"},
    {"GMT-04:00", "(AST)Atlantic"},
    {"GMT-03:00", "(Brazil)Zone 2"},
    {"GMT-02:00", "(AT)Azores"},
    {"GMT-01:00", "(WAT)West Africa"},
};

namespace {

const char* const ClockHint =
    "Please use command [export `cat /etc/clock`] if you need timezone valid in you environment.";

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool valid_time_bias(const char* t) {
    // The tests run left to right and stop at the first mismatch, so a short text is never read
    // past its terminator: "GMT+8" fails at t[5]. Only the shape is checked, not whether the table
    // has such a row.
    return std::strncmp(t, "GMT", 3) == 0 && (t[3] == '+' || t[3] == '-') && digit(t[4]) && digit(t[5]) &&
           t[6] == ':' && digit(t[7]) && digit(t[8]) && t[9] == '\0';
}

std::string tz_of_bias(const char* bias) {
    if (!bias) return {};
    std::string tz = bias;
    if (valid_time_bias(bias)) tz[3] = bias[3] == '+' ? '-' : '+';
    return tz;
}

void system_time_apply_zone(const char* bias) {
    if (!bias || !valid_time_bias(bias)) return;
    setenv("TZ", tz_of_bias(bias).c_str(), 1);
    tzset();
}

void system_time_cpu_get(Connection* c, uint16_t, uint16_t, char*) {
    char text[32];
    system_time_buffer(text, 0);
    core::send_cmd(c, 431, "%s", text);
}

void system_time_cpu_set(Connection*, uint16_t, uint16_t, char* payload) {
    char* items[6];
    if (core::split_line(items, 6, payload) < 6) return;
    time_t now = platform::wall_time();
    tm lt{};
    localtime_r(&now, &lt);
    lt.tm_year = std::atoi(items[0]) - 1900;
    lt.tm_mon = std::atoi(items[1]) - 1;
    lt.tm_mday = std::atoi(items[2]);
    lt.tm_hour = std::atoi(items[3]);
    lt.tm_min = std::atoi(items[4]);
    lt.tm_sec = std::atoi(items[5]);
    time_t t = mktime(&lt);
    // A time mktime cannot represent would set the clock to its error value.
    if (t == static_cast<time_t>(-1)) return;
    // Timers and timeouts run on the monotonic clock: setting this one moves none of them.
    platform::set_wall_time(t);
}

void system_time_rtc_get(Connection* c, uint16_t, uint16_t, char*) {
    int fd = platform::rtc_open();
    if (fd < 0) {
        core::send_cmd(c, 100, "%s", "Do not found rtc device node in /dev/rtc");
        return;
    }
    tm rt{};
    if (platform::rtc_read_time(fd, rt) < 0) {
        // The descriptor is closed on the failure path as well as after a good read, before
        // anything is sent.
        platform::rtc_close(fd);
        core::send_cmd(c, 100, "%s", "Rtc read time failure.");
        return;
    }
    platform::rtc_close(fd);
    // Through mktime and back, so out-of-range fields are normalised.
    time_t t = mktime(&rt);
    tm lt{};
    localtime_r(&t, &lt);
    core::send_cmd(c, 438, "%02d %02d %02d %02d %02d %02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                   lt.tm_min, lt.tm_sec);
}

void system_time_rtc_set(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    platform::rtc_write_from_system();
    // The reply is a fresh read of the hardware clock, so the client sees what it holds after the
    // write, or the read's own error text.
    system_time_rtc_get(c, tag, length, payload);
}

void system_time_zone_get(Connection* c, uint16_t, uint16_t, char*) {
    for (const TimeZone& z : uctz) core::send_cmd(c, 434, "\"%s\" \"%s\"", z.bias, z.name);
    const char* zone = ini_getstr("clock:timezone");
    core::send_cmd(c, 435, "\"%s\"", zone ? zone : "(GMT)Greenwich Mean Time");
}

void system_time_zone_set(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[1];
    if (core::split_line(items, 1, payload) < 1) return;
    // Exactly the nine characters: the bias goes into /etc/clock and the
    // boot script's export line, where anything more would be shell text.
    if (!valid_time_bias(items[0])) return;
    ini_setstr("clock:timebias", items[0]);
    for (const TimeZone& z : uctz)
        if (std::strncmp(z.bias, items[0], 9) == 0) ini_setstr("clock:timezone", z.name);
    store_rewrite();
    create_clk();
    system_time_apply_zone(items[0]);
    core::send_cmd(c, 100, "%s", ClockHint);
}

void system_time_init(int) {
    // From the first reply on, the agent's local times are the stored zone's,
    // not those of the environment it was started in.
    system_time_apply_zone(ini_getstr("clock:timebias"));
    static protocol::CommandEntry entries[] = {
        {430, system_time_cpu_get, protocol::CLASS_ANY, 0},
        {432, system_time_cpu_set, core::CONN_LOGGED_IN, 0},
        {433, system_time_zone_get, protocol::CLASS_ANY, 0},
        {436, system_time_zone_set, core::CONN_LOGGED_IN, 0},
        {437, system_time_rtc_get, protocol::CLASS_ANY, 0},
        {439, system_time_rtc_set, core::CONN_LOGGED_IN, 0},
    };
    protocol::tcp_handlers_add(0, nullptr, entries, static_cast<int>(sizeof entries / sizeof entries[0]), nullptr);
}

}  // namespace devconf
