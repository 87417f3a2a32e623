// /metrics' text (Prometheus' exposition format) from a fleet's rows, the
// reports it reads figures from, and the sites file.
#include <gtest/gtest.h>


#include "web/metrics.h"
#include "web/sites.h"

namespace {

using web::FleetDevice;

// Model and version are the same for each row made here and hostname stays unset, so series differ
// in just what a test changes, and the expected labels read hostname="".
FleetDevice device(const std::string& id, const std::string& site, bool online, bool unreachable = false) {
    FleetDevice d;
    d.id = id;
    d.site = site;
    d.model = "QM-905-ZT";
    d.version = "V1.0";
    d.online = online;
    d.gateway_unreachable = unreachable;
    return d;
}

// The value of the one sample line that starts with series, or -1.
double sample(const std::string& text, const std::string& series) {
    // The newline ties the match to the start of a line and the space ends the series, so a bare
    // family name does not match a line that goes on with labels. A sample on the very first line
    // of the text would not be found.
    size_t at = text.find("\n" + series + " ");
    // The figures wanted in these tests are 0 or more, so -1 tells a missing line from a sample of
    // 0.
    if (at == std::string::npos) return -1;
    // Skips the newline, the series and the space, hence size + 2; stod stops at the line's end.
    return std::stod(text.substr(at + series.size() + 2));
}

// The rows fall into three groups: paris V1.0, paris V2.0 and lyon V1.0. A group shows a state
// none of its devices is in as 0.
TEST(Metrics, DevicesCountedBySiteModelVersionAndStateWithZerosForTheOtherStates) {
    std::vector<FleetDevice> rows = {device("127.1.0.1:7000", "paris", true), device("127.1.0.2:7000", "paris", false),
                                     device("127.2.0.1:7000", "lyon", false, true)};
    // Splits paris into two groups of one: the offline device counts under V2.0, and V1.0 shows
    // offline as 0.
    rows[1].version = "V2.0";
    std::string text = web::Metrics().render(rows, 0);
    const struct {
        const char* series;
        double want;
    } cases[] = {
        {R"(ovekweb_devices{site="paris",model="QM-905-ZT",version="V1.0",state="online"})", 1},
        {R"(ovekweb_devices{site="paris",model="QM-905-ZT",version="V1.0",state="offline"})", 0},
        {R"(ovekweb_devices{site="paris",model="QM-905-ZT",version="V2.0",state="offline"})", 1},
        {R"(ovekweb_devices{site="lyon",model="QM-905-ZT",version="V1.0",state="gateway_unreachable"})", 1},
        {R"(ovekweb_devices{site="lyon",model="QM-905-ZT",version="V1.0",state="offline"})", 0},
        {R"(ovekweb_device_up{site="paris",device="127.1.0.1:7000",hostname=""})", 1},
        {R"(ovekweb_device_up{site="lyon",device="127.2.0.1:7000",hostname=""})", 0},
        {"ovekweb_event_streams_open", 0},
    };
    // A wanted 0 passes only when the line is there, because sample gives -1 for an absent one.
    for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.want) << c.series << "\n" << text;
    // Each family is declared once, before its samples.
    EXPECT_EQ(text.rfind("# HELP ovekweb_devices ", 0), 0u) << text;
    // No request was counted, yet the family is declared.
    EXPECT_NE(text.find("\n# TYPE ovekweb_http_requests_total counter\n"), std::string::npos);
}

TEST(Metrics, ReportFiguresInBytesAndTheirAgeWhileBadReportsGiveNoFigures) {
    FleetDevice d = device("127.1.0.1:7000", "s", true);
    // The third pair has no figure checked below, but a report without it is refused, as the table
    // at the end shows.
    d.last_report = R"("2024 03 03 14 :05" "1000/2000 30/40 5/6")";
    d.last_report_ms = 10'000;
    FleetDevice bad = device("127.1.0.2:7000", "s", true);
    // One unreadable number voids the whole report: the 1000 before the slash must not come out
    // either.
    bad.last_report = R"("2024 03 03 14 :05" "1000/x 30/40 5/6")";
    bad.last_report_ms = 9'000;
    std::string text = web::Metrics().render({d, bad}, 12'500);
    const std::string l = R"({site="s",device="127.1.0.1:7000",hostname=""})";
    // Reports count in units of 1024 bytes, so 1000 becomes 1024000.
    EXPECT_EQ(sample(text, "ovekweb_device_memory_free_bytes" + l), 1000 * 1024.0);
    EXPECT_EQ(sample(text, "ovekweb_device_memory_total_bytes" + l), 2000 * 1024.0);
    EXPECT_EQ(sample(text, "ovekweb_device_disk_free_bytes" + l), 30 * 1024.0);
    EXPECT_EQ(sample(text, "ovekweb_device_disk_total_bytes" + l), 40 * 1024.0);
    // 12500 - 10000 is 2500 ms, which is 2.5 s. A double holds 2.5 exactly, so plain equality
    // works.
    EXPECT_EQ(sample(text, "ovekweb_device_last_report_age_seconds" + l), 2.5);
    // The text searched for stops after the device label, so it matches whatever labels follow.
    EXPECT_EQ(text.find(R"(ovekweb_device_memory_free_bytes{site="s",device="127.1.0.2:7000")"), std::string::npos)
        << "an unreadable report has no figures\n" << text;
    EXPECT_NE(text.find(R"(ovekweb_device_last_report_age_seconds{site="s",device="127.1.0.2:7000")"), std::string::npos)
        << "but it did come";

    // The refused payloads lack a closing quote, the third pair or the opening quote, hold a
    // negative number, are empty, or go on after the last quote.
    const struct {
        const char* payload;
        bool ok;
    } reports[] = {
        {R"("t" "1/2 3/4 5/6")", true},   {R"("t" "1/2 3/4 5/6)", false}, {R"("t" "1/2 3/4")", false},
        {R"(t "1/2 3/4 5/6")", false},     {R"("t" "-1/2 3/4 5/6")", false}, {"", false},
        {R"("t" "1/2 3/4 5/6" x)", false},
    };
    for (const auto& r : reports) EXPECT_EQ(web::parse_report(r.payload).has_value(), r.ok) << r.payload;
}

// A comment, or name{label="value",...} number, values escaped with a backslash.
bool is_exposition_line(const std::string& s) {
    if (s.rfind("# ", 0) == 0) return true;
    // Names may hold lower-case letters and underscores; a digit or a capital ends the name and so
    // fails the line.
    auto lower = [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; };
    size_t i = 0;
    while (i < s.size() && lower(s[i])) ++i;
    // Refuses an empty line and one that starts with something other than a name.
    if (i == 0) return false;
    if (i < s.size() && s[i] == '{') {
        ++i;
        while (i < s.size() && s[i] != '}') {
            size_t name = i;
            while (i < s.size() && lower(s[i])) ++i;
            // A label needs a name of at least one character, then an equals sign and a quote. At
            // the end of the text compare sees an empty rest and the line is refused.
            if (i == name || s.compare(i, 2, "=\"") != 0) return false;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value. A backslash with nothing after it fails the line.
            for (i += 2; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\' && ++i == s.size()) return false;
            if (i == s.size()) return false;
            ++i;
            // The comma is optional here, so one after the last label is accepted too.
            if (i < s.size() && s[i] == ',') ++i;
        }
        if (i == s.size()) return false;
        ++i;
    }
    // One space must part the series from its number; a second one fails in the loop below.
    if (i == s.size() || s[i] != ' ') return false;
    ++i;
    // A minus is taken only in front of the number: 1e+06 passes, 1e-05 does not.
    if (i < s.size() && s[i] == '-') ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == '+')) return false;
    return true;
}

TEST(Metrics, LabelValuesFromDevicesAreEscapedSoNoTextBreaksALine) {
    FleetDevice d = device("127.1.0.1:7000", "a\"b", true);
    // Written out raw, this name would close its label, end the line and start a sample of its
    // own.
    d.hostname = "evil\"} 1\nfake_series 99\\";
    std::string text = web::Metrics().render({d}, 0);
    EXPECT_EQ(text.find("\nfake_series"), std::string::npos) << text;
    // The quote, the newline and the backslash each come out as two characters, so the name stays
    // on one line within its quotes.
    EXPECT_NE(text.find(R"(hostname="evil\"} 1\nfake_series 99\\"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(site="a\"b")"), std::string::npos) << text;
    // Every line is a comment or "name{labels} value".
    size_t pos = 0;
    // The walk counts on the text ending in a newline, so that find succeeds for the last line
    // too.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string one = text.substr(pos, nl - pos);
        EXPECT_TRUE(is_exposition_line(one)) << one;
        pos = nl + 1;
    }
}

TEST(Metrics, RolloutsRequestsAndStreamsAsTheirFeedersLeaveThem) {
    web::Metrics m;
    // The checks below read the first figure as total (10) and the third as failed (1).
    m.rollouts().set("fw-2.1", {10, 4, 1, 2});
    m.rollouts().set("gone", {1, 1, 0, 0});
    m.rollouts().remove("gone");
    m.count_request("GET", 200);
    m.count_request("GET", 200);
    m.count_request("POST", 403);
    // The returned pointer stands for the open stream: it counts as open for as long as the
    // pointer is held.
    std::shared_ptr<void> a = m.stream_opened(), b = m.stream_opened();
    // Letting go of b takes the open streams from 2 to 1, while the total stays at 2.
    b.reset();
    std::string text = m.render({}, 0);
    EXPECT_EQ(sample(text, R"(ovekweb_rollout_devices{rollout="fw-2.1",state="total"})"), 10);
    EXPECT_EQ(sample(text, R"(ovekweb_rollout_devices{rollout="fw-2.1",state="failed"})"), 1);
    EXPECT_EQ(text.find("rollout=\"gone\""), std::string::npos);
    EXPECT_EQ(sample(text, R"(ovekweb_http_requests_total{method="GET",code="200"})"), 2);
    EXPECT_EQ(sample(text, R"(ovekweb_http_requests_total{method="POST",code="403"})"), 1);
    EXPECT_EQ(sample(text, "ovekweb_event_streams_open"), 1);
    EXPECT_EQ(sample(text, "ovekweb_event_streams_total"), 2);
}

TEST(Sites, FileLinesAndTheirErrors) {
    std::string error;
    auto sites = web::parse_sites("# name gateway ports\n\nparis 127.0.0.10:7100\n"
                                  "lyon 127.0.0.20:7200 7001 127.0.0.21=7101 127.0.0.22=7102\n",
                                  &error);
    ASSERT_TRUE(sites) << error;
    // ASSERT ends the test here, before the indexing below could run past a shorter list.
    ASSERT_EQ(sites->size(), 2u);
    EXPECT_EQ((*sites)[0].name, "paris");
    EXPECT_EQ((*sites)[0].gateway_host, "127.0.0.10");
    EXPECT_EQ((*sites)[0].gateway_port, 7100);
    // The paris line gives no device port, so it gets 7000; lyon names 7001.
    EXPECT_EQ((*sites)[0].device_port, 7000);
    EXPECT_EQ((*sites)[1].device_port, 7001);
    EXPECT_EQ((*sites)[1].ports, (std::map<std::string, uint16_t>{{"127.0.0.21", 7101}, {"127.0.0.22", 7102}}));

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"paris\n", "1: site paris has no gateway"},
        {"paris 127.0.0.10\n", "1: gateway 127.0.0.10 is not HOST:PORT"},
        {"paris 10.0.0.1:7100\n", "1: gateway 10.0.0.1:7100: the gateway agent runs on this host"},
        {"a 127.0.0.10:1\na 127.0.0.11:1\n", "2: site a given twice"},
        {"a 127.0.0.10:1\nb 127.0.0.10:1\n", "2: gateway 127.0.0.10:1 given for two sites"},
        {"a 127.0.0.10:1 70000\n", "1: 70000 is not PORT or ADDRESS=PORT"},
        {"a 127.0.0.10:1 =7000\n", "1: =7000 is not PORT or ADDRESS=PORT"},
        {"# nothing\n", "0: no site listed"},
    };
    for (const auto& c : bad) {
        // Cleared for each case, so a message left by the one before cannot pass for this one.
        error.clear();
        EXPECT_FALSE(web::parse_sites(c.text, &error)) << c.text;
        // Compares just the start, so the message may say more after it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
}

}  // namespace
