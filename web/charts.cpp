/*
 * Serves the chart library from memory and a device's recent reports as JSON. The library files
 * are read once by load, which must come before add_routes, since routes are made for the files
 * held at that moment.
 */
#include "web/charts.h"

#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/fleet.h"

namespace web {

std::string ChartFiles::load(const std::string& dir) {
    // The module imports its chunk as ./chunks/helpers.segment.mjs.
    for (const char* name : {"chart.mjs", "chunks/helpers.segment.mjs"}) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        if (!in) {
            // Both files or none: a module without its chunk would not run, so a failure leaves
            // nothing to serve.
            files_.clear();
            return "cannot read " + dir + "/" + name + " (Debian's libjs-chart.js)";
        }
        std::stringstream bytes;
        bytes << in.rdbuf();
        files_[name] = bytes.str();
    }
    return {};
}

void ChartFiles::add_routes(httplib::Server& s) const {
    for (const auto& [name, bytes] : files_) {
        // The handler keeps a pointer into the map, so this object must outlive the server and not
        // be loaded again while it serves.
        const std::string* body = &bytes;
        s.Get("/vendor/" + name, [body](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "max-age=86400");
            res.set_content(*body, "text/javascript; charset=utf-8");
        });
    }
}

void add_history_route(httplib::Server& s, Fleet& fleet) {
    // The fleet is held by reference and must outlive the server.
    s.Get("/api/fleet/history", [&fleet](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.get_param_value("device");
        res.set_header("Cache-Control", "no-store");
        if (!fleet.find(id)) {
            res.status = 404;
            res.set_content(nlohmann::json{{"error", id + " is not a device of this fleet"}}.dump(), "application/json");
            return;
        }
        nlohmann::json samples = nlohmann::json::array();
        // Samples go out as bare arrays, so the order of the five figures is what the page relies
        // on.
        for (const ReportSample& r : fleet.history(id))
            samples.push_back({r.ms, r.mem_free, r.mem_total, r.disk_free, r.disk_total});
        res.set_content(nlohmann::json{{"samples", samples}}.dump(), "application/json");
    });
}

}  // namespace web
