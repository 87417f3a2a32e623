// ovekweb's HTTP side: the pages, the JSON interface the pages use, the
// fleet's server-sent events, and the rules every request passes (session
// cookie, CSRF token, security headers, login throttle).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/session.h"
#include "web/browser_session.h"
#include "web/charts.h"
#include "web/fleet.h"
#include "web/metrics.h"
#include "web/stream_limit.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace web {

class Rollouts;

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    // Both or neither; required for any address other than 127.0.0.1.
    std::string cert_file, key_file;
    // Folder of the pages; every regular file in it is read at start and served by name.
    std::string static_dir;
    // Primary key and timeouts for device connections; host and port come from the fleet.
    manager::Options device_options;
    std::chrono::seconds session_idle{1800};
    // Longest wait for a device to come back after an upgrade or a reboot.
    manager::Millis come_back{180000};
    // Folder of the temporary files that uploads are received into ("": $TMPDIR, else /tmp).
    std::string spool_dir;
    // Event streams held at once per browser session and in all; the
    // server's threads (made as needed) may be request_workers more than
    // that: connections that wait for their next request hold one too.
    size_t streams_per_session = 8, streams_total = 32, request_workers = 224;
    // Debian's libjs-chart.js: the device page draws its charts with it.
    std::string chart_dir = kChartDir;
    // ovekweb's data folder (rollouts.db, the rollouts' images); "": no rollouts.
    std::string data_dir;
    // Non-empty: GET /metrics wants "Authorization: Bearer" with this token.
    std::string metrics_token;
};

// The config's address rule: "" when it may serve, else why not.
std::string check_listen_rule(const ServerConfig& config);

class WebServer {
public:
    WebServer(ServerConfig config, Fleet& fleet);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Reads the pages and binds. The bound port, or -1 with error() set.
    int bind();
    // Serves until stop(); returns false when serving failed.
    bool run();
    void stop();
    const std::string& error() const { return error_; }
    bool https() const { return https_; }
    std::string url() const;
    // The rollouts (their counts for gauges); none before bind().
    Rollouts* rollouts() { return rollouts_.get(); }
    // What /metrics shows of ovekweb itself; its rollouts() gauges are fed from Rollouts::counts().
    Metrics& metrics() { return metrics_; }

private:
    void routes();
    void api_session(const httplib::Request& req, httplib::Response& res);
    void api_fleet_events(const httplib::Request& req, httplib::Response& res);
    void api_login(const httplib::Request& req, httplib::Response& res);
    void api_logout(const httplib::Request& req, httplib::Response& res);
    void api_state(const httplib::Request& req, httplib::Response& res);
    void api_op(const httplib::Request& req, httplib::Response& res);
    void api_download(const httplib::Request& req, httplib::Response& res);
    void api_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
    void api_firmware(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
    void api_reboot(const httplib::Request& req, httplib::Response& res);
    void api_job(const httplib::Request& req, httplib::Response& res);
    void serve_metrics(const httplib::Request& req, httplib::Response& res);
    void api_firmware_limit(const httplib::Request& req, httplib::Response& res);

    // The browser's session from its cookie, or none. A browser may send
    // several cookies of our name (one planted by another site of this host
    // comes first when its path is longer): the first of a live session counts.
    std::shared_ptr<BrowserSession> session_of(const httplib::Request& req);
    // Gives the browser bs's cookie, and expires cookies planted beside it.
    void give_cookie(const httplib::Request& req, httplib::Response& res, const BrowserSession& bs);
    // The session's link to the device the request names; answers the
    // request itself (and returns none) when there is none.
    std::shared_ptr<DeviceLink> link_of(const httplib::Request& req, httplib::Response& res, const std::string& device,
                                        std::shared_ptr<BrowserSession>* session = nullptr);
    // Starts work on a thread of its own and answers with the job's number.
    void start_job(BrowserSession& bs, httplib::Response& res, std::function<void(Job&)> work);

    ServerConfig config_;
    Fleet& fleet_;
    std::unique_ptr<httplib::Server> http_;
    bool https_ = false;
    int port_ = -1;
    std::string error_;
    std::map<std::string, std::pair<std::string, std::string>> pages_;  // name -> type, bytes
    ChartFiles charts_;
    SessionStore sessions_;
    // Failed logins per browser address, per account on a device and per
    // device: ovekweb dials each device from a new address, so the device's
    // own count per source never adds up.
    LoginThrottle throttle_, account_throttle_, device_throttle_{3 * LoginThrottle::kThreshold};
    StreamLimit streams_;
    Metrics metrics_;
    std::atomic<bool> stopping_{false};
    std::mutex jobs_mu_;
    std::vector<std::pair<std::thread, std::shared_ptr<Job>>> job_threads_;
    std::unique_ptr<Rollouts> rollouts_;
};

}  // namespace web
