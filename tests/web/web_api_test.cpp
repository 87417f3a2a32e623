// ovekweb's JSON interface against real agents on loopback: the server runs
// in this process over a fleet of the test's agents, and the test is the
// browser (cookie, CSRF token, JSON).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/agent_fixture.h"
#include "web/gateway_fleet.h"
#include "web/server.h"
#include "web/sites.h"
#include "web/static_fleet.h"

namespace {

using json = nlohmann::json;

// One ovekweb over the given fleet source, served on a free port of 127.0.0.1.
class Web {
public:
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
        for (uint16_t p : ports) devices.push_back(*web::parse_device_address("127.0.0.1:" + std::to_string(p)));
        return std::make_unique<web::StaticFleetSource>(devices, cfg.device_options);
    }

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
    Answer get(const std::string& path) {
        auto r = http_.Get(path.c_str(), headers());
        if (!r) return {};
        return {r->status, json::parse(r->body, nullptr, false), r->body};
    }
    Answer post(const std::string& path, const json& body, bool with_token = true) {
        auto r = http_.Post(path.c_str(), headers(with_token), body.dump(), "application/json");
        if (!r) return {};
        return {r->status, json::parse(r->body, nullptr, false), r->body};
    }
    Answer post_bytes(const std::string& path, const std::string& bytes) {
        auto r = http_.Post(path.c_str(), headers(), bytes, "application/octet-stream");
        if (!r) return {};
        return {r->status, json::parse(r->body, nullptr, false), r->body};
    }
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

bool wait_online(web::Fleet& fleet, size_t count) {
    for (int i = 0; i < 200; ++i) {
        size_t online = 0;
        for (const auto& d : fleet.list()) online += d.online;
        if (online >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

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
    void TearDown() override {
        browser_.reset();
        web_.reset();
    }
    Browser::Answer login(const std::string& password) {
        return browser_->post("/api/login", {{"device", device_}, {"user", "admin"}, {"password", password}});
    }
    Browser::Answer read(const std::string& op, const std::string& extra = "") {
        return browser_->get("/api/dev/" + op + "?device=" + device_ + extra);
    }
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
    c.Get("/api/fleet/events", [&](const char* data, size_t n) {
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
    EXPECT_EQ(read("system").status, 401) << "no device function before a login";

    Browser::Answer ok = login("ovek");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.body["menu"].size(), 7u);
    std::vector<std::string> tabs;
    for (const auto& t : ok.body["tabs"]) tabs.push_back(t["id"]);
    EXPECT_EQ(tabs, (std::vector<std::string>{"network", "serial", "clock", "system", "processes", "launch", "users",
                                              "files", "firmware", "reboot"}));
    Browser::Answer state = browser_->get("/api/dev/state?device=" + device_);
    EXPECT_EQ(state.body["logged_in"], true);
    EXPECT_EQ(state.body["user"], "admin");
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

    json creds = {{"device", device_}, {"user", "admin"}, {"password", "ovek"}};
    EXPECT_EQ(browser_->post("/api/login", creds, false).status, 403) << "no token";
    httplib::Client bare("127.0.0.1", web_->port());
    auto none = bare.Post("/api/login", creds.dump(), "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401) << "no session";
    ASSERT_EQ(login("ovek").status, 200);

    Browser other(web_->port());
    ASSERT_NO_FATAL_FAILURE(other.open_session());
    EXPECT_EQ(other.get("/api/dev/system?device=" + device_).status, 401) << "logins belong to one browser";

    browser_->forget_token();
    Browser::Answer forged = change("hostname.set", {{"name", "forged"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_NE(read("clock").body.value("hostname", ""), "forged");

    // Pages: strict policy, no framing, and nothing but the page files.
    auto page = bare.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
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
    for (const char* path : {"/../CMakeLists.txt", "/%2e%2e/web/server.cpp", "/nothing.html", "/.hidden"}) {
        auto r = bare.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
}

TEST_F(WebApi, UploadFollowedAsAJobThenDownloadedByteForByte) {
    ASSERT_EQ(login("ovek").status, 200);
    std::string bytes(250000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    Browser::Answer up = browser_->post_bytes("/api/dev/upload?device=" + device_ + "&path=/home/web.bin", bytes);
    ASSERT_EQ(up.status, 202) << up.raw;
    json end = browser_->follow(up.body["job"]);
    ASSERT_FALSE(end.contains("error")) << end.dump();
    EXPECT_EQ(end["result"]["bytes"], bytes.size());
    const json& last = end["events"].back();
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(e2e::read_file(agent_.root() + "/home/web.bin"), bytes);

    auto down = browser_->http().Get(("/api/dev/download?device=" + device_ + "&path=/home/web.bin").c_str(),
                                      browser_->headers());
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body, bytes);
    EXPECT_EQ(down->get_header_value("Content-Disposition"), "attachment; filename=\"web.bin\"");

    Browser::Answer missing = browser_->get("/api/dev/download?device=" + device_ + "&path=/home/none.bin");
    EXPECT_NE(missing.status, 200);
    EXPECT_FALSE(missing.body.value("error", "").empty());
}

TEST_F(WebApi, RefusedImageEndsTheJobWithTheDevicesReasonAndARebootEndsWithTheDeviceBack) {
    ASSERT_EQ(login("ovek").status, 200);
    Browser::Answer fw = browser_->post_bytes("/api/dev/firmware?device=" + device_ + "&name=../junk.img",
                                              std::string(4096, 'x'));
    ASSERT_EQ(fw.status, 202) << fw.raw;
    json end = browser_->follow(fw.body["job"]);
    EXPECT_NE(end.value("error", "").find("the device refused the image, nothing was written"), std::string::npos)
        << end.dump();
    bool said_something = false;
    for (const json& e : end["events"]) said_something |= e["type"] == "line";
    EXPECT_TRUE(said_something) << "the device's own lines come as events: " << end.dump();
    EXPECT_EQ(e2e::read_file(agent_.root() + "/junk.img"), "") << "the name cannot leave the upload folder";

    Browser::Answer reboot = browser_->post("/api/dev/reboot", {{"device", device_}});
    ASSERT_EQ(reboot.status, 202) << reboot.raw;
    json back = browser_->follow(reboot.body["job"]);
    ASSERT_FALSE(back.contains("error")) << back.dump();
    EXPECT_EQ(back["events"].front()["type"], "restarting");
    EXPECT_EQ(back["events"].back()["type"], "back");
    EXPECT_EQ(read("system").status, 200) << "the link works on the restarted device";
}

TEST_F(WebApi, FailedLoginsFromOneAddressAreHeldBackPastTheThreshold) {
    for (int i = 0; i < web::LoginThrottle::kThreshold; ++i) ASSERT_EQ(login("wrong").status, 403) << i;
    Browser::Answer held = login("ovek");
    EXPECT_EQ(held.status, 429);
    EXPECT_NE(held.body.value("error", "").find("try again in"), std::string::npos) << held.raw;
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
    X509_set_issuer_name(x, name);
    bool ok = X509_sign(x, key, EVP_sha256()) > 0;
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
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
        ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_, &dev2_}));
        manager::Options at;
        at.host = gateway_.addr;
        at.port = gateway_.tcp;
        // The devices listen on ports of their own: this machine is their only host.
        std::map<std::string, uint16_t> ports = {{dev1_.addr, dev1_.tcp}, {dev2_.addr, dev2_.tcp}};
        auto source = std::make_unique<web::GatewayFleetSource>(at, 7000, ports, manager::Millis(1000));
        web_ = std::make_unique<Web>(std::move(source));
        ASSERT_GT(web_->port(), 0) << web_->error();
    }
    void TearDown() override { web_.reset(); }

    void start(Node& n, int host, const std::vector<const Node*>& targets = {}) {
        n.addr = "127." + net_ + ".0." + std::to_string(host);
        if (!n.udp) n.udp = e2e::free_port();
        std::vector<std::pair<std::string, uint16_t>> gateways;
        for (const Node* d : targets) gateways.emplace_back(d->addr, d->udp);
        n.tcp = n.agent.start_node(n.addr, n.udp, gateways);
        ASSERT_NE(n.tcp, 0);
    }
    // Again on the same addresses and ports, as after a restart.
    void restart(Node& n) {
        ASSERT_TRUE(n.agent.start({"-l", n.addr, "-p", std::to_string(n.tcp)}, n.tcp)) << n.agent.log_text();
    }
    static std::string id(const Node& n) { return n.addr + ":" + std::to_string(n.tcp); }
    // Until every row satisfies want (and there are as many as ids), or 15 s have passed.
    bool until_rows(const std::map<std::string, std::function<bool(const web::FleetDevice&)>>& want) {
        for (int i = 0; i < 600; ++i) {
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
    Node gateway_, dev1_, dev2_;
    std::unique_ptr<Web> web_;
};

const auto kOnline = [](const web::FleetDevice& d) { return d.online; };
const auto kOffline = [](const web::FleetDevice& d) { return !d.online; };

TEST_F(GatewayFleet, RowsComeFromTheRegistryWithReportsAndALoginReachesTheDeviceAtItsOwnPort) {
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
    EXPECT_EQ(dev2_.agent.count_log("login: admin from"), 1) << "the login went to the device itself\n" << dev2_.agent.log_text();
}

TEST_F(GatewayFleet, ADeviceThatLeavesStaysOfflineAndIsSearchedForUntilItIsBack) {
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    dev1_.agent.stop();
    ASSERT_TRUE(until_rows({{id(dev1_), kOffline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    ASSERT_NO_FATAL_FAILURE(restart(dev1_));
    // Without a search the gateway's next round would come a minute later.
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
}

TEST_F(GatewayFleet, AGatewayRestartTakesEveryRowOfflineUntilOvekwebIsRegisteredAgain) {
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
    gateway_.agent.stop();
    ASSERT_TRUE(until_rows({{id(dev1_), kOffline}, {id(dev2_), kOffline}})) << fleet_text() << logs();
    ASSERT_NO_FATAL_FAILURE(restart(gateway_));
    ASSERT_TRUE(until_rows({{id(dev1_), kOnline}, {id(dev2_), kOnline}})) << fleet_text() << logs();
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
    std::regex unreachable(R"(ovekweb_devices\{site="lyon",[^}]*state="gateway_unreachable"\} 1\n)");
    std::regex online(R"(ovekweb_devices\{site="paris",[^}]*state="online"\} 1\n)");
    EXPECT_TRUE(std::regex_search(m->body, unreachable)) << m->body;
    EXPECT_TRUE(std::regex_search(m->body, online)) << m->body;

    // Back: registered again, the row is online and no longer unreachable.
    ASSERT_TRUE(gw2.agent.start({"-l", gw2.addr, "-p", std::to_string(gw2.tcp)}, gw2.tcp)) << gw2.agent.log_text();
    EXPECT_TRUE(until([](const auto&, const auto& b) { return b.online && !b.gateway_unreachable; }))
        << web::to_json(*w.fleet().find(id2)).dump();
}

}  // namespace
