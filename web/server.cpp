#include "web/server.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <openssl/crypto.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "manager/address.h"
#include "manager/comeback.h"
#include "manager/files.h"
#include "manager/firmware.h"
#include "manager/firmware_install.h"
#include "manager/system.h"
#include "manager/transfer.h"
#include "web/device_ops.h"
#include "web/firmware_limit.h"
#include "web/request_body.h"
#include "web/rollouts.h"
#include "web/session_cookie.h"
#include "web/task_pool.h"

namespace web {

using json = nlohmann::json;
using manager::Errc;
using manager::Failure;
using httplib::Request;
using httplib::Response;

namespace {

// The JSON of a change; a larger body is refused before it is read on.
constexpr size_t kMaxJsonBody = 1u << 20;

// No inline script or style, nothing from elsewhere, no framing.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The nosniff header tells browsers not to guess, so a script or style sheet sent with the wrong
// type would not be used. Endings not listed go out as plain bytes.
const char* type_of(const std::string& name) {
    auto ends = [&](const char* ext) {
        std::string e = ext;
        // The length is tested first: for a name shorter than the ending the subtraction would
        // wrap around.
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

void reply(Response& res, int status, const json& body) {
    res.status = status;
    // Answers carry live state and, from api_session, the CSRF token, so no cache may keep them.
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void reply_error(Response& res, int status, const std::string& text) { reply(res, status, json{{"error", text}}); }

// Refusals are the device's word (its own text); unreachable or silent devices a gateway error.
int status_of(Errc code) {
    // A refused login is 403, because 401 is what the handlers send when the browser has no
    // session or no login to the device. The default takes in the four codes that
    // spoils_connection names.
    switch (code) {
        case Errc::invalid_argument:
        case Errc::too_long: return 400;
        case Errc::login_refused: return 403;
        case Errc::refused: return 422;
        default: return 502;
    }
}

// A refusal's text is the device's own words: the page keeps them in its device log.
void reply_failure(Response& res, const Failure& f) {
    bool device = f.code == Errc::login_refused || f.code == Errc::refused;
    reply(res, status_of(f.code), device ? json{{"error", f.text}, {"from_device", true}} : json{{"error", f.text}});
}

// A connection left in a doubtful state is not used again.
bool spoils_connection(Errc code) {
    // After a timeout, for example, a late answer could still arrive and be taken for the answer
    // to the next request. A refusal is a complete answer and leaves the connection usable.
    return code == Errc::closed || code == Errc::io || code == Errc::timeout || code == Errc::protocol;
}

// A file name for a download or an upload, without folders or odd characters.
std::string safe_name(const std::string& path, const std::string& fallback) {
    // Both kinds of slash end a folder. "/etc/my file.conf" becomes "my file.conf" and, with the
    // blank filtered out, "myfile.conf". The filter also keeps quotes and line breaks out of the
    // Content-Disposition header.
    std::string base = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    std::string out;
    for (char c : base)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') out += c;
    // "." and ".." pass the filter but name folders, not files.
    if (out.empty() || out == "." || out == "..") return fallback;
    return out;
}

// An empty size counts as complete, which also avoids dividing by zero. 3 of 8 bytes give 300 / 8
// = 37, rounded down.
int64_t percent(uint64_t done, uint64_t size) { return size == 0 ? 100 : static_cast<int64_t>(done * 100 / size); }

// Progress events for a job: one per whole percent, not one per chunk.
manager::ProgressFn job_progress(Job& job, const char* phase) {
    // The last percentage sits behind a shared pointer because a std::function may be copied, and
    // the copies must agree on it. Starting at -1 lets 0 percent be reported. The job is held by
    // reference and must outlive the transfer; the thread made in start_job sees to that.
    auto last = std::make_shared<int64_t>(-1);
    return [&job, phase, last](uint64_t done, uint64_t size) {
        int64_t p = percent(done, size);
        if (p == *last) return;
        *last = p;
        job.add({{"type", "progress"}, {"phase", phase}, {"done", done}, {"size", size}, {"percent", p}});
    };
}

// Sends what the browser uploaded (kept in a temporary file) as a device file.
auto upload_bytes(manager::Session& s, const std::string& path, SpooledBody& data, manager::ProgressFn progress) {
    manager::TransferOptions o;
    o.progress = std::move(progress);
    return manager::upload(s, path, static_cast<uint32_t>(data.size()),
                           [&](char* buf, size_t max) { return data.read(buf, max); }, o);
}

// The most a device file may hold: its size travels in 32 bits.
constexpr uint64_t kMaxDeviceFile = 0xffffffffu;

// The firmware limit of the link's device, asked over its session.
manager::Result<FirmwareLimit> limit_of_link(DeviceLink& link) {
    std::lock_guard lock(link.mu);
    for (int attempt = 0;; ++attempt) {
        manager::Result<manager::Session*> s = link.session();
        if (!s) return s.error();
        manager::Result<FirmwareLimit> l = firmware_limit(**s);
        if (l || attempt > 0 || !spoils_connection(l.error().code)) return l;
        link.drop();
    }
}

// After a restart was asked for: the old connection ends when the device
// goes down, and only then is a login an answer of the restarted device.
void wait_until_closed(manager::Session& s, manager::Millis within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (s.is_open() && std::chrono::steady_clock::now() < deadline) {
        // Messages that still arrive are read and dropped. A timeout only means half a second of
        // silence; another error means that the connection has ended. The short slices let the
        // loop look at its deadline.
        manager::Result<manager::Message> m = s.receive(manager::Millis(500));
        if (!m && m.error().code != Errc::timeout) break;
    }
    // Also closes a connection that outlived the deadline, so the old session is not used further.
    s.close();
}

// What a fleet row lacks when no gateway has described the device: the
// version (from the device's description: its boot-loader block is a flash
// partition, which no file transfer reads) and the host name, read over a
// fresh login. A description from a
// gateway's registry is never replaced (it names the host as it runs; the
// store holds the name of the next boot). Caller holds the link's mutex.
void fill_description(Fleet& fleet, const std::string& device, DeviceLink& link) {
    auto s = link.session();
    if (!s) return;
    std::string version, host;
    if (auto v = manager::device_version(**s))
        version = *v;
    else if (!(*s)->is_open())
        link.drop();
    if (auto s2 = link.session())
        if (auto h = manager::stored_host_name(**s2)) host = *h;
    fleet.update(device, [&](FleetDevice& r) {
        if (!version.empty() && r.version.empty()) r.version = version;
        if (!host.empty() && r.hostname.empty()) r.hostname = host;
    });
}

}  // namespace

// An empty result means the settings may be used. The host is compared as text, so even
// "localhost" needs a certificate.
std::string check_listen_rule(const ServerConfig& c) {
    if (c.cert_file.empty() != c.key_file.empty()) return "--cert and --key go together";
    if (c.host != "127.0.0.1" && c.cert_file.empty())
        return "serving on " + c.host + " needs a certificate and key (--cert, --key): only 127.0.0.1 is served over plain HTTP";
    return {};
}

WebServer::WebServer(ServerConfig config, Fleet& fleet)
    : config_(std::move(config)),
      fleet_(fleet),
      sessions_(config_.session_idle),
      streams_(config_.streams_per_session, config_.streams_total) {}

// A std::thread destroyed while joinable would end the program, so the jobs are joined here too.
// After an earlier stop() the list is empty and nothing is joined twice.
WebServer::~WebServer() { stop(); }

// Valid after bind, which sets port_ and https_. With port 0 configured it names the port that was
// picked.
std::string WebServer::url() const {
    return std::string(https_ ? "https" : "http") + "://" + config_.host + ":" + std::to_string(port_) + "/";
}

int WebServer::bind() {
    if (std::string why = check_listen_rule(config_); !why.empty()) {
        error_ = why;
        return -1;
    }
    DIR* d = opendir(config_.static_dir.c_str());
    if (!d) {
        error_ = "cannot read the pages in " + config_.static_dir;
        return -1;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string path = config_.static_dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        pages_[name] = {type_of(name), bytes.str()};
    }
    closedir(d);
    if (!pages_.count("index.html")) {
        error_ = config_.static_dir + " holds no index.html";
        return -1;
    }
    // Browsers ask for /favicon.ico whatever the page names.
    if (auto icon = pages_.find("favicon.svg"); icon != pages_.end()) pages_["favicon.ico"] = icon->second;
    // The pages work without the charts; the device page says what is missing.
    if (std::string why = charts_.load(config_.chart_dir); !why.empty())
        std::fprintf(stderr, "ovekweb: %s: the device page shows no charts\n", why.c_str());

    if (!config_.cert_file.empty()) {
        auto ssl = std::make_unique<httplib::SSLServer>(config_.cert_file.c_str(), config_.key_file.c_str());
        if (!ssl->is_valid()) {
            error_ = "cannot use the certificate " + config_.cert_file + " and key " + config_.key_file;
            return -1;
        }
        http_ = std::move(ssl);
        https_ = true;
    } else {
        http_ = std::make_unique<httplib::Server>();
    }
    // Event streams hold a thread each for as long as a page is open; they
    // are bounded, and the pool may grow by that many threads beyond the
    // request workers, so held streams never take a request's thread.
    size_t threads = config_.streams_total + std::max<size_t>(config_.request_workers, 1);
    http_->new_task_queue = [threads] { return new TaskPool(threads); };
    // Headers and body leave in separate writes; without this each small answer waits for a delayed ACK.
    http_->set_tcp_nodelay(true);
    // Every body is read by its handler, bounded there (JSON) or into a file
    // (uploads); the library's own cap would end uploads at its size.
    http_->set_payload_max_length(std::numeric_limits<size_t>::max());
    http_->set_default_headers({{"Content-Security-Policy", kPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cross-Origin-Opener-Policy", "same-origin"}});
    rollouts_ = std::make_unique<Rollouts>(
        RolloutConfig{config_.data_dir, config_.spool_dir, config_.device_options, config_.come_back}, fleet_);
    if (std::string why = rollouts_->open(); !why.empty()) {
        error_ = "rollouts: " + why;
        return -1;
    }
    routes();
    port_ = config_.port == 0 ? http_->bind_to_any_port(config_.host) : (http_->bind_to_port(config_.host, config_.port) ? config_.port : -1);
    if (port_ < 0) error_ = "cannot listen on " + config_.host + ":" + std::to_string(config_.port);
    return port_;
}

// Blocks until stop() is called or listening fails, so it needs a thread of its own.
bool WebServer::run() { return http_ && http_->listen_after_bind(); }

void WebServer::stop() {
    stopping_ = true;
    if (http_) http_->stop();
    std::vector<std::pair<std::thread, std::shared_ptr<Job>>> threads;
    {
        std::lock_guard lock(jobs_mu_);
        threads.swap(job_threads_);
    }
    for (auto& [t, job] : threads) t.join();
    if (rollouts_) rollouts_->stop();
}

std::shared_ptr<BrowserSession> WebServer::session_of(const Request& req) {
    for (const std::string& id : cookie_values(req.get_header_value("Cookie"), session_cookie_name(https_)))
        if (!id.empty())
            if (std::shared_ptr<BrowserSession> bs = sessions_.find(id)) return bs;
    return nullptr;
}

void WebServer::give_cookie(const Request& req, Response& res, const BrowserSession& bs) {
    res.set_header("Set-Cookie", session_cookie(https_, bs.id));
    if (cookie_values(req.get_header_value("Cookie"), session_cookie_name(https_)).size() > 1)
        for (const std::string& c : expire_planted(https_, req.path)) res.set_header("Set-Cookie", c);
}

void WebServer::routes() {
    httplib::Server& s = *http_;

    // Every change carries the session's CSRF token; a request without a
    // session or with another token changes nothing.
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        // Plain HTTP on loopback answers only to its own names: a page of
        // another site whose name was rebound to 127.0.0.1 gets nothing.
        if (!https_) {
            std::string host = req.get_header_value("Host"), port = ":" + std::to_string(port_);
            if (host != "127.0.0.1" + port && host != "localhost" + port) {
                reply_error(res, 421, "ovekweb answers to 127.0.0.1" + port + " and localhost" + port + " only");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        // Other methods would have their bodies read whole by the library.
        if (req.method != "POST") {
            reply_error(res, 405, "ovekweb takes GET and POST only");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::shared_ptr<BrowserSession> bs = session_of(req);
        if (!bs) {
            reply_error(res, 401, "no session: reload the page");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!same_secret(req.get_header_value("X-CSRF-Token"), bs->csrf)) {
            // stale_token: the page holds the token of a session renewed since (a login in another tab).
            reply(res, 403, json{{"error", "the request lacks this page's CSRF token"}, {"stale_token", true}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.set_logger([this](const Request& req, const Response& res) { metrics_.count_request(req.method, res.status); });
    s.Get("/metrics", [this](const Request& req, Response& res) { serve_metrics(req, res); });
    s.Get("/", [this](const Request&, Response& res) {
        const auto& [type, bytes] = pages_.at("index.html");
        res.set_content(bytes, type.c_str());
    });
    s.Get(R"(/([A-Za-z0-9_][A-Za-z0-9_.-]*))", [this](const Request& req, Response& res) {
        auto it = pages_.find(req.matches[1]);
        if (it == pages_.end()) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        res.set_content(it->second.second, it->second.first.c_str());
    });

    charts_.add_routes(s);
    add_history_route(s, fleet_);
    s.Get("/api/session", [this](const Request& req, Response& res) { api_session(req, res); });
    s.Get("/api/fleet", [this](const Request&, Response& res) {
        uint64_t seq = 0;
        json rows = json::array();
        for (const FleetDevice& d : fleet_.list(&seq)) rows.push_back(to_json(d));
        reply(res, 200, json{{"seq", seq}, {"devices", rows}});
    });
    s.Get("/api/fleet/events", [this](const Request& req, Response& res) { api_fleet_events(req, res); });
    // Every POST reads its body itself (bounded), after the checks above
    // passed. The library hands handlers a const request that it owns; the
    // JSON goes into its body, where the handlers read it.
    using Handler = void (WebServer::*)(const Request&, Response&);
    auto with_json = [this](Handler h) {
        return [this, h](const Request& req, Response& res, const httplib::ContentReader& reader) {
            std::string body, why;
            if (int status = read_small_body(req, reader, kMaxJsonBody, &body, &why)) return reply_error(res, status, why);
            const_cast<Request&>(req).body = std::move(body);
            (this->*h)(req, res);
        };
    };
    s.Post("/api/login", with_json(&WebServer::api_login));
    s.Post("/api/logout", with_json(&WebServer::api_logout));
    s.Get("/api/dev/state", [this](const Request& req, Response& res) { api_state(req, res); });
    s.Get("/api/dev/download", [this](const Request& req, Response& res) { api_download(req, res); });
    s.Post("/api/dev/upload", [this](const Request& req, Response& res, const httplib::ContentReader& body) {
        api_upload(req, res, body);
    });
    s.Get("/api/dev/firmware", [this](const Request& req, Response& res) { api_firmware_limit(req, res); });
    s.Post("/api/dev/firmware", [this](const Request& req, Response& res, const httplib::ContentReader& body) {
        api_firmware(req, res, body);
    });
    s.Post("/api/dev/reboot", with_json(&WebServer::api_reboot));
    s.Get(R"(/api/dev/([a-z.]+))", [this](const Request& req, Response& res) { api_op(req, res); });
    s.Post(R"(/api/dev/([a-z.]+))", with_json(&WebServer::api_op));
    rollouts_->add_routes(s, [this](const Request& req) { return session_of(req) != nullptr; });
    // Anything else is answered without reading its body.
    s.Post(R"(.*)", [](const Request&, Response& res, const httplib::ContentReader&) {
        reply_error(res, 404, "no such function");
    });
    s.Get(R"(/api/jobs/(\d{1,9}))", [this](const Request& req, Response& res) { api_job(req, res); });
}

void WebServer::api_session(const Request& req, Response& res) {
    std::shared_ptr<BrowserSession> bs = session_of(req);
    if (!bs) {
        bs = sessions_.create();
        if (bs->id.empty()) {
            sessions_.remove(bs->id);
            reply_error(res, 500, "no random numbers for a session");
            return;
        }
        give_cookie(req, res, *bs);
    }
    reply(res, 200, json{{"csrf", bs->csrf}});
}

void WebServer::api_fleet_events(const Request& req, Response& res) {
    // A reconnecting EventSource says where it was; a new one starts with every row.
    uint64_t since = 0;
    bool fresh = true;
    std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.size() < 20 && last.find_first_not_of("0123456789") == std::string::npos) {
        since = std::stoull(last);
        fresh = false;
    }
    // Bounded per session and in all, so held streams never take the workers of requests.
    std::shared_ptr<BrowserSession> bs = session_of(req);
    if (!bs) return reply_error(res, 401, "no session: reload the page");
    int status = 0;
    std::string why;
    std::shared_ptr<void> held = streams_.acquire(bs->id, &status, &why);
    if (!held) return reply_error(res, status, why);
    res.set_header("Cache-Control", "no-store");
    auto state = std::make_shared<std::pair<uint64_t, bool>>(since, fresh);
    std::shared_ptr<void> counted = metrics_.stream_opened();  // held as long as the stream
    // The stream counts until the library lets go of the provider (the page went away).
    res.set_chunked_content_provider("text/event-stream", [this, state, held, counted](size_t, httplib::DataSink& sink) {
        auto& [seq, first] = *state;
        std::string out;
        if (first) {
            uint64_t now = 0;
            json rows = json::array();
            for (const FleetDevice& d : fleet_.list(&now)) rows.push_back(to_json(d));
            out = "retry: 2000\nid: " + std::to_string(now) + "\nevent: reset\ndata: " + rows.dump() + "\n\n";
            seq = now;
            first = false;
        } else {
            if (stopping_) return false;
            Fleet::Changes c = fleet_.changes_since(seq, std::chrono::milliseconds(1000));
            if (stopping_) return false;
            if (c.seq == seq) {
                out = ": idle\n\n";  // finds a closed page, keeps proxies from timing out
            } else {
                json rows = json::array();
                for (const FleetDevice& d : c.rows) rows.push_back(to_json(d));
                json body = {{"rows", rows}, {"removed", c.removed}};
                out = "id: " + std::to_string(c.seq) + "\nevent: " + (c.reset ? "reset" : "rows") +
                      "\ndata: " + (c.reset ? rows.dump() : body.dump()) + "\n\n";
                seq = c.seq;
            }
        }
        return sink.write(out.data(), out.size());
    });
}

// On null the error answer has already been written and the caller only returns. session is filled
// for callers that go on to start a job.
std::shared_ptr<DeviceLink> WebServer::link_of(const Request& req, Response& res, const std::string& device,
                                               std::shared_ptr<BrowserSession>* session) {
    std::shared_ptr<BrowserSession> bs = session_of(req);
    if (!bs) {
        reply_error(res, 401, "no session: reload the page");
        return nullptr;
    }
    std::shared_ptr<DeviceLink> link;
    {
        // The session's mutex covers only the lookup. The shared pointer keeps the link alive if a
        // logout erases it while a request or job still uses it.
        std::lock_guard lock(bs->mu);
        auto it = bs->links.find(device);
        if (it != bs->links.end()) link = it->second;
    }
    if (!link) {
        reply_error(res, 401, "not logged in to " + device);
        return nullptr;
    }
    if (session) *session = bs;
    return link;
}

void WebServer::api_login(const Request& req, Response& res) {
    std::shared_ptr<BrowserSession> bs = session_of(req);
    if (!bs) return reply_error(res, 401, "no session: reload the page");
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object()) return reply_error(res, 400, "the request is not a JSON object");
    auto device = field_text(in, "device");
    auto user = field_text(in, "user");
    auto password = field_text(in, "password");
    if (!device || !user || !password) return reply_error(res, 400, "device, user and password are needed");
    std::optional<FleetDevice> d = fleet_.find(*device);
    if (!d) return reply_error(res, 404, *device + " is not a device of this fleet");
    // Counted per browser address, per account on the device and per device:
    // guesses spread over addresses or accounts are held back all the same.
    // The keys never meet: an address has no newline, an account key has one.
    struct Gate {
        LoginThrottle& throttle;
        std::string key, who;
    } gates[] = {{throttle_, req.remote_addr, "from your address"},
                 {account_throttle_, *device + "\n" + *user, "for " + *user + " on this device"},
                 {device_throttle_, *device, "on this device"}};
    for (Gate& g : gates)
        if (int wait = g.throttle.wait_seconds(g.key); wait > 0)
            return reply_error(res, 429, "too many failed logins " + g.who + "; try again in " + std::to_string(wait) + " s");

    manager::Options o = config_.device_options;
    o.host = d->host;
    o.port = d->port;
    auto link = std::make_shared<DeviceLink>(o, *user, *password);
    // Only the link keeps the password; the request's copies are wiped.
    OPENSSL_cleanse(password->data(), password->size());
    if (auto it = in.find("password"); it != in.end() && it->is_string()) {
        std::string& text = it->get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
    }
    OPENSSL_cleanse(const_cast<char*>(req.body.data()), req.body.size());
    std::lock_guard lock(link->mu);
    manager::Result<manager::LoginResult> r = link->login();
    if (!r) {
        if (r.error().code == Errc::login_refused)
            for (Gate& g : gates) g.throttle.failed(g.key);
        return reply_failure(res, r.error());
    }
    // A new session id at every login: whoever knew the old one (a cookie
    // planted in this browser before) holds nothing of this login.
    std::shared_ptr<BrowserSession> renewed = sessions_.renew(bs);
    if (!renewed) return reply_error(res, 500, "no random numbers for a session");
    {
        std::lock_guard slock(renewed->mu);
        renewed->links[*device] = link;
    }
    give_cookie(req, res, *renewed);
    std::optional<FleetDevice> row = fleet_.find(*device);
    if (!row || row->version.empty() || row->hostname.empty()) fill_description(fleet_, *device, *link);
    json menu = json::array();
    for (const manager::MenuEntry& e : link->menu()) menu.push_back({{"id", e.id}, {"name", e.name}});
    reply(res, 200, json{{"user", link->user()}, {"menu", menu}, {"tabs", tabs_for(link->menu())}, {"csrf", renewed->csrf}});
}

void WebServer::api_logout(const Request& req, Response& res) {
    std::shared_ptr<BrowserSession> bs = session_of(req);
    if (!bs) return reply_error(res, 401, "no session: reload the page");
    json in = json::parse(req.body, nullptr, false);
    auto device = in.is_object() ? field_text(in, "device") : manager::Result<std::string>(Failure{Errc::invalid_argument, ""});
    std::shared_ptr<DeviceLink> link;
    {
        std::lock_guard lock(bs->mu);
        if (device) {
            auto it = bs->links.find(*device);
            if (it != bs->links.end()) {
                link = it->second;
                bs->links.erase(it);
            }
        } else {
            bs->links.clear();
        }
    }
    // And a new id at every logout, as at every login.
    std::shared_ptr<BrowserSession> renewed = sessions_.renew(bs);
    if (!renewed) return reply_error(res, 500, "no random numbers for a session");
    give_cookie(req, res, *renewed);
    reply(res, 200, json{{"ok", true}, {"csrf", renewed->csrf}});
}

void WebServer::api_state(const Request& req, Response& res) {
    std::string device = req.get_param_value("device");
    std::shared_ptr<BrowserSession> bs = session_of(req);
    std::optional<FleetDevice> d = fleet_.find(device);
    if (!d) return reply_error(res, 404, device + " is not a device of this fleet");
    // The answer comes from the fleet and the link's stored menu, without asking the device. A
    // browser with no session or login gets this same object with logged_in false.
    json out = {{"device", to_json(*d)}, {"logged_in", false}};
    if (bs) {
        std::shared_ptr<DeviceLink> link;
        {
            std::lock_guard lock(bs->mu);
            auto it = bs->links.find(device);
            if (it != bs->links.end()) link = it->second;
        }
        if (link) {
            out["logged_in"] = true;
            out["user"] = link->user();
            out["tabs"] = tabs_for(link->menu());
        }
    }
    reply(res, 200, out);
}

void WebServer::api_op(const Request& req, Response& res) {
    const DeviceOp* op = find_device_op(req.matches[1]);
    // Reads are accepted by GET only and changes by POST only. The wrong method gets the same 404
    // as an unknown name.
    if (!op || op->change != (req.method == "POST")) return reply_error(res, 404, "no such device function");
    json in;
    if (op->change) {
        in = json::parse(req.body, nullptr, false);
        if (!in.is_object()) return reply_error(res, 400, "the request is not a JSON object");
    } else {
        in = json::object();
        // Query values all arrive as text, and when a name is repeated the last value stays.
        for (const auto& [k, v] : req.params) in[k] = v;
    }
    auto device = field_text(in, "device");
    if (!device) return reply_failure(res, device.error());
    std::shared_ptr<DeviceLink> link = link_of(req, res, *device);
    if (!link) return;
    // Tested for each request, because hiding a tab in the page does not keep a browser from
    // sending the request anyway.
    if (op->menu_id != kMenuAny && !link->offers(op->menu_id))
        return reply_error(res, 403, "the device's function menu does not list this function");

    OpContext ctx{fleet_, *device};
    // Held across both attempts, so that exchanges on one connection do not mix. A running job on
    // the same link makes this request wait.
    std::lock_guard lock(link->mu);
    // A read is tried again once on a fresh connection when the device had
    // closed the old one; a change is never repeated.
    for (int attempt = 0;; ++attempt) {
        manager::Result<manager::Session*> s = link->session();
        if (!s) return reply_failure(res, s.error());
        OpResult r = op->run(**s, in, ctx);
        if (r) return reply(res, 200, *r);
        // A read that finds the connection closed drops it, gets a new one from session() and runs
        // once more; a second failure is reported. A refusal is reported at once. A change whose
        // connection broke may already have been carried out, so repeating it could do it twice.
        if (spoils_connection(r.error().code)) link->drop();
        if (op->change || attempt > 0 || !spoils_connection(r.error().code)) return reply_failure(res, r.error());
    }
}

void WebServer::api_download(const Request& req, Response& res) {
    std::string device = req.get_param_value("device"), path = req.get_param_value("path");
    std::shared_ptr<DeviceLink> link = link_of(req, res, device);
    if (!link) return;
    if (!link->offers(kMenuFiles)) return reply_error(res, 403, "the device's function menu does not list the file manager");
    if (auto a = manager::path_argument("the file", path); !a) return reply_failure(res, a.error());
    std::string data;
    // A download is still held whole before it is sent; this bounds it.
    size_t cap = 64u << 20;
    std::lock_guard lock(link->mu);
    manager::Result<manager::Session*> s = link->session();
    if (!s) return reply_failure(res, s.error());
    auto r = manager::fetch(**s, path, [&](std::string_view chunk) -> manager::Status {
        if (data.size() + chunk.size() > cap)
            return manager::fail(Errc::too_long, "the file is larger than " + std::to_string(cap) + " bytes");
        data.append(chunk);
        return manager::Ok{};
    });
    if (!r) {
        if (spoils_connection(r.error().code)) link->drop();
        return reply_failure(res, r.error());
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + safe_name(path, "download") + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(data), "application/octet-stream");
}

// Answers 202 with the job's number while work runs on its own thread. The session, the thread and
// job_threads_ each share ownership of the job, so it may be dropped from the session without harm
// to the thread. work must not refer to req or res, which end with the request.
void WebServer::start_job(BrowserSession& bs, Response& res, std::function<void(Job&)> work) {
    auto job = std::make_shared<Job>();
    uint64_t id;
    {
        std::lock_guard lock(bs.mu);
        id = bs.next_job++;
        bs.jobs[std::to_string(id)] = job;
        // Finished jobs beyond the last few are forgotten.
        while (bs.jobs.size() > 16) {
            // The map sorts its keys as text, where "10" comes before "9", so the oldest finished
            // job is found by comparing the numbers.
            auto oldest = bs.jobs.end();
            for (auto it = bs.jobs.begin(); it != bs.jobs.end(); ++it)
                if (it->second->done() && (oldest == bs.jobs.end() || std::stoull(it->first) < std::stoull(oldest->first)))
                    oldest = it;
            // Running jobs are not forgotten; if none has finished, the map stays above 16 for
            // now.
            if (oldest == bs.jobs.end()) break;
            bs.jobs.erase(oldest);
        }
    }
    {
        std::lock_guard lock(jobs_mu_);
        // Threads of ended jobs are joined here, so they do not pile up.
        for (auto it = job_threads_.begin(); it != job_threads_.end();) {
            // A job is marked done near the end of its work, so this join has only the last steps
            // to wait for.
            if (it->second->done()) {
                it->first.join();
                it = job_threads_.erase(it);
            } else {
                ++it;
            }
        }
        job_threads_.emplace_back(std::thread([job, work = std::move(work)] { work(*job); }), job);
    }
    reply(res, 202, json{{"job", id}});
}

// Uploads: every check that can refuse is made before the body is read; the
// body then goes to a temporary file as it arrives (memory stays bounded,
// whatever its size), and the job sends it on to the device from there.
void WebServer::api_upload(const Request& req, Response& res, const httplib::ContentReader& body) {
    std::string device = req.get_param_value("device"), path = req.get_param_value("path");
    std::shared_ptr<BrowserSession> bs;
    std::shared_ptr<DeviceLink> link = link_of(req, res, device, &bs);
    if (!link) return;
    if (!link->offers(kMenuFiles)) return reply_error(res, 403, "the device's function menu does not list the file manager");
    if (auto a = manager::path_argument("the file", path); !a) return reply_failure(res, a.error());
    auto data = std::make_shared<SpooledBody>();
    std::string why;
    if (!data->open(config_.spool_dir, &why)) return reply_error(res, 507, why);
    if (int status = data->receive(req, body, kMaxDeviceFile, "the file", &why)) return reply_error(res, status, why);
    if (data->size() == 0) return reply_error(res, 400, "an empty file cannot be uploaded");
    start_job(*bs, res, [link, data, path](Job& job) {
        std::lock_guard lock(link->mu);
        manager::Result<manager::Session*> s = link->session();
        if (!s) return job.fail(s.error().text);
        auto r = upload_bytes(**s, path, *data, job_progress(job, "device"));
        if (!r) {
            if (spoils_connection(r.error().code)) link->drop();
            return job.fail(r.error().text);
        }
        job.finish({{"path", path}, {"bytes", r->bytes}, {"seconds", r->seconds}});
    });
}

void WebServer::api_firmware_limit(const Request& req, Response& res) {
    std::string device = req.get_param_value("device");
    std::shared_ptr<DeviceLink> link = link_of(req, res, device);
    if (!link) return;
    if (!link->offers(kMenuSystem)) return reply_error(res, 403, "the device's function menu does not list System");
    manager::Result<FirmwareLimit> l = limit_of_link(*link);
    if (!l) return reply_failure(res, l.error());
    json parts = json::array();
    for (const auto& [name, size] : l->partitions) parts.push_back({{"name", name}, {"size", size}});
    json out = {{"known", l->known}, {"partitions", parts}};
    if (l->known) out["max"] = l->bytes;
    reply(res, 200, out);
}

void WebServer::api_firmware(const Request& req, Response& res, const httplib::ContentReader& body) {
    std::string device = req.get_param_value("device");
    std::string name = safe_name(req.get_param_value("name"), "firmware.img");
    std::shared_ptr<BrowserSession> bs;
    std::shared_ptr<DeviceLink> link = link_of(req, res, device, &bs);
    if (!link) return;
    if (!link->offers(kMenuSystem)) return reply_error(res, 403, "the device's function menu does not list System");
    // An image larger than the partitions can hold is refused before it is read.
    manager::Result<FirmwareLimit> l = limit_of_link(*link);
    if (!l) return reply_failure(res, l.error());
    uint64_t limit = l->known ? std::min(l->bytes, kMaxDeviceFile) : kMaxDeviceFile;
    auto data = std::make_shared<SpooledBody>();
    std::string why;
    if (!data->open(config_.spool_dir, &why)) return reply_error(res, 507, why);
    if (int status = data->receive(req, body, limit, "the image", &why)) {
        if (status == 413 && l->known) why += " (what this device's flash partitions hold, the boot loader's aside)";
        return reply_error(res, status, why);
    }
    if (data->size() == 0) return reply_error(res, 400, "an empty file is not a firmware image");
    manager::Millis come_back = config_.come_back;
    start_job(*bs, res, [this, link, data, name, device, come_back](Job& job) {
        // The version the image installs, to judge the device by once it is back.
        std::optional<std::string> wanted = manager::image_kernel_version("/proc/self/fd/" + std::to_string(data->fd()));
        std::lock_guard lock(link->mu);
        manager::Result<manager::Session*> s = link->session();
        if (!s) return job.fail(s.error().text);
        manager::Result<std::string> dir = manager::upgrade_dir(**s, "ovekweb");
        if (!dir) return job.fail(dir.error().text);
        std::string remote = manager::normalize_path(*dir) + "/" + name;
        if (auto a = manager::path_argument("the upload path", remote); !a) return job.fail(a.error().text);
        auto up = upload_bytes(**s, remote, *data, job_progress(job, "device"));
        if (!up) {
            link->drop();
            return job.fail(up.error().text);
        }
        job.add({{"type", "uploaded"}, {"path", remote}});
        // The agent checks the whole image before it answers; it may take a while.
        auto r = manager::upgrade_start(
            **s, remote, [&job](const std::string& line) { job.add({{"type", "line"}, {"text", line}}); },
            manager::Millis(120000));
        if (!r) {
            link->drop();
            return job.fail(r.error().text);
        }
        if (r->kind == manager::UpgradeResult::Kind::refused) {
            std::string why = r->lines.size() >= 2 ? r->lines[r->lines.size() - 2] : "";
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
            return job.fail("the device refused the image, nothing was written" + (why.empty() ? "" : ": " + why));
        }
        job.add({{"type", "restarting"}});
        auto start = std::chrono::steady_clock::now();
        wait_until_closed(**s, manager::Millis(60000));
        link->drop();
        auto back = manager::wait_for_login(link->options(), link->user(), link->password(), come_back);
        if (!back) return job.fail(back.error().text);
        link->adopt(std::move(*back));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        json result = {{"seconds", seconds}};
        std::optional<std::string> mismatch;
        if (wanted) result["kernel_ver"] = *wanted;
        // The version the restarted device names in its description decides, never the upload.
        if (auto sess = link->session()) {
            if (auto v = manager::device_version(**sess)) {
                result["version"] = *v;
                fleet_.update(device, [&](FleetDevice& d) { d.version = *v; });
                if (wanted) mismatch = manager::version_mismatch(*v, *wanted);
            } else {
                result["version_error"] = v.error().text;
            }
        }
        job.add({{"type", "back"}, {"seconds", seconds}});
        if (mismatch) return job.fail("the upgrade did not take: " + *mismatch);
        job.finish(result);
    });
}

void WebServer::api_reboot(const Request& req, Response& res) {
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object()) return reply_error(res, 400, "the request is not a JSON object");
    auto device = field_text(in, "device");
    if (!device) return reply_failure(res, device.error());
    std::shared_ptr<BrowserSession> bs;
    std::shared_ptr<DeviceLink> link = link_of(req, res, *device, &bs);
    if (!link) return;
    if (!link->offers(kMenuSystem)) return reply_error(res, 403, "the device's function menu does not list System");
    manager::Millis come_back = config_.come_back;
    std::string id = *device;
    start_job(*bs, res, [this, link, id, come_back](Job& job) {
        std::lock_guard lock(link->mu);
        manager::Result<manager::Session*> s = link->session();
        if (!s) return job.fail(s.error().text);
        // Success means only that the request was taken; the steps below watch the restart itself.
        if (manager::Status st = manager::reboot(**s); !st) {
            link->drop();
            return job.fail(st.error().text);
        }
        job.add({{"type", "restarting"}});
        auto start = std::chrono::steady_clock::now();
        wait_until_closed(**s, manager::Millis(30000));
        // Dropped before the new login, so that the link no longer holds the old session while the
        // device comes up.
        link->drop();
        auto back = manager::wait_for_login(link->options(), link->user(), link->password(), come_back);
        if (!back) return job.fail(back.error().text);
        link->adopt(std::move(*back));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        job.add({{"type", "back"}, {"seconds", seconds}});
        job.finish({{"seconds", seconds}});
    });
}

void WebServer::api_job(const Request& req, Response& res) {
    std::shared_ptr<BrowserSession> bs = session_of(req);
    if (!bs) return reply_error(res, 401, "no session: reload the page");
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(bs->mu);
        // Numbers are looked up within the browser's own session, so another browser's job gives
        // 404. The key is text: "07" does not find job 7.
        auto it = bs->jobs.find(req.matches[1]);
        if (it != bs->jobs.end()) job = it->second;
    }
    if (!job) return reply_error(res, 404, "no such job");
    size_t from = 0;
    std::string f = req.get_param_value("from");
    // Nine digits at most fit an unsigned long, so stoul cannot throw. A missing or malformed
    // value leaves from at 0, the start of the events.
    if (!f.empty() && f.size() < 10 && f.find_first_not_of("0123456789") == std::string::npos) from = std::stoul(f);
    reply(res, 200, job->since(from));
}

// The same rules as the fleet's interface (the Host check above), and with
// a token configured, that token as a bearer: Prometheus sends it from its
// credentials file, and nothing else can read the fleet's figures.
void WebServer::serve_metrics(const Request& req, Response& res) {
    if (!config_.metrics_token.empty()) {
        std::string auth = req.get_header_value("Authorization");
        const std::string scheme = "Bearer ";
        if (auth.compare(0, scheme.size(), scheme) != 0 || !same_secret(auth.substr(scheme.size()), config_.metrics_token)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer realm=\"ovekweb metrics\"");
            res.set_content("a bearer token is needed for /metrics\n", "text/plain");
            return;
        }
    }
    res.set_header("Cache-Control", "no-store");
    if (rollouts_) rollouts_->feed(metrics_.rollouts());
    res.set_content(metrics_.render(fleet_.list(), epoch_ms()), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace web
