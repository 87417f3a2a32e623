// ovekweb's JSON interface against real agents on loopback: the server runs
// in this process over a fleet of the test's agents, and the test is the
// browser (cookie, CSRF token, JSON).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"
#include "web/gateway_fleet.h"
#include "web/server.h"
#include "web/sites.h"
#include "web/static_fleet.h"

namespace {

using json = nlohmann::json;

// One ovekweb over the given fleet source, served on a free port of 127.0.0.1.
class Web {
public:
    // Binds first, then starts the source, then the serving thread. If bind fails, port_ is
    // negative, neither of the other two is started, and error() is where callers look for the
    // reason. The port, static_dir and come_back given in cfg are overwritten; its other settings
    // are kept.
    explicit Web(std::unique_ptr<web::FleetSource> source, web::ServerConfig cfg = {}) : source_(std::move(source)) {
        std::signal(SIGPIPE, SIG_IGN);
        cfg.port = 0;
        cfg.static_dir = OVEKWEB_PAGES;
        cfg.come_back = manager::Millis(30000);
        server_ = std::make_unique<web::WebServer>(cfg, fleet_);
        port_ = server_->bind();
        if (port_ < 0) return;
        source_->start(fleet_);
        thread_ = std::thread([this] { server_->run(); });
    }
    // Over the agents listening on these ports of 127.0.0.1.
    explicit Web(const std::vector<uint16_t>& ports, web::ServerConfig cfg = {})
        : Web(static_source(ports, cfg), cfg) {}
    // The thread is joinable only when bind succeeded. It ends when run returns, so stop has to
    // come before join. The source is stopped even if it was never started, and while the fleet it
    // was given still exists.
    ~Web() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
        source_->stop();
    }
    int port() const { return port_; }
    web::Fleet& fleet() { return fleet_; }
    const std::string& error() const { return server_->error(); }

private:
    static std::unique_ptr<web::FleetSource> static_source(const std::vector<uint16_t>& ports,
                                                           const web::ServerConfig& cfg) {
        std::vector<web::FleetDevice> devices;
        // Ports must not be 0: parse_device_address gives no value for that, and the result is
        // dereferenced directly.
        for (uint16_t p : ports) devices.push_back(*web::parse_device_address("127.0.0.1:" + std::to_string(p)));
        return std::make_unique<web::StaticFleetSource>(devices, cfg.device_options);
    }

    // Declared first so that it is destroyed last: the source and the server both work on this
    // fleet.
    web::Fleet fleet_;
    std::unique_ptr<web::FleetSource> source_;
    std::unique_ptr<web::WebServer> server_;
    std::thread thread_;
    int port_ = -1;
};

// A browser: keeps the session cookie and the CSRF token.
class Browser {
public:
    explicit Browser(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(30, 0); }

    void open_session() {
        auto r = http_.Get("/api/session");
        ASSERT_TRUE(r);
        std::string set = r->get_header_value("Set-Cookie");
        set_cookie_ = set;
        cookie_ = set.substr(0, set.find(';'));
        csrf_ = json::parse(r->body)["csrf"];
    }
    httplib::Headers headers(bool with_token = true) const {
        httplib::Headers h;
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        if (with_token && !csrf_.empty()) h.emplace("X-CSRF-Token", csrf_);
        return h;
    }
    struct Answer {
        int status = 0;
        json body;
        std::string raw;
    };
    Answer get(const std::string& path) { return take(http_.Get(path.c_str(), headers())); }
    Answer post(const std::string& path, const json& body, bool with_token = true) {
        return take(http_.Post(path.c_str(), headers(with_token), body.dump(), "application/json"));
    }
    Answer post_bytes(const std::string& path, const std::string& bytes) {
        return take(http_.Post(path.c_str(), headers(), bytes, "application/octet-stream"));
    }
    // As a browser does: a new session cookie replaces the old, a new token (after a login) the old.
    Answer take(const httplib::Result& r) {
        if (!r) return {};
        Answer a{r->status, json::parse(r->body, nullptr, false), r->body};
        for (auto [it, end] = r->headers.equal_range("Set-Cookie"); it != end; ++it)
            if (it->second.find("Max-Age=0") == std::string::npos) {
                set_cookie_ = it->second;
                cookie_ = it->second.substr(0, it->second.find(';'));
            }
        if (a.body.is_object() && a.body.contains("csrf")) csrf_ = a.body["csrf"];
        return a;
    }
    const std::string& cookie() const { return cookie_; }
    void set_cookie_header(const std::string& c) { cookie_ = c; }
    // Polls a job until it ends.
    json follow(int job) {
        for (int i = 0; i < 600; ++i) {
            Answer a = get("/api/jobs/" + std::to_string(job));
            if (a.status != 200 || a.body.value("done", false)) return a.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return json{{"error", "the job did not end"}};
    }
    httplib::Client& http() { return http_; }
    const std::string& set_cookie() const { return set_cookie_; }
    void forget_token() { csrf_ = "0000"; }

private:
    httplib::Client http_;
    std::string cookie_, set_cookie_, csrf_;
};

// A connection of our own to ovekweb, from a source address of our choice,
// for what a client library hides: a body sent slowly or never, a stream held.
class Raw {
public:
    Raw(int port, const std::string& from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() { close(); }
    Raw(const Raw&) = delete;
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (ok_ && done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return ok_;
    }
    // What arrives within ms, until the head is whole (and body_too: until the end).
    std::string receive(int ms, bool body_too = false) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got_.find("\r\n\r\n") == std::string::npos || body_too) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
        }
        return got_;
    }
    // The status of the answer, 0 when none came within ms.
    int status(int ms) {
        std::string head = receive(ms);
        if (head.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
        return std::atoi(head.c_str() + 9);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string got_;
};

// Request head with the browser's cookie and token; extra lines end in CRLF.
std::string head(const std::string& method, const std::string& path, int port, const httplib::Headers& h,
                 const std::string& extra = "") {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : h) out += k + ": " + v + "\r\n";
    return out + extra + "\r\n";
}

std::string chunk(const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// The process's peak resident memory (KiB) since the last reset_peak().
long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Looks up to 200 times, 25 ms apart, so it gives up after about 5 s. The online flags are summed
// as 0 or 1, and more devices online than count is fine.
bool wait_online(web::Fleet& fleet, size_t count) {
    for (int i = 0; i < 200; ++i) {
        size_t online = 0;
        for (const auto& d : fleet.list()) online += d.online;
        if (online >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// One agent on a free port, one ovekweb whose fleet is that agent, and one browser with an open
// session. The session is not logged in to the device, so a test that wants the device's functions
// calls login first.
class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
        device_ = "127.0.0.1:" + std::to_string(port_);
        web_ = std::make_unique<Web>(std::vector<uint16_t>{port_});
        ASSERT_GT(web_->port(), 0) << web_->error();
        browser_ = std::make_unique<Browser>(web_->port());
        ASSERT_NO_FATAL_FAILURE(browser_->open_session());
    }
    // The browser goes first, since its client may still hold a connection to the server. The
    // server then stops while the agent is still running; the agent goes with the fixture.
    void TearDown() override {
        browser_.reset();
        web_.reset();
    }
    Browser::Answer login(const std::string& password) {
        return browser_->post("/api/login", {{"device", device_}, {"user", "admin"}, {"password", password}});
    }
    // extra is appended to the query as it stands, so it has to begin with & and be encoded
    // already.
    Browser::Answer read(const std::string& op, const std::string& extra = "") {
        return browser_->get("/api/dev/" + op + "?device=" + device_ + extra);
    }
    // body is taken by value, so adding the device leaves the caller's JSON alone. A body given as
    // {} arrives as null and becomes an object when the key is set.
    Browser::Answer change(const std::string& op, json body) {
        body["device"] = device_;
        return browser_->post("/api/dev/" + op, body);
    }

    e2e::Agent agent_;
    uint16_t port_ = 0;
    std::string device_;
    std::unique_ptr<Web> web_;
    std::unique_ptr<Browser> browser_;
};

TEST_F(WebApi, FleetListsTheDeviceOnlineWithItsReportsAndTheEventStreamStartsWithEveryRow) {
    ASSERT_TRUE(wait_online(web_->fleet(), 1));
    Browser::Answer f = browser_->get("/api/fleet");
    ASSERT_EQ(f.status, 200);
    ASSERT_EQ(f.body["devices"].size(), 1u);
    EXPECT_EQ(f.body["devices"][0]["id"], device_);
    EXPECT_EQ(f.body["devices"][0]["online"], true);

    // The stream's first event holds every row; the test stops reading after it.
    std::string got;
    httplib::Client c("127.0.0.1", web_->port());
    c.set_read_timeout(10, 0);
    c.Get("/api/fleet/events", browser_->headers(false), [&](const char* data, size_t n) {
        got.append(data, n);
        return got.find("\n\n", got.find("event: reset")) == std::string::npos;
    });
    ASSERT_NE(got.find("event: reset"), std::string::npos) << got;
    EXPECT_NE(got.find("\"id\":\"" + device_ + "\""), std::string::npos) << got;
    EXPECT_NE(got.find("\nid: "), std::string::npos) << "an id lets a reconnecting page resume";
}

TEST_F(WebApi, LoginRefusedWithTheAgentsTextThenAcceptedWithTheMenusTabs) {
    Browser::Answer bad = login("wrong");
    EXPECT_EQ(bad.status, 403);
    EXPECT_NE(bad.body.value("error", "").find("Incorrect ID/Pwd"), std::string::npos) << bad.raw;
    // The failed login must not leave the session half logged in: the read is refused with 401, as
    // for a session that never tried.
    EXPECT_EQ(read("system").status, 401) << "no device function before a login";

    Browser::Answer ok = login("ovek");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.body["menu"].size(), 7u);
    std::vector<std::string> tabs;
    for (const auto& t : ok.body["tabs"]) tabs.push_back(t["id"]);
    // Order counts as well as content. Seven menu entries stand against ten tabs, so the two lists
    // do not match one to one.
    EXPECT_EQ(tabs, (std::vector<std::string>{"network", "serial", "clock", "system", "processes", "launch", "users",
                                              "files", "firmware", "reboot"}));
    Browser::Answer state = browser_->get("/api/dev/state?device=" + device_);
    EXPECT_EQ(state.body["logged_in"], true);
    EXPECT_EQ(state.body["user"], "admin");
    // The search includes the closing quote, as the password would stand at the end of a JSON
    // string. The bare word could also be found in other text, such as the host name ovek-sim.
    EXPECT_EQ(state.raw.find("ovek\""), std::string::npos) << "the password never comes back";

    // A device outside the fleet is never dialled.
    Browser::Answer stranger =
        browser_->post("/api/login", {{"device", "127.0.0.1:1"}, {"user", "admin"}, {"password", "ovek"}});
    EXPECT_EQ(stranger.status, 404);
}

TEST_F(WebApi, ChangesAreReadBackAndRefusalsCarryTheAgentsText) {
    ASSERT_EQ(login("ovek").status, 200);

    // eth1: the device closes the connection to apply it; the read logs in again.
    Browser::Answer set = change("network.set", {{"index", 1}, {"address", "10.9.8.7"}, {"netmask", "255.255.0.0"},
                                                 {"gateway", ""}, {"dhcp", "0"}});
    ASSERT_EQ(set.status, 200) << set.raw;
    Browser::Answer net = read("network");
    ASSERT_EQ(net.status, 200) << net.raw;
    EXPECT_EQ(net.body["interfaces"][1]["address"], "10.9.8.7");
    EXPECT_EQ(net.body["interfaces"][1]["netmask"], "255.255.0.0");

    Browser::Answer host = change("hostname.set", {{"name", "web-test"}});
    ASSERT_EQ(host.status, 200) << host.raw;
    EXPECT_EQ(read("clock").body["hostname"], "web-test");
    EXPECT_EQ(web_->fleet().find(device_)->hostname, "web-test");

    Browser::Answer launch = change("launch.set", {{"programs", {{{"path", "/bin/echo"}, {"args", "hello world"}}}}});
    ASSERT_EQ(launch.status, 200) << launch.raw;
    EXPECT_EQ(read("launch").body["programs"][0]["args"], "hello world");

    struct Refusal {
        const char* op;
        json body;
        int status;
        const char* text;
    } refusals[] = {
        {"file.rmdir", {{"path", "/no/such/folder"}}, 422, "fail to delete directory"},
        {"network.set", {{"index", 1}, {"address", "10.9.8"}, {"netmask", "255.0.0.0"}, {"gateway", ""}, {"dhcp", "0"}},
         400, "bad address"},
        {"network.set", {{"index", 2}, {"address", "10.9.8.1"}, {"netmask", "255.0.0.0"}, {"gateway", ""}, {"dhcp", "0"}},
         400, "index must be 0 to 1"},
        {"serial.set", {{"port", 0}, {"mode", 0}, {"baud", 12345}, {"databits", 8}, {"parity", 0}, {"stopbits", 1}, {"flow", 0}},
         400, "12345"},
        {"hostname.set", {{"name", "bad name"}}, 400, "host name"},
        {"hostname.set", {}, 400, "missing text field name"},
        // What changed nothing says so: the device answers these alike whether or not they happened.
        {"group.delete", {{"name", "nosuch"}}, 422, "the device has no group nosuch; nothing deleted"},
        {"user.delete", {{"name", "bob"}}, 422, "the device has no user bob; nothing deleted"},
        // The agent never kills its parent, this test.
        {"process.kill", {{"pid", static_cast<long>(getpid())}}, 422, "is still running: the device did not kill it"},
    };
    for (const Refusal& r : refusals) {
        Browser::Answer a = change(r.op, r.body);
        EXPECT_EQ(a.status, r.status) << r.op << " " << a.raw;
        EXPECT_NE(a.body.value("error", "").find(r.text), std::string::npos) << r.op << " " << a.raw;
    }
    EXPECT_EQ(read("network").body["interfaces"][1]["address"], "10.9.8.7") << "refused changes changed nothing";
}

TEST_F(WebApi, EveryChangeNeedsTheSessionAndItsCsrfToken) {
    // The cookie is the session's only carrier: not readable by scripts, never sent cross-site.
    EXPECT_NE(browser_->set_cookie().find("HttpOnly"), std::string::npos);
    EXPECT_NE(browser_->set_cookie().find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(browser_->set_cookie().find("Secure"), std::string::npos) << "plain HTTP on loopback";

    // The password is the right one, so the refusals below can come only from the missing token or
    // the missing session.
    json creds = {{"device", device_}, {"user", "admin"}, {"password", "ovek"}};
    EXPECT_EQ(browser_->post("/api/login", creds, false).status, 403) << "no token";
    // This client sends neither cookie nor token and gets 401, while the session without a token
    // got 403: the missing session is what counts first.
    httplib::Client bare("127.0.0.1", web_->port());
    auto none = bare.Post("/api/login", creds.dump(), "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401) << "no session";
    ASSERT_EQ(login("ovek").status, 200);

    // The first browser is logged in to this device at this moment, so a login shared by the whole
    // server would let this read through.
    Browser other(web_->port());
    ASSERT_NO_FATAL_FAILURE(other.open_session());
    EXPECT_EQ(other.get("/api/dev/system?device=" + device_).status, 401) << "logins belong to one browser";

    // The session and its device login stay valid, so the wrong token alone has to bring the 403.
    // The read afterwards checks that the name did not reach the device.
    browser_->forget_token();
    Browser::Answer forged = change("hostname.set", {{"name", "forged"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_NE(read("clock").body.value("hostname", ""), "forged");

    // Pages: strict policy, no framing, and nothing but the page files.
    auto page = bare.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // With 'self' a browser runs only scripts loaded from ovekweb itself. unsafe-inline is looked
    // for in the whole policy, so it may not appear for styles either.
    std::string csp = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(bare.Get("/fleet.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // A rebound name reaches nothing, pages or data.
    for (const char* path : {"/", "/api/fleet"}) {
        auto r = bare.Get(path, {{"Host", "evil.example:" + std::to_string(web_->port())}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 421) << path;
    }
    auto by_name = bare.Get("/api/fleet", {{"Host", "localhost:" + std::to_string(web_->port())}});
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->status, 200);
    // A plain parent path, a percent-encoded one, a page that does not exist and a dot file all
    // get the same 404, so the status does not tell them apart.
    for (const char* path : {"/../CMakeLists.txt", "/%2e%2e/web/server.cpp", "/nothing.html", "/.hidden"}) {
        auto r = bare.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
}

TEST_F(WebApi, UploadFollowedAsAJobThenDownloadedByteForByte) {
    ASSERT_EQ(login("ovek").status, 200);
    std::string bytes(250000, '\0');
    // A repeatable pattern with zero bytes and bytes above 127: i = 0 gives 0, and i = 1 gives
    // 7919 >> 3 = 989, cut to 221. Code that treated the content as text would change it and fail
    // the comparisons below.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    Browser::Answer up = browser_->post_bytes("/api/dev/upload?device=" + device_ + "&path=/home/web.bin", bytes);
    // 202 says that a job has been started, not that the file is on the device; the outcome comes
    // from following the job.
    ASSERT_EQ(up.status, 202) << up.raw;
    json end = browser_->follow(up.body["job"]);
    ASSERT_FALSE(end.contains("error")) << end.dump();
    EXPECT_EQ(end["result"]["bytes"], bytes.size());
    const json& last = end["events"].back();
    EXPECT_EQ(last["percent"], 100);
    // Read straight from the agent's root, so the upload is checked without relying on the
    // download tested next.
    EXPECT_EQ(e2e::read_file(agent_.root() + "/home/web.bin"), bytes);

    // Uses the client directly, because the test needs a response header and Answer does not keep
    // those.
    auto down = browser_->http().Get(("/api/dev/download?device=" + device_ + "&path=/home/web.bin").c_str(),
                                      browser_->headers());
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body, bytes);
    EXPECT_EQ(down->get_header_value("Content-Disposition"), "attachment; filename=\"web.bin\"");

    Browser::Answer missing = browser_->get("/api/dev/download?device=" + device_ + "&path=/home/none.bin");
    // The exact status is left open; what counts is that a missing file is not answered as a
    // successful download and that the answer carries a text.
    EXPECT_NE(missing.status, 200);
    EXPECT_FALSE(missing.body.value("error", "").empty());
}

TEST_F(WebApi, RefusedImageEndsTheJobWithTheDevicesReasonAndARebootEndsWithTheDeviceBack) {
    ASSERT_EQ(login("ovek").status, 200);
    // The request is accepted with 202 although the content is no image: the device's refusal
    // arrives through the job. The name tries to climb out of its folder, which the check on the
    // agent's root below covers.
    Browser::Answer fw = browser_->post_bytes("/api/dev/firmware?device=" + device_ + "&name=../junk.img",
                                              std::string(4096, 'x'));
    ASSERT_EQ(fw.status, 202) << fw.raw;
    json end = browser_->follow(fw.body["job"]);
    EXPECT_NE(end.value("error", "").find("the device refused the image, nothing was written"), std::string::npos)
        << end.dump();
    bool said_something = false;
    // One event of type "line" is enough; neither the number of lines nor their text is fixed
    // here.
    for (const json& e : end["events"]) said_something |= e["type"] == "line";
    EXPECT_TRUE(said_something) << "the device's own lines come as events: " << end.dump();
    EXPECT_EQ(e2e::read_file(agent_.root() + "/junk.img"), "") << "the name cannot leave the upload folder";

    Browser::Answer reboot = browser_->post("/api/dev/reboot", {{"device", device_}});
    ASSERT_EQ(reboot.status, 202) << reboot.raw;
    // follow returns after the job has ended, so the read below talks to the restarted agent. The
    // test does not log in again: the session's login has to carry over the restart.
    json back = browser_->follow(reboot.body["job"]);
    ASSERT_FALSE(back.contains("error")) << back.dump();
    EXPECT_EQ(back["events"].front()["type"], "restarting");
    EXPECT_EQ(back["events"].back()["type"], "back");
    EXPECT_EQ(read("system").status, 200) << "the link works on the restarted device";
}

// The version is the one the device names in its description, at a login
// and once an upgraded device is back: its boot-loader block is a flash
// partition on a board, which no file transfer reads, so ovekweb never asks
// for it. An upgrade that did not take fails the job with the versions.
TEST_F(WebApi, TheVersionComesFromTheDevicesDescriptionNeverFromItsFlashPartition) {
    const std::string work = agent_.dir() + "/maker";
    ASSERT_EQ(system(("mkdir -p " + work).c_str()), 0);
    std::ofstream(work + "/kernel.bin") << std::string(30000, 'k');
    auto pack = [&](const std::string& version) {
        std::string cfg = work + "/cfg-" + version, out = work + "/fw-" + version + ".img";
        for (const auto& a : std::vector<std::vector<std::string>>{
                 {"block", "new", cfg},
                 {"block", "add", cfg, "kernel_ver", "ip", version},
                 {"pack", "-o", out, "--product", "QM-905", "--config", cfg, "kernel:1:" + work + "/kernel.bin"}})
            EXPECT_EQ(e2e_manager::run_tool(OVEKFW_BINARY, a, {}, "", 20000).status, 0);
        return e2e::read_file(out);
    };
    ASSERT_TRUE(wait_online(web_->fleet(), 1));
    ASSERT_EQ(login("ovek").status, 200);
    auto row_version = [&] { return web_->fleet().find(device_).value_or(web::FleetDevice{}).version; };
    for (int i = 0; i < 100 && row_version().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(row_version(), "1.0") << "a login fills in the version the device describes";

    Browser::Answer fw = browser_->post_bytes("/api/dev/firmware?device=" + device_ + "&name=fw.img", pack("2.6.0.1"));
    ASSERT_EQ(fw.status, 202) << fw.raw;
    json end = browser_->follow(fw.body["job"]);
    ASSERT_FALSE(end.contains("error")) << end.dump();
    EXPECT_EQ(end["result"]["version"], "2.6") << end.dump();
    EXPECT_EQ(end["result"]["kernel_ver"], "2.6.0.1") << end.dump();
    EXPECT_EQ(row_version(), "2.6");

    // Its block erased and not written again: it comes back without the image's version.
    std::ofstream(agent_.root() + "/sim/flash") << "mtd4 65536 write-fails\n";
    Browser::Answer bad = browser_->post_bytes("/api/dev/firmware?device=" + device_ + "&name=fw.img", pack("2.7.0.1"));
    ASSERT_EQ(bad.status, 202) << bad.raw;
    json failed = browser_->follow(bad.body["job"]);
    EXPECT_NE(failed.value("error", "").find("the upgrade did not take: it came back with version"), std::string::npos)
        << failed.dump();
    EXPECT_NE(failed.value("error", "").find("not the image's 2.7 (kernel_ver 2.7.0.1)"), std::string::npos)
        << failed.dump();
    EXPECT_EQ(agent_.count_log("sending /dev/mtd4"), 0) << agent_.log_text();
}

TEST_F(WebApi, FailedLoginsFromOneAddressAreHeldBackPastTheThreshold) {
    // Up to the threshold each wrong password still gets the ordinary 403. The next attempt has
    // the right password and gets 429, so being held back takes precedence over the password. The
    // hold is one second at this point, so that attempt has to follow at once.
    for (int i = 0; i < web::LoginThrottle::kThreshold; ++i) ASSERT_EQ(login("wrong").status, 403) << i;
    Browser::Answer held = login("ovek");
    EXPECT_EQ(held.status, 429);
    EXPECT_NE(held.body.value("error", "").find("try again in"), std::string::npos) << held.raw;
}

TEST_F(WebApi, ALoginAndALogoutIssueANewSessionIdSoACookiePlantedBeforeHoldsNothing) {
    // Another site of this host (any port) plants a session of its own under
    // a longer path, which the browser sends first.
    Browser attacker(web_->port());
    ASSERT_NO_FATAL_FAILURE(attacker.open_session());
    std::string mine = browser_->cookie();
    browser_->set_cookie_header(attacker.cookie() + "; " + mine);
    ASSERT_EQ(browser_->get("/api/session").status, 200);  // the page's token, of the planted session
    EXPECT_NE(browser_->set_cookie().find("; Path=/; "), std::string::npos) << browser_->set_cookie();

    auto in = browser_->http().Post("/api/login", browser_->headers(),
                                    json{{"device", device_}, {"user", "admin"}, {"password", "ovek"}}.dump(),
                                    "application/json");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->status, 200) << in->body;
    std::vector<std::string> set;
    for (auto [it, end] = in->headers.equal_range("Set-Cookie"); it != end; ++it) set.push_back(it->second);
    browser_->take(in);
    std::string renewed = browser_->cookie();
    EXPECT_NE(renewed, attacker.cookie());
    EXPECT_NE(renewed, mine);
    bool expires_planted = false;
    for (const std::string& c : set) expires_planted |= c.find("Path=/api;") != std::string::npos && c.find("Max-Age=0") != std::string::npos;
    EXPECT_TRUE(expires_planted) << "the planted cookie is expired beside the new one";

    EXPECT_EQ(attacker.get("/api/dev/system?device=" + device_).status, 401) << "the planted id holds no login";
    browser_->set_cookie_header(renewed);
    EXPECT_EQ(read("system").status, 200) << "the new id holds it";

    // A logout renews it again: the id of the logged-in session is worth nothing after.
    ASSERT_EQ(browser_->post("/api/logout", {{"device", device_}}).status, 200);
    EXPECT_NE(browser_->cookie(), renewed);
    Browser replay(web_->port());
    replay.set_cookie_header(renewed);
    auto r = replay.http().Get("/api/session", replay.headers());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_header("Set-Cookie")) << "the old id is no session: a new one is made";
    // The page's token goes with the session: the old one is refused as stale.
    Browser::Answer stale = attacker.post("/api/logout", {{"device", device_}});
    EXPECT_EQ(stale.status, 401);
}

TEST_F(WebApi, AnUploadIsRefusedBeforeItsBodyIsReadAndOtherwiseStreamedWithMemoryBounded) {
    std::string path = "/api/dev/upload?device=" + device_ + "&path=/home/big.bin";
    const std::string chunked = "Transfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n";
    struct Refused {
        const char* what;
        bool logged_in, token;
        std::string extra;
        int status;
    } refused[] = {
        {"no token", false, false, chunked, 403},
        {"no device login", false, true, chunked, 401},
        {"more than a device file holds", true, true, "Content-Length: 5000000000\r\n", 413},
    };
    for (const Refused& c : refused) {
        if (c.logged_in) {
            ASSERT_EQ(login("ovek").status, 200);
        }
        Raw raw(web_->port());
        // The head only: an answer that waited for the body would never come.
        ASSERT_TRUE(raw.send(head("POST", path, web_->port(), browser_->headers(c.token), c.extra)));
        EXPECT_EQ(raw.status(3000), c.status) << c.what << "\n" << raw.receive(0);
    }
    // A JSON body is bounded too, chunked or not.
    {
        Raw raw(web_->port());
        ASSERT_TRUE(raw.send(head("POST", "/api/dev/hostname.set", web_->port(), browser_->headers(), chunked)));
        std::string mib(1 << 20, ' ');
        for (int i = 0; i < 3; ++i)
            if (!raw.send(chunk(mib))) break;
        EXPECT_EQ(raw.status(3000), 413);
    }

    // 96 MiB in chunks: kept in a temporary file, not in memory, then sent on to the device.
    const size_t mib = 96;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 >> 5);
    reset_peak();
    long before = peak_kib();
    Raw raw(web_->port());
    ASSERT_TRUE(raw.send(head("POST", path, web_->port(), browser_->headers(), chunked)));
    for (size_t i = 0; i < mib; ++i) ASSERT_TRUE(raw.send(chunk(block))) << i;
    ASSERT_TRUE(raw.send("0\r\n\r\n"));
    std::string answer = raw.receive(30000, true);
    long growth = peak_kib() - before;
    ASSERT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory resident
    EXPECT_LT(growth, 32 * 1024) << "KiB more at the peak, for a body of " << mib << " MiB";
#else
    (void)growth;
#endif
    json job = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    json end = browser_->follow(job.value("job", 0));
    ASSERT_FALSE(end.contains("error")) << end.dump();
    EXPECT_EQ(end["result"]["bytes"], mib << 20);
    std::string stored = e2e::read_file(agent_.root() + "/home/big.bin");
    ASSERT_EQ(stored.size(), mib << 20);
    EXPECT_EQ(stored.substr(stored.size() - block.size()), block);
}

TEST_F(WebApi, HeldEventStreamsAreBoundedPerSessionAndInAllAndRequestsAreStillServed) {
    const std::string events = "/api/fleet/events";
    std::vector<std::unique_ptr<Raw>> held;
    auto open_stream = [&](const Browser& b) {
        held.push_back(std::make_unique<Raw>(web_->port()));
        held.back()->send(head("GET", events, web_->port(), b.headers(false)));
        return held.back()->status(3000);
    };
    web::ServerConfig limits;
    for (size_t i = 0; i < limits.streams_per_session; ++i) ASSERT_EQ(open_stream(*browser_), 200) << i;
    EXPECT_EQ(open_stream(*browser_), 429) << "one browser holds a few";
    {
        Raw none(web_->port());
        none.send(head("GET", events, web_->port(), {}));
        EXPECT_EQ(none.status(3000), 401) << "a stream needs a session";
    }
    // Many browsers: streams beyond the total are turned away at once, and
    // what they held is not the workers of requests.
    std::vector<std::unique_ptr<Browser>> others;
    std::map<int, int> statuses;
    for (int i = 0; i < 10; ++i) {
        others.push_back(std::make_unique<Browser>(web_->port()));
        ASSERT_NO_FATAL_FAILURE(others.back()->open_session());
        for (size_t k = 0; k < limits.streams_per_session; ++k) ++statuses[open_stream(*others.back())];
    }
    EXPECT_EQ(statuses[200], static_cast<int>(limits.streams_total - limits.streams_per_session)) << statuses[0] << " unanswered";
    EXPECT_EQ(statuses[0], 0) << "every stream is answered";
    auto t0 = std::chrono::steady_clock::now();
    Browser::Answer f = others.back()->get("/api/fleet");
    EXPECT_EQ(f.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(login("ovek").status, 200) << "and a login";

    // Pages that went away give their streams back.
    held.clear();
    int again = 0;
    for (int i = 0; i < 50 && again != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Raw r(web_->port());
        r.send(head("GET", events, web_->port(), browser_->headers(false)));
        again = r.status(3000);
    }
    EXPECT_EQ(again, 200);
}

TEST_F(WebApi, FailedLoginsSpreadOverAddressesAreHeldBackPerAccountThenPerDevice) {
    // ovekweb dials the device from a new address each time, so the device's own
    // count never adds up; the attacker here also changes its own address.
    int n = 0;
    auto attempt = [&](const std::string& user, const std::string& password) {
        std::string from = "127.0.0." + std::to_string(50 + (n++ % 10));
        std::string body = json{{"device", device_}, {"user", user}, {"password", password}}.dump();
        Raw raw(web_->port(), from);
        raw.send(head("POST", "/api/login", web_->port(), browser_->headers(),
                      "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n") +
                 body);
        std::string a = raw.receive(20000, true);
        return std::make_pair(raw.status(0), a.substr(a.find("\r\n\r\n") + 4));
    };
    for (int i = 0; i < web::LoginThrottle::kThreshold; ++i) ASSERT_EQ(attempt("admin", "wrong").first, 403) << i;
    auto held = attempt("admin", "ovek");
    EXPECT_EQ(held.first, 429) << held.second;
    EXPECT_NE(held.second.find("for admin on this device"), std::string::npos) << held.second;
    EXPECT_EQ(attempt("bob", "wrong").first, 403) << "another account still reaches the device";
    // Many accounts, each tried a few times: the device's own count holds them back.
    int failures = web::LoginThrottle::kThreshold + 1;
    for (int i = 0; failures < 3 * web::LoginThrottle::kThreshold; ++i, ++failures)
        ASSERT_EQ(attempt("user" + std::to_string(i), "wrong").first, 403) << i;
    auto device_held = attempt("carol", "x");
    EXPECT_EQ(device_held.first, 429) << device_held.second;
    EXPECT_NE(device_held.second.find("on this device"), std::string::npos) << device_held.second;
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
bool write_test_certificate(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return false;
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same and the certificate is signed with its own key, which makes
    // it self-signed. name points into x and is freed with it.
    X509_set_issuer_name(x, name);
    // Signed after every field is set, because the signature covers them. X509_sign returns the
    // signature's size, or 0 on failure.
    bool ok = X509_sign(x, key, EVP_sha256()) > 0;
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
    // without a prompt.
    ok = ok && c && k && PEM_write_X509(c, x) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

TEST(WebHttps, ServesOnlyWithTheCertificateAndMarksTheCookieSecure) {
    e2e::Agent agent;  // only for its temporary folder
    std::string cert = agent.dir() + "/cert.pem", key = agent.dir() + "/key.pem";
    ASSERT_TRUE(write_test_certificate(cert, key));
    web::ServerConfig cfg;
    cfg.cert_file = cert;
    cfg.key_file = key;
    Web web(std::vector<uint16_t>{}, cfg);
    ASSERT_GT(web.port(), 0) << web.error();
    httplib::SSLClient c("127.0.0.1", web.port());
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/api/session");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    std::string set = r->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("; Secure"), std::string::npos) << set;
    EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
    // Only a secure origin can set a __Host- cookie, and only for this host and Path=/.
    EXPECT_EQ(set.rfind("__Host-ovekweb_session=", 0), 0u) << set;
    EXPECT_NE(set.find("; Path=/;"), std::string::npos) << set;
    EXPECT_EQ(set.find("Domain"), std::string::npos) << set;
    auto again = c.Get("/api/session", {{"Cookie", set.substr(0, set.find(';'))}});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_header("Set-Cookie")) << "the browser's session is found under that name";

    web::ServerConfig wide;
    wide.host = "0.0.0.0";
    Web refused(std::vector<uint16_t>{}, wide);
    EXPECT_LT(refused.port(), 0);
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

// The fleet of a gateway: a gateway agent and two devices, each on its own
// 127.<net>.0.x address (each test its own net), the devices named in the
// gateway's gateways file; ovekweb is the gateway's local manager.
class GatewayFleet : public ::testing::Test {
protected:
    struct Node {
        std::string addr;
        uint16_t tcp = 0, udp = 0;
        e2e::Agent agent;
    };
    void SetUp() override {
        static int next = 0;
        net_ = std::to_string(140 + (getpid() % 25) * 4 + (next++ % 4));
        ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
        ASSERT_NO_FATAL_FAILURE(start(dev2_, 12));
        // A third address the gateway announces to, where a device may come back.
        moved_.addr = "127." + net_ + ".0.13";
        moved_.udp = e2e::free_port();
        if (start_moved_) {
            ASSERT_NO_FATAL_FAILURE(start(moved_, 13, {}, {}, 11));
        }
        ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_, &dev2_, &moved_}, gateway_settings_));
        ASSERT_NO_FATAL_FAILURE(start_web());
    }
    // ovekweb over the gateway's registry.
    void start_web() {
        manager::Options at;
        at.host = gateway_.addr;
        at.port = gateway_.tcp;
        // The devices listen on ports of their own: this machine is their only host.
        std::map<std::string, uint16_t> ports = {{dev1_.addr, dev1_.tcp}, {dev2_.addr, dev2_.tcp}};
        auto source = std::make_unique<web::GatewayFleetSource>(at, 7000, ports, manager::Millis(1000));
        web_ = std::make_unique<Web>(std::move(source), web_config_);
        ASSERT_GT(web_->port(), 0) << web_->error();
    }
    void TearDown() override { web_.reset(); }

    // A device of its own MAC (mac_of host), as real devices are.
    void start(Node& n, int host, const std::vector<const Node*>& targets = {},
               const std::vector<std::string>& settings = {}, int mac_of = 0) {
        n.addr = "127." + net_ + ".0." + std::to_string(host);
        if (!n.udp) n.udp = e2e::free_port();
        std::vector<std::pair<std::string, uint16_t>> gateways;
        for (const Node* d : targets) gateways.emplace_back(d->addr, d->udp);
        ASSERT_EQ(system(("mkdir -p " + n.agent.root() + "/sim").c_str()), 0);
        std::ofstream(n.agent.root() + "/sim/interfaces")
            << "lo 127.0.0.1 255.0.0.0 00:00:00:00:00:00 up\n"
            << "eth0 192.168.127.254 255.255.255.0 " << mac(mac_of ? mac_of : host) << " up\n";
        n.tcp = n.agent.start_node(n.addr, n.udp, gateways, settings);
        ASSERT_NE(n.tcp, 0);
    }
    static std::string mac(int host) { return "00:90:e8:00:00:" + std::to_string(host); }
    // Again on the same addresses and ports, as after a restart.
    void restart(Node& n) {
        ASSERT_TRUE(n.agent.start({"-l", n.addr, "-p", std::to_string(n.tcp)}, n.tcp)) << n.agent.log_text();
    }
    static std::string id(const Node& n) { return n.addr + ":" + std::to_string(n.tcp); }
    // Until every row satisfies want (and there are as many as ids), or 15 s have passed.
    bool until_rows(const std::map<std::string, std::function<bool(const web::FleetDevice&)>>& want, int seconds = 15) {
        for (int i = 0; i < seconds * 40; ++i) {
            std::vector<web::FleetDevice> rows = web_->fleet().list();
            bool ok = rows.size() == want.size();
            for (const web::FleetDevice& d : rows) {
                auto w = want.find(d.id);
                ok = ok && w != want.end() && w->second(d);
            }
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    std::string fleet_text() {
        json a = json::array();
        for (const web::FleetDevice& d : web_->fleet().list()) a.push_back(web::to_json(d));
        return a.dump() + "\n";
    }
    std::string logs() { return gateway_.agent.log_text() + dev1_.agent.log_text() + dev2_.agent.log_text(); }

    std::string net_;
    Node gateway_, dev1_, dev2_, moved_;
    std::vector<std::string> gateway_settings_;
    bool start_moved_ = false;
    web::ServerConfig web_config_;
    std::unique_ptr<Web> web_;
};

const auto kOnline = [](const web::FleetDevice& d) { return d.online; };
const auto kOffline = [](const web::FleetDevice& d) { return !d.online; };

TEST_F(GatewayFleet, RowsComeFromTheRegistryWithReportsAndALoginReachesTheDeviceAtItsOwnPort) {
    // Being online is not enough: the report's text is checked below, so a report must have
    // arrived first.
    auto reported = [](const web::FleetDevice& d) { return d.online && d.last_report_ms > 0; };
    ASSERT_TRUE(until_rows({{id(dev1_), reported}, {id(dev2_), reported}})) << fleet_text() << logs();
    for (const Node* n : {&dev1_, &dev2_}) {
        std::optional<web::FleetDevice> d = web_->fleet().find(id(*n));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->host, n->addr);
        EXPECT_EQ(d->port, n->tcp);
        // What the device described itself as, through the gateway.
        EXPECT_EQ(d->hostname, "ovek-sim");
        EXPECT_FALSE(d->model.empty());
        EXPECT_FALSE(d->version.empty());
        // Six groups of two digits and five separators make 6 * 2 + 5 = 17 characters.
        EXPECT_EQ(d->mac.size(), 17u) << d->mac;
        EXPECT_EQ(d->groups, std::vector<std::string>{"MNGR"});
        // As the device sent it (the page reads it so): "YYYY MM DD HH :MM" then the memory figures, quoted.
        EXPECT_EQ(d->last_report.rfind("\"", 0), 0u) << d->last_report;
        EXPECT_NE(d->last_report.find(" :"), std::string::npos) << d->last_report;
        EXPECT_NE(d->last_report.find("/"), std::string::npos) << d->last_report;
    }

    Browser b(web_->port());
    ASSERT_NO_FATAL_FAILURE(b.open_session());
    Browser::Answer f = b.get("/api/fleet");
    ASSERT_EQ(f.status, 200);
    EXPECT_EQ(f.body["devices"].size(), 2u) << f.raw;
    Browser::Answer ok = b.post("/api/login", {{"device", id(dev2_)}, {"user", "admin"}, {"password", "ovek"}});
    ASSERT_EQ(ok.status, 200) << ok.raw;
    Browser::Answer sys = b.get("/api/dev/system?device=" + id(dev2_));
    EXPECT_EQ(sys.status, 200) << sys.raw;
    // The registry's description stands: the device runs as ovek-sim (its store names the next boot's host).
    EXPECT_EQ(web_->fleet().find(id(dev2_))->hostname, "ovek-sim");
    // Counted after the system read, so that read has to use the existing login and not make a
    // second one.
    EXPECT_EQ(dev2_.agent.count_log("login: admin from"), 1) << "the login went to the device itself\n" << dev2_.agent.log_text();
}

TEST_F(GatewayFleet, ADeviceThatLeavesStaysOfflineAndIsSearchedForUntilItIsBack) {
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    dev1_.agent.stop();
    // The row has to stay in the list with its flag off: until_rows wants both ids, so a removed
    // row would fail here.
    ASSERT_TRUE(until_rows({{id(dev1_), kOffline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    ASSERT_NO_FATAL_FAILURE(restart(dev1_));
    // Without a search the gateway's next round would come a minute later.
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
}

TEST_F(GatewayFleet, AGatewayRestartTakesEveryRowOfflineUntilOvekwebIsRegisteredAgain) {
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    gateway_.agent.stop();
    // Gone, not dropping ovekweb: nothing is known of its devices.
    auto unreachable = [](const web::FleetDevice& d) { return !d.online && d.gateway_unreachable; };
    ASSERT_TRUE(until_rows({{id(dev1_), unreachable}, {id(dev2_), unreachable}})) << fleet_text() << logs();
    ASSERT_NO_FATAL_FAILURE(restart(gateway_));
    auto back = [](const web::FleetDevice& d) { return d.online && !d.gateway_unreachable; };
    ASSERT_TRUE(until_rows({{id(dev1_), back}, {id(dev2_), back}})) << fleet_text() << logs();
}

// Two sites, a gateway and a device each, through one ovekweb: every row
// names its site, and a site whose gateway stops shows its device as
// "gateway unreachable" while the other site stays online; /metrics says so too.
TEST(Sites, EachRowNamesItsSiteAndAStoppedGatewaysDevicesAreUnreachableNotOffline) {
    struct Node {
        std::string addr;
        uint16_t tcp = 0, udp = 0;
        e2e::Agent agent;
    };
    const std::string net = std::to_string(100 + getpid() % 30);
    Node gw1, gw2, dev1, dev2;
    auto start = [&](Node& n, const std::string& addr, const Node* device) {
        n.addr = addr;
        n.udp = e2e::free_port();
        std::vector<std::pair<std::string, uint16_t>> targets;
        if (device) targets.emplace_back(device->addr, device->udp);
        n.tcp = n.agent.start_node(n.addr, n.udp, targets);
        ASSERT_NE(n.tcp, 0);
    };
    ASSERT_NO_FATAL_FAILURE(start(dev1, "127." + net + ".1.11", nullptr));
    ASSERT_NO_FATAL_FAILURE(start(dev2, "127." + net + ".2.11", nullptr));
    ASSERT_NO_FATAL_FAILURE(start(gw1, "127." + net + ".1.10", &dev1));
    ASSERT_NO_FATAL_FAILURE(start(gw2, "127." + net + ".2.10", &dev2));
    std::string error;
    auto sites = web::parse_sites("paris " + gw1.addr + ":" + std::to_string(gw1.tcp) + " " + dev1.addr + "=" +
                                      std::to_string(dev1.tcp) + "\nlyon " + gw2.addr + ":" + std::to_string(gw2.tcp) +
                                      " " + std::to_string(dev2.tcp) + "\n",
                                  &error);
    ASSERT_TRUE(sites) << error;
    Web w(std::make_unique<web::SitesFleetSource>(*sites, manager::Options{}, manager::Millis(1000)));
    ASSERT_GT(w.port(), 0) << w.error();
    const std::string id1 = dev1.addr + ":" + std::to_string(dev1.tcp), id2 = dev2.addr + ":" + std::to_string(dev2.tcp);
    auto until = [&](std::function<bool(const web::FleetDevice&, const web::FleetDevice&)> want) {
        for (int i = 0; i < 600; ++i) {
            auto a = w.fleet().find(id1), b = w.fleet().find(id2);
            if (a && b && want(*a, *b)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    ASSERT_TRUE(until([](const auto& a, const auto& b) { return a.online && b.online; }))
        << gw1.agent.log_text() << gw2.agent.log_text();
    Browser b(w.port());
    Browser::Answer f = b.get("/api/fleet");
    ASSERT_EQ(f.status, 200);
    std::map<std::string, std::string> site_of;
    for (const json& d : f.body["devices"]) site_of[d["id"]] = d["site"];
    EXPECT_EQ(site_of, (std::map<std::string, std::string>{{id1, "paris"}, {id2, "lyon"}})) << f.raw;

    gw2.agent.stop();
    ASSERT_TRUE(until([](const auto& a, const auto& b) { return a.online && !b.online && b.gateway_unreachable; }))
        << web::to_json(*w.fleet().find(id2)).dump();
    EXPECT_FALSE(w.fleet().find(id1)->gateway_unreachable);
    auto m = b.http().Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
    EXPECT_NE(m->body.find(R"(ovekweb_devices{site="lyon",model="QM-905-ZT",)"), std::string::npos) << m->body;
    // A line of the site's devices in that state, counting one.
    auto counted = [&](const std::string& site, const std::string& state) {
        std::istringstream lines(m->body);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("ovekweb_devices{site=\"" + site + "\",", 0) == 0 &&
                l.find(",state=\"" + state + "\"} 1") == l.size() - state.size() - 12)
                return true;
        return false;
    };
    EXPECT_TRUE(counted("lyon", "gateway_unreachable")) << m->body;
    EXPECT_TRUE(counted("paris", "online")) << m->body;

    // Back: registered again, the row is online and no longer unreachable.
    ASSERT_TRUE(gw2.agent.start({"-l", gw2.addr, "-p", std::to_string(gw2.tcp)}, gw2.tcp)) << gw2.agent.log_text();
    EXPECT_TRUE(until([](const auto&, const auto& b) { return b.online && !b.gateway_unreachable; }))
        << web::to_json(*w.fleet().find(id2)).dump();
}

// dev1 is also listed at a second address (a second lease, say), with its MAC.
class MovedDevice : public GatewayFleet {
protected:
    MovedDevice() { start_moved_ = true; }
};

TEST_F(MovedDevice, TwoNamesOfOneMacSaySoAndTheOldRowGoesWhenTheDeviceLeavesIt) {
    const std::string moved = moved_.addr + ":7000";  // no port of its own: the default
    auto names = [](const std::string& other) {
        return [other](const web::FleetDevice& d) { return d.online && d.same_mac == std::vector<std::string>{other}; };
    };
    ASSERT_TRUE(until_rows({{id(dev1_), names(moved)},
                            {moved, names(id(dev1_))},
                            {id(dev2_), [](const web::FleetDevice& d) { return d.online && d.same_mac.empty(); }}}))
        << fleet_text() << logs();
    // Gone from its old address and still listed at the new one: one row, not an offline twin.
    dev1_.agent.stop();
    ASSERT_TRUE(until_rows({{moved, [](const web::FleetDevice& d) { return d.online && d.same_mac.empty(); }},
                            {id(dev2_), kOnline}}))
        << fleet_text() << logs();
    EXPECT_EQ(web_->fleet().find(moved)->mac, mac(11));
}

TEST_F(GatewayFleet, ReportsAreKeptOnDeviceRowsOnlyAndCut) {
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    // A peer that describes itself is a row; its applications' names are not.
    manager::Options o;
    o.host = gateway_.addr;
    o.port = gateway_.tcp;
    o.source = "127." + net_ + ".0.20";
    manager::Result<manager::Session> peer = manager::Session::open(o);
    ASSERT_TRUE(peer) << peer.error().text;
    ASSERT_TRUE(peer->send(93, "\"M\" \"V\" \"OS\" \"00:90:e8:00:00:20\" \"peer\" \"\""));
    const std::string row = o.source + ":7000";
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}, {row, kOnline}})) << fleet_text() << logs();
    std::string report = "\"2024 03 03 14 :05\" \"1/2 3/4 5/6\"" + std::string(1500, 'x');
    ASSERT_TRUE(peer->send(98, report));
    ASSERT_TRUE(peer->send(205, o.source + ":app apps"));
    ASSERT_TRUE(peer->send_to(o.source + ":app", 66, "MNGR 98 \"app\""));
    auto cut = [&](const web::FleetDevice& d) {
        return d.last_report == report.substr(0, web::GatewayFleetSource::kMaxReport);
    };
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}, {row, cut}})) << fleet_text() << logs();
    // The application's report came after the peer's and changed no row.
    e2e::sleep_ms(500);
    EXPECT_TRUE(cut(*web_->fleet().find(row))) << fleet_text();
    for (const web::FleetDevice& d : web_->fleet().list()) EXPECT_NE(d.last_report, "\"app\"") << d.id;
}

// A gateway whose output queue to ovekweb is small: a registration flood
// while ovekweb is held up makes it drop ovekweb.
class DroppingGateway : public GatewayFleet {
protected:
    DroppingGateway() {
        gateway_settings_ = {"max_output_queue 65536", "max_registrations_per_peer 100000",
                             "max_names_per_peer 100000", "max_groups_per_peer 100000"};
    }
};

TEST_F(DroppingGateway, OvekwebRegistersAgainAndTheRowsStandMeanwhile) {
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    // Any moment either device shows offline is seen.
    std::atomic<bool> done{false}, flapped{false};
    std::thread watch([&] {
        uint64_t seq = 0;
        while (!done) {
            web::Fleet::Changes c = web_->fleet().changes_since(seq, std::chrono::milliseconds(100));
            seq = c.seq;
            for (const web::FleetDevice& d : c.rows)
                if ((d.id == id(dev1_) || d.id == id(dev2_)) && !d.online) flapped = true;
        }
    });
    // ovekweb's source waits on the fleet while a peer registers 600
    // applications in one group, each a registry round of the whole group
    // (some 18 MB for ovekweb in all), until the gateway has handled them all
    // (its 29 to the peer's 21).
    std::atomic<bool> release{false};
    std::thread hold([&] {
        web_->fleet().update(id(dev1_), [&](web::FleetDevice&) {
            for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    });
    manager::Options o;
    o.host = gateway_.addr;
    o.port = gateway_.tcp;
    o.source = "127." + net_ + ".0.21";
    manager::Result<manager::Session> peer = manager::Session::open(o);
    ASSERT_TRUE(peer) << peer.error().text;
    ASSERT_TRUE(peer->send(93, "\"M\" \"V\" \"OS\" \"00:90:e8:00:00:21\" \"flood\" \"\""));
    constexpr int kApps = 600;
    // The peer reads the gateway's answers (206 for each) as it goes, so that only ovekweb's queue fills.
    auto drain = [&](manager::Millis wait) {
        for (;;) {
            manager::Result<manager::Message> m = peer->receive(wait);
            if (!m || m->tag == 29) return m.ok();
        }
    };
    for (int k = 0; k < kApps; ++k) {
        manager::Status st = peer->send(205, o.source + ":n" + std::to_string(k) + " g");
        ASSERT_TRUE(st) << k << ": " << st.error().text << "\n" << logs();
        if (k % 10 == 0) drain(manager::Millis(1));
    }
    ASSERT_TRUE(peer->send(21, ""));
    ASSERT_TRUE(drain(manager::Millis(30000))) << "the gateway's 29";
    release = true;
    hold.join();
    EXPECT_TRUE(gateway_.agent.wait_log("passed 65536 bytes: connection closed", 15000)) << logs();
    // Registered again, the fleet holds the peer with the group it registered.
    const std::string row = o.source + ":7000";
    auto all_groups = [&](const web::FleetDevice& d) { return d.online && d.groups == std::vector<std::string>{"MNGR", "g"}; };
    EXPECT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}, {row, all_groups}}, 40))
        << web_->fleet().find(row).value_or(web::FleetDevice{}).groups.size() << "\n" << gateway_.agent.log_text().substr(0, 3000);
    done = true;
    watch.join();
    EXPECT_FALSE(flapped) << "a device showed offline while ovekweb registered again";
}

}  // namespace

namespace {

// Rollouts over ovekweb's own fleet (a real gateway's registry): the image
// uploaded as a firmware image is, a dry run, a canary, a device whose flash
// fails, a pause, and a restarted ovekweb that lists it and resumes it once
// the password is given again.
class Rollouts : public GatewayFleet {
protected:
    void SetUp() override {
        data_ = "/tmp/ovekweb-rollouts-" + std::to_string(getpid()) + "-" + std::to_string(e2e::free_port());
        web_config_.data_dir = data_;
        ASSERT_NO_FATAL_FAILURE(GatewayFleet::SetUp());
        ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
        work_ = data_ + "-maker";
        ASSERT_EQ(system(("mkdir -p " + work_).c_str()), 0);
        std::ofstream(work_ + "/kernel.bin") << std::string(30000, 'k');
    }
    void TearDown() override {
        GatewayFleet::TearDown();
        (void)system(("rm -rf " + data_ + " " + work_).c_str());
    }
    // An image of kernel_ver version for product.
    std::string image(const std::string& version, const std::string& product) {
        std::string cfg = work_ + "/cfg-" + product + "-" + version, out = work_ + "/" + product + "-" + version + ".img";
        for (const auto& a : std::vector<std::vector<std::string>>{
                 {"block", "new", cfg},
                 {"block", "add", cfg, "kernel_ver", "ip", version},
                 {"pack", "-o", out, "--product", product, "--config", cfg, "kernel:1:" + work_ + "/kernel.bin"}}) {
            e2e_manager::ToolResult r = e2e_manager::run_tool(OVEKFW_BINARY, a, {}, "", 20000);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return e2e::read_file(out);
    }
    static int restarts(const Node& n) {
        std::string log = e2e::read_file(n.agent.root() + "/sim/commands.log");
        int count = 0;
        for (size_t at = 0; (at = log.find("\nreboot\n", at)) != std::string::npos; ++at) ++count;
        return count;
    }
    // Until the rollout's run has ended here (its record says how), or 120 s.
    json until_ended(Browser& b, int64_t rollout) {
        json last;
        for (int i = 0; i < 1200; ++i) {
            Browser::Answer a = b.get("/api/rollouts/" + std::to_string(rollout));
            last = a.body;
            if (a.status == 200 && !last.value("running", true)) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "rollout " << rollout << " did not end: " << last.dump();
        return last;
    }
    static const json& device(const json& rollout, const std::string& id) {
        for (const json& d : rollout["devices"])
            if (d["id"] == id) return d;
        static const json none;
        ADD_FAILURE() << "no " << id << " in " << rollout.dump();
        return none;
    }
    std::string data_, work_;
};

TEST_F(Rollouts, DryRunThenACanaryAndAFailedFlashWithTheDevicesLines) {
    Browser b(web_->port());
    ASSERT_NO_FATAL_FAILURE(b.open_session());
    std::string img = image("2.6.0.1", "QM-905"), other = image("2.6.0.1", "QM-903");

    // Protected as every change is: without the CSRF token nothing is read or kept.
    Browser anon(web_->port());
    EXPECT_EQ(anon.post_bytes("/api/rollouts/image?name=fw.img", img).status, 401);
    EXPECT_EQ(anon.get("/api/rollouts").status, 401);
    Browser::Answer up = b.post_bytes("/api/rollouts/image?name=../fw.img", img);
    ASSERT_EQ(up.status, 200) << up.raw;
    EXPECT_EQ(up.body["version"], "2.6");
    EXPECT_EQ(up.body["name"], "fw.img");  // a name only, never a path
    Browser::Answer bad = b.post_bytes("/api/rollouts/image?name=x", "not an image at all");
    EXPECT_EQ(bad.status, 400) << bad.raw;
    Browser::Answer up903 = b.post_bytes("/api/rollouts/image?name=903.img", other);
    ASSERT_EQ(up903.status, 200) << up903.raw;

    json plan = {{"image", up.body["image"]}, {"canary", 1}, {"wave", "1"}, {"success", "50%"},
                 {"max_fail", "1"}, {"parallel", 1}, {"retries", 0}};
    json dry = plan;
    dry["dry_run"] = true;
    Browser::Answer d = b.post("/api/rollouts", dry);
    ASSERT_EQ(d.status, 200) << d.raw;
    ASSERT_EQ(d.body["waves"].size(), 2u) << d.raw;
    EXPECT_TRUE(d.body["waves"][0]["canary"].get<bool>());
    EXPECT_EQ(d.body["waves"][0]["devices"].size() + d.body["waves"][1]["devices"].size(), 2u) << d.raw;
    // Both devices call themselves QM-905-ZT: an image for another model skips them, before anything is sent.
    json d903 = dry;
    d903["image"] = up903.body["image"];
    Browser::Answer s = b.post("/api/rollouts", d903);
    ASSERT_EQ(s.status, 200) << s.raw;
    EXPECT_EQ(s.body["devices"], 0);
    ASSERT_EQ(s.body["skipped"].size(), 2u) << s.raw;
    EXPECT_EQ(s.body["skipped"][0]["why"], "the image is not for model QM-905-ZT") << s.raw;
    d903["dry_run"] = false;
    d903["user"] = "admin";
    d903["password"] = "ovek";
    Browser::Answer none = b.post("/api/rollouts", d903);
    EXPECT_EQ(none.status, 422) << none.raw;
    EXPECT_EQ(none.body["error"], "no device to upgrade");
    struct Refused {
        json change;
        int status;
        std::string error;
    } refused[] = {{{{"select", {"colour=red"}}}, 400, "unknown"},
                   {{{"wave", "0"}}, 400, "wave needs N or P% (not 0)"},
                   {{{"parallel", 0}}, 400, "parallel needs 1 to 1024"},
                   {{{"image", std::string(64, 'a')}}, 404, "the uploaded image is gone"},
                   {{{"password", nullptr}}, 400, "password are needed"}};
    for (const Refused& r : refused) {
        json body = plan;
        body["user"] = "admin";
        body["password"] = "ovek";
        for (const auto& [k, v] : r.change.items()) body[k] = v;
        Browser::Answer a = b.post("/api/rollouts", body);
        EXPECT_EQ(a.status, r.status) << r.change.dump() << a.raw;
        EXPECT_NE(a.body.value("error", "").find(r.error), std::string::npos) << r.change.dump() << a.raw;
    }
    EXPECT_EQ(restarts(dev1_) + restarts(dev2_), 0);
    EXPECT_EQ(dev1_.agent.count_log("login: admin from") + dev2_.agent.count_log("login: admin from"), 0);

    // The second wave's device comes back without the new version.
    std::string canary = d.body["waves"][0]["devices"][0]["id"], second = d.body["waves"][1]["devices"][0]["id"];
    Node& broken = second == id(dev1_) ? dev1_ : dev2_;
    std::ofstream(broken.agent.root() + "/sim/flash") << "mtd4 65536 write-fails\n";
    json go = plan;
    go["user"] = "admin";
    go["password"] = "ovek";
    Browser::Answer c = b.post("/api/rollouts", go);
    ASSERT_EQ(c.status, 201) << c.raw;
    int64_t rid = c.body["id"];
    json r = until_ended(b, rid);
    // The last wave ended below its success threshold (1 of 1 needed).
    EXPECT_EQ(r["state"], "stopped") << r.dump();
    EXPECT_EQ(r["reason"], "a wave did not reach its success threshold") << r.dump();
    EXPECT_EQ(r["counts"]["succeeded"], 1) << r.dump();
    EXPECT_EQ(r["counts"]["failed"], 1) << r.dump();
    ASSERT_EQ(r["waves"].size(), 2u);
    EXPECT_EQ(r["waves"][0]["state"], "done");
    EXPECT_EQ(r["waves"][0]["counts"]["succeeded"], 1);
    const json& ok = device(r, canary);
    EXPECT_EQ(ok["state"], "succeeded");
    EXPECT_EQ(ok["wave"], 1);
    EXPECT_EQ(ok["version_after"], "2.6") << ok.dump();
    const json& failed = device(r, second);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_NE(failed["reason"].get<std::string>().find("not the image's 2.6"), std::string::npos) << failed.dump();
    // The device's own upgrade lines, as it sent them, and its transitions.
    EXPECT_FALSE(failed["lines"].empty()) << failed.dump();
    EXPECT_FALSE(failed["transitions"].empty()) << failed.dump();
    EXPECT_EQ(restarts(dev1_), 1);
    EXPECT_EQ(restarts(dev2_), 1);
    // Ended: not taken up again; the list holds it.
    Browser::Answer again = b.post("/api/rollouts/" + std::to_string(rid) + "/resume", {{"user", "admin"}, {"password", "ovek"}});
    EXPECT_EQ(again.status, 409) << again.raw;
    Browser::Answer list = b.get("/api/rollouts");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["rollouts"].size(), 1u) << list.raw;
    EXPECT_EQ(list.body["rollouts"][0]["state"], "stopped");
    EXPECT_EQ(list.body["rollouts"][0]["image"], "fw.img");
    // Nothing of the password in the data folder.
    for (const char* f : {"/rollouts.db", "/rollouts.db-wal"})
        EXPECT_EQ(e2e::read_file(data_ + f).find("ovek\""), std::string::npos);
    // /metrics counts the rollout's devices by state.
    auto m = b.http().Get("/metrics");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    const std::string line = "ovekweb_rollout_devices{rollout=\"" + std::to_string(rid) + "\",state=";
    for (const char* want : {"\"total\"} 2\n", "\"done\"} 1\n", "\"failed\"} 1\n", "\"running\"} 0\n"})
        EXPECT_NE(m->body.find(line + want), std::string::npos) << want << "\n" << m->body;
}

TEST_F(Rollouts, APauseEndsTheDevicesInFlightAndARestartedOvekwebResumesWithThePasswordAgain) {
    Browser b(web_->port());
    ASSERT_NO_FATAL_FAILURE(b.open_session());
    Browser::Answer up = b.post_bytes("/api/rollouts/image?name=fw.img", image("2.7.0.1", "QM-905"));
    ASSERT_EQ(up.status, 200) << up.raw;
    Browser::Answer c = b.post("/api/rollouts", {{"image", up.body["image"]}, {"canary", 1}, {"wave", "1"},
                                                 {"parallel", 1}, {"user", "admin"}, {"password", "ovek"}});
    ASSERT_EQ(c.status, 201) << c.raw;
    int64_t rid = c.body["id"];
    std::string path = "/api/rollouts/" + std::to_string(rid);
    // Paused while the canary is in flight: it ends; nothing more starts.
    for (int i = 0; i < 400; ++i) {
        json now = b.get(path).body;
        if (now["counts"]["active"].get<int>() + now["counts"]["flashing"].get<int>() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Browser::Answer p = b.post(path + "/pause", json::object());
    ASSERT_EQ(p.status, 202) << p.raw;
    json r = until_ended(b, rid);
    // The engine has no pause: the rollout is aborted ("paused") and can be taken up.
    EXPECT_EQ(r["state"], "aborted") << r.dump();
    EXPECT_EQ(r["reason"], "paused");
    EXPECT_TRUE(r["paused"].get<bool>());
    EXPECT_FALSE(r["needs_password"].get<bool>()) << "a pause keeps the password in memory";
    EXPECT_EQ(r["counts"]["pending"], 1) << r.dump();
    EXPECT_EQ(restarts(dev1_) + restarts(dev2_), 1);

    // A new ovekweb over the same data folder knows the rollout, not the password.
    web_.reset();
    ASSERT_NO_FATAL_FAILURE(start_web());
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    Browser b2(web_->port());
    ASSERT_NO_FATAL_FAILURE(b2.open_session());
    Browser::Answer list = b2.get("/api/rollouts");
    ASSERT_EQ(list.body["rollouts"].size(), 1u) << list.raw;
    EXPECT_TRUE(list.body["rollouts"][0]["needs_password"].get<bool>()) << list.raw;
    EXPECT_TRUE(list.body["rollouts"][0]["can_resume"].get<bool>()) << list.raw;
    Browser::Answer no = b2.post(path + "/resume", json::object());
    EXPECT_EQ(no.status, 401) << no.raw;
    EXPECT_EQ(b2.post(path + "/pause", json::object()).status, 409);
    Browser::Answer yes = b2.post(path + "/resume", {{"user", "admin"}, {"password", "ovek"}});
    ASSERT_EQ(yes.status, 202) << yes.raw;
    r = until_ended(b2, rid);
    EXPECT_EQ(r["state"], "completed") << r.dump();
    EXPECT_EQ(r["counts"]["succeeded"], 2) << r.dump();
    // Each device flashed once: the resume took up only the one left.
    EXPECT_EQ(restarts(dev1_), 1);
    EXPECT_EQ(restarts(dev2_), 1);
}

}  // namespace
