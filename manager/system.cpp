#include "manager/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "manager/await.h"
#include "manager/transfer.h"
#include "manager/wire.h"

namespace manager {

namespace {

// Some requests share replies: 437 and 439 are both answered by 438. Lists arrive as rows and a
// closing tag: 421 gives 422 rows up to 426, 433 gives 434 rows up to 435.
constexpr uint16_t TAG_NOTICE = 100, TAG_PAGE = 421, TAG_PAGE_ROW = 422, TAG_REBOOT = 424, TAG_REBOOT_OK = 425,
                   TAG_PAGE_END = 426, TAG_TIME = 430, TAG_TIME_REPLY = 431, TAG_TIME_SET = 432,
                   TAG_ZONES = 433, TAG_ZONE_ROW = 434, TAG_ZONE_END = 435, TAG_ZONE_SET = 436, TAG_RTC = 437,
                   TAG_RTC_REPLY = 438, TAG_RTC_SET = 439, TAG_HOSTNAME = 440, TAG_DEVICE = 93;

// Compared byte for byte with the agent's notice, so the wording must stay exactly as it is, or
// set_time_zone no longer recognises success.
const char* const ZoneHint =
    "Please use command [export `cat /etc/clock`] if you need timezone valid in you environment.";

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Checks each field on its own, with the day only against 31; parse_iso_time adds the length of
// the month.
bool valid(const DeviceTime& t) {
    return in_range(t.year, 1970, 2037) && in_range(t.month, 1, 12) && in_range(t.day, 1, 31) &&
           in_range(t.hour, 0, 23) && in_range(t.minute, 0, 59) && in_range(t.second, 0, 59);
}

// Fixed-width digits at text[pos..pos+n).
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
    // Makes every text[k] below in bounds. On failure out may already hold a partial value, so
    // callers use it only after true.
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t k = pos; k < pos + n; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        out = out * 10 + (text[k] - '0');
    }
    return true;
}

// Shared by rtc_time and sync_rtc. Either the clock reply or a refusal notice ends the wait; the
// zone hint is also tag 100 but answers a zone change, so it is passed over.
Result<DeviceTime> await_rtc(Session& s) {
    std::optional<std::string> notice;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "hardware clock", [&](const Message& m) {
        if (m.tag == TAG_RTC_REPLY) return Pick::last;
        if (m.tag == TAG_NOTICE && m.payload != ZoneHint) {
            notice = m.payload;
            return Pick::last;
        }
        return Pick::other;
    });
    if (!r) return r.error();
    // Must come before the parse: after a refusal the last message is the notice, not a time.
    if (notice) return fail(Errc::refused, *notice);
    std::optional<DeviceTime> t = parse_time_text(r->back().payload);
    if (!t) return fail(Errc::protocol, "malformed hardware clock time: " + printable(r->back().payload));
    return *t;
}

}  // namespace

// Expects six whitespace-separated integers, year first, as in "2024 1 5 9 3 0". Ranges are not
// checked, but a missing number or anything after the sixth fails.
std::optional<DeviceTime> parse_time_text(std::string_view text) {
    DeviceTime t;
    int* f[] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
    std::string s(text);
    std::istringstream in(s);
    for (int* p : f)
        if (!(in >> *p)) return std::nullopt;
    std::string rest;
    if (in >> rest) return std::nullopt;
    return t;
}

std::optional<DeviceTime> parse_iso_time(std::string_view x) {
    DeviceTime t;
    // The length test comes first because the fixed positions after it are read without further
    // checks.
    if (x.size() != 19 || x[4] != '-' || x[7] != '-' || (x[10] != 'T' && x[10] != ' ') || x[13] != ':' ||
        x[16] != ':')
        return std::nullopt;
    if (!digits(x, 0, 4, t.year) || !digits(x, 5, 2, t.month) || !digits(x, 8, 2, t.day) ||
        !digits(x, 11, 2, t.hour) || !digits(x, 14, 2, t.minute) || !digits(x, 17, 2, t.second))
        return std::nullopt;
    // Has to precede the table lookup: month 0 would otherwise index days[-1].
    if (!valid(t)) return std::nullopt;
    // February is listed with 29 and corrected by the leap test: 2023-02-29 passes the table but
    // is rejected because 2023 % 4 is 3.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    if (t.day > days[t.month - 1] || (t.month == 2 && t.day == 29 && !leap)) return std::nullopt;
    return t;
}

std::string iso_text(const DeviceTime& t) {
    char buf[64];
    // Also formats times that failed valid(), for the error text in set_system_time, so the fields
    // can be wider than the pattern; snprintf cuts the text to fit buf.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

Result<DeviceTime> system_time(Session& s) {
    if (Status st = s.send(TAG_TIME, ""); !st) return st.error();
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "system time", [](const Message& m) {
        return m.tag == TAG_TIME_REPLY ? Pick::last : Pick::other;
    });
    if (!r) return r.error();
    std::optional<DeviceTime> t = parse_time_text(r->back().payload);
    if (!t) return fail(Errc::protocol, "malformed system time: " + printable(r->back().payload));
    return *t;
}

// Returns the clock as read back from the agent, which need not equal t, so a caller that cares
// compares the two.
Result<DeviceTime> set_system_time(Session& s, const DeviceTime& t) {
    if (!valid(t)) return fail(Errc::invalid_argument, "time out of range: " + iso_text(t));
    char payload[64];
    std::snprintf(payload, sizeof payload, "%d %d %d %d %d %d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (Status st = s.send(TAG_TIME_SET, payload); !st) return st.error();
    // The agent answers nothing; it handles requests in order, so 430 reads the new clock.
    return system_time(s);
}

Result<DeviceTime> rtc_time(Session& s) {
    if (Status st = s.send(TAG_RTC, ""); !st) return st.error();
    return await_rtc(s);
}

// Sends no time of its own; the result is the hardware clock time the agent reports afterwards.
Result<DeviceTime> sync_rtc(Session& s) {
    if (Status st = s.send(TAG_RTC_SET, ""); !st) return st.error();
    return await_rtc(s);
}

Result<TimeZones> time_zones(Session& s) {
    if (Status st = s.send(TAG_ZONES, ""); !st) return st.error();
    TimeZones out;
    std::optional<Failure> bad;
    // A malformed row does not stop the wait. The first one is remembered and reading goes on to
    // the closing row, so the rest of the list is not left for the next request.
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "time zone list", [&](const Message& m) {
        if (m.tag != TAG_ZONE_ROW && m.tag != TAG_ZONE_END) return Pick::other;
        std::optional<std::vector<std::string>> a = split_args(m.payload, 3);
        if (m.tag == TAG_ZONE_ROW && a && a->size() == 2)
            out.zones.push_back(TimeZone{(*a)[0], (*a)[1]});
        else if (m.tag == TAG_ZONE_END && a && a->size() == 1)
            out.current = (*a)[0];
        else if (!bad)
            bad = fail(Errc::protocol, "malformed time zone row: " + printable(m.payload));
        return m.tag == TAG_ZONE_END ? Pick::last : Pick::keep;
    });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

Status set_time_zone(Session& s, std::string_view bias) {
    int h = 0, m = 0;
    // Checks the form only, for example GMT+02:00: sign at index 3, colon at index 6. The text is
    // sent unchanged.
    if (bias.size() != 9 || bias.substr(0, 3) != "GMT" || (bias[3] != '+' && bias[3] != '-') || !digits(bias, 4, 2, h) ||
        bias[6] != ':' || !digits(bias, 7, 2, m))
        return fail(Errc::invalid_argument, "bad time bias \"" + std::string(bias) + "\": GMT+hh:mm or GMT-hh:mm");
    if (Status st = s.send(TAG_ZONE_SET, std::string(bias)); !st) return st;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "time zone change", [](const Message& msg) {
        // The hint doubles as the confirmation. A notice with other text does not end the wait.
        return msg.tag == TAG_NOTICE && msg.payload == ZoneHint ? Pick::last : Pick::other;
    });
    if (!r) return r.error();
    return Ok{};
}

std::optional<DeviceInfo> parse_device_info(std::string_view payload) {
    // Fields are taken by position, so exactly six are required.
    std::optional<std::vector<std::string>> a = split_args(payload, 7);
    if (!a || a->size() != 6) return std::nullopt;
    return DeviceInfo{(*a)[0], (*a)[1], (*a)[2], (*a)[3], (*a)[4], (*a)[5]};
}

bool valid_host_name(std::string_view n) {
    // Rejecting the empty name here also keeps front() and back() below valid.
    if (n.empty() || n.size() > 63) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    auto edge = [](char c) { return c == '-' || c == '.'; };
    return !edge(n.front()) && !edge(n.back());
}

Result<DeviceInfo> set_host_name(Session& s, std::string_view name) {
    if (!valid_host_name(name))
        return fail(Errc::invalid_argument, "bad host name \"" + std::string(name) +
                                                "\": letters, digits, '-' and '.', at most 63, not starting or "
                                                "ending with '-' or '.'");
    if (Status st = s.send(TAG_HOSTNAME, std::string(name)); !st) return st.error();
    // Through a gateway the 93 stays there; the gateway lists the device
    // again with what it says, before the answer to the next request.
    Result<uint16_t> end = answer_end(s, TAG_DEVICE);
    if (!end) return end.error();
    // A device that cannot store the name says so (tag 100) and sends no 93.
    std::optional<std::string> refusal;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "new device description", [&](const Message& m) {
        if (m.tag == TAG_NOTICE && m.payload.rfind("host name not changed", 0) == 0) {
            refusal = m.payload;
            return Pick::last;
        }
        return m.tag == *end ? Pick::last : Pick::other;
    });
    if (refusal) return fail(Errc::refused, printable(*refusal));
    if (!r && r.error().code == Errc::timeout && *end == TAG_DEVICE)
        return fail(Errc::refused, "the agent did not take the host name");
    if (!r) return r.error();
    if (*end != TAG_DEVICE) {
        std::optional<DeviceInfo> d = reported_device(s);
        if (!d) return fail(Errc::protocol, "the gateway lists no description of the device " + s.via_device());
        // The gateway keeps 31 characters of a name.
        if (d->hostname != name.substr(0, std::min<size_t>(name.size(), kGatewayNameLength)))
            return fail(Errc::refused, "the agent did not take the host name (the gateway lists the device as " +
                                           printable(d->hostname) + ")");
        d->hostname = std::string(name);
        return *d;
    }
    std::optional<DeviceInfo> d = parse_device_info(r->back().payload);
    if (!d) return fail(Errc::protocol, "malformed device description: " + printable(r->back().payload));
    return *d;
}

std::optional<DeviceInfo> reported_device(const Session& s) {
    if (s.via_description().empty()) return std::nullopt;
    return parse_device_info(s.via_description());
}

Result<std::string> host_name(Session& s) {
    if (!s.is_via()) return stored_host_name(s);
    std::optional<DeviceInfo> d = reported_device(s);
    if (!d) return fail(Errc::protocol, "the gateway lists no description of the device " + s.via_device());
    return d->hostname;
}

Result<std::string> stored_host_name(Session& s) {
    if (s.is_via())
        return fail(Errc::invalid_argument, "the device's store is read with a file transfer, which a gateway does not carry");
    std::string text;
    Result<TransferStats> got = fetch(s, "/etc/ovekagent.conf", [&](std::string_view data) -> Status {
        if (text.size() + data.size() > (1u << 20)) return fail(Errc::protocol, "the store is too large");
        text.append(data);
        return Ok{};
    });
    if (!got) return got.error();
    // "[system]" then "hostname = NAME", as the store writes it.
    std::istringstream in(text);
    std::string line;
    bool in_system = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            in_system = line.rfind("[system]", 0) == 0;
            continue;
        }
        size_t eq = line.find('=');
        if (!in_system || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "hostname") continue;
        std::string value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        return value;
    }
    return fail(Errc::protocol, "the device's store has no host name");
}

// Pairs keep the order in which they arrive, and repeated names are kept. One malformed row fails
// the whole page, but only after the closing tag has been read.
Result<std::vector<std::pair<std::string, std::string>>> system_page(Session& s) {
    if (Status st = s.send(TAG_PAGE, ""); !st) return st.error();
    std::vector<std::pair<std::string, std::string>> out;
    std::optional<Failure> bad;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "system page", [&](const Message& m) {
        if (m.tag == TAG_PAGE_END) return Pick::last;
        if (m.tag != TAG_PAGE_ROW) return Pick::other;
        std::optional<std::vector<std::string>> a = split_args(m.payload, 3);
        if (a && a->size() == 2)
            out.emplace_back((*a)[0], (*a)[1]);
        else if (!bad)
            bad = fail(Errc::protocol, "malformed system page row: " + printable(m.payload));
        return Pick::keep;
    });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

// Success means the agent confirmed the request, not that the device is up again.
Status reboot(Session& s) {
    if (Status st = s.send(TAG_REBOOT, ""); !st) return st;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "restart confirmation", [](const Message& m) {
        return m.tag == TAG_REBOOT_OK ? Pick::last : Pick::other;
    });
    if (!r) return r.error();
    return Ok{};
}

}  // namespace manager
