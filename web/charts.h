// What the device page's charts need: the chart library, served from the
// files of Debian's libjs-chart.js (nothing fetched from elsewhere, so the
// pages' policy stays script-src 'self'), and each fleet row's recent
// clock and memory reports as figures.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace httplib {
class Server;
}

namespace web {

class Fleet;

// Where Debian's libjs-chart.js puts its files.
constexpr const char* kChartDir = "/usr/share/javascript/chart.js";

class ChartFiles {
public:
    // Reads the library's module and its one chunk from dir; "" or why not.
    std::string load(const std::string& dir);
    // GET /vendor/chart.mjs and the chunk it imports (relative to it).
    void add_routes(httplib::Server& s) const;

private:
    std::map<std::string, std::string> files_;  // path under /vendor/ -> bytes
};

// GET /api/fleet/history?device=ID: {samples: [[ms, mem_free, mem_total, disk_free, disk_total], ...]}, oldest first.
void add_history_route(httplib::Server& s, Fleet& fleet);

}  // namespace web
