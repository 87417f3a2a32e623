// ovekweb's Rollouts interface with its data folder shared: a rollout on it,
// ovekweb killed (SIGKILL) while a
// device's install has been asked for and its result is not recorded yet,
// then started again on the same data folder and the rollout resumed with the
// password given again: every device upgraded exactly once, the one left in
// flight decided by the version it reports after its restart. And a rollout
// that ovekctl rollout runs on ovekweb's data folder: ovekweb's /metrics and
// Rollouts list show it, read-only, and neither program takes up a rollout
// the other one runs.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "manager/rollout_store.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using json = nlohmann::json;
using namespace manager::rollout;

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// ovekweb as a child process of the test, over the given devices.
class OvekwebProcess {
public:
    ~OvekwebProcess() { kill_now(); }
    bool start(const std::string& data, const std::vector<std::string>& devices, const std::string& out_path) {
        out_path_ = out_path;
        std::vector<std::string> a = {OVEKWEB_BINARY, "--listen", "127.0.0.1:0", "--data", data, "--pages",
                                      OVEKWEB_PAGES};
        for (const std::string& d : devices) a.insert(a.end(), {"--device", d});
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(OVEKWEB_BINARY, argv.data());
            _exit(127);
        }
        const std::string said = "ovekweb: serving http://127.0.0.1:";
        for (int64_t deadline = e2e::now_ms() + 10000; e2e::now_ms() < deadline; e2e::sleep_ms(20)) {
            std::string out = e2e::read_file(out_path);
            size_t at = out.find(said);
            if (at != std::string::npos && out.find('/', at + said.size()) != std::string::npos) {
                port_ = std::atoi(out.c_str() + at + said.size());
                return port_ > 0;
            }
        }
        return false;
    }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    int port() const { return port_; }
    std::string output() const { return e2e::read_file(out_path_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_path_;
};

// A browser of ovekweb: its session cookie and CSRF token.
class Browser {
public:
    explicit Browser(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(30, 0); }
    bool open_session() {
        auto r = http_.Get("/api/session");
        if (!r || r->status != 200) return false;
        std::string set = r->get_header_value("Set-Cookie");
        cookie_ = set.substr(0, set.find(';'));
        csrf_ = json::parse(r->body, nullptr, false).value("csrf", "");
        return !csrf_.empty();
    }
    struct Answer {
        int status = 0;
        json body;
        std::string raw;
    };
    Answer get(const std::string& path) { return take(http_.Get(path.c_str(), headers())); }
    Answer post(const std::string& path, const json& body) {
        return take(http_.Post(path.c_str(), headers(), body.dump(), "application/json"));
    }
    Answer post_bytes(const std::string& path, const std::string& bytes) {
        return take(http_.Post(path.c_str(), headers(), bytes, "application/octet-stream"));
    }

private:
    httplib::Headers headers() const { return {{"Cookie", cookie_}, {"X-CSRF-Token", csrf_}}; }
    static Answer take(const httplib::Result& r) {
        if (!r) return {};
        return Answer{r->status, json::parse(r->body, nullptr, false), r->body};
    }
    httplib::Client http_;
    std::string cookie_, csrf_;
};

class OvekwebKilledMidWave : public ::testing::Test {
protected:
    static constexpr int kDevices = 5;
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < kDevices; ++i) {
            ports_[i] = agents_[i].start_on_free_port();
            ASSERT_NE(ports_[i], 0);
        }
        work_ = agents_[0].dir() + "/maker";
        data_ = agents_[0].dir() + "/ovekweb-data";
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        // Large enough that an upload takes a moment, so devices are caught in every step.
        std::mt19937 gen(11);
        std::string kernel(400000, '\0');
        for (char& c : kernel) c = static_cast<char>(gen());
        write_file(work_ + "/kernel.bin", kernel);
        for (auto args : std::vector<std::vector<std::string>>{
                 {"block", "new", work_ + "/cfg.bin"},
                 {"block", "add", work_ + "/cfg.bin", "kernel_ver", "ip", "2.6.0.1"},
                 {"pack", "-o", work_ + "/fw.img", "--product", "QM-905", "--config", work_ + "/cfg.bin",
                  "kernel:1:" + work_ + "/kernel.bin"}}) {
            e2e_manager::ToolResult r = e2e_manager::run_tool(OVEKFW_BINARY, args, {}, "", 20000);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    std::string id(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (int i = 0; i < kDevices; ++i) out.push_back(id(i));
        return out;
    }
    // Install requests (52) a device received, over all its restarts.
    int upgrades(int i) const { return agents_[i].count_log(" requested from "); }
    static int restarts(const e2e::Agent& a) {
        std::string log = e2e::read_file(a.root() + "/sim/commands.log");
        int n = 0;
        for (size_t at = 0; (at = log.find("\nreboot\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::vector<TargetRecord> targets(int64_t rollout) {
        auto s = Store::open(data_);
        if (!s) return {};
        auto t = (*s)->targets(rollout);
        return t ? *t : std::vector<TargetRecord>{};
    }
    bool fleet_online(Browser& b) {
        for (int tries = 0; tries < 200; ++tries, e2e::sleep_ms(50)) {
            Browser::Answer f = b.get("/api/fleet");
            int online = 0;
            if (f.status == 200)
                for (const json& d : f.body["devices"]) online += d.value("online", false) ? 1 : 0;
            if (online == kDevices) return true;
        }
        return false;
    }
    json until_ended(Browser& b, int64_t rollout) {
        json last;
        for (int i = 0; i < 1200; ++i, e2e::sleep_ms(100)) {
            Browser::Answer a = b.get("/api/rollouts/" + std::to_string(rollout));
            last = a.body;
            if (a.status == 200 && !last.value("running", true)) return last;
        }
        ADD_FAILURE() << "rollout " << rollout << " did not end: " << last.dump();
        return last;
    }

    e2e::Agent agents_[kDevices];
    uint16_t ports_[kDevices] = {};
    std::string work_, data_;
};

TEST_F(OvekwebKilledMidWave, RestartedOnTheSameDataItResumesAndUpgradesEveryDeviceOnce) {
    OvekwebProcess web;
    ASSERT_TRUE(web.start(data_, ids(), work_ + "/web1.out")) << web.output();
    Browser b(web.port());
    ASSERT_TRUE(b.open_session());
    ASSERT_TRUE(fleet_online(b)) << b.get("/api/fleet").raw;
    Browser::Answer up = b.post_bytes("/api/rollouts/image?name=fw.img", e2e::read_file(work_ + "/fw.img"));
    ASSERT_EQ(up.status, 200) << up.raw;
    // retries 0: a device left in flight that were flashed again would show as a second install request.
    Browser::Answer c = b.post("/api/rollouts", {{"image", up.body["image"]}, {"canary", 1}, {"wave", "2"},
                                                 {"parallel", 2}, {"retries", 0}, {"max_fail", "0"},
                                                 {"user", "admin"}, {"password", "ovek"}});
    ASSERT_EQ(c.status, 201) << c.raw;
    int64_t rid = c.body["id"];

    // Killed once a device has received its install request and its result
    // is not recorded: it restarts, and nobody is left to see it come back.
    int caught = -1;
    for (int64_t deadline = e2e::now_ms() + 90000; e2e::now_ms() < deadline && caught < 0; e2e::sleep_ms(2)) {
        std::vector<TargetRecord> t = targets(rid);
        int done = 0;
        for (const TargetRecord& r : t) done += r.state == DeviceState::succeeded ? 1 : 0;
        for (int i = 0; i < kDevices && done > 0 && caught < 0; ++i)
            for (const TargetRecord& r : t)
                if (r.facts.id == id(i) && r.state == DeviceState::flashing && upgrades(i) == 1) caught = i;
        if (caught >= 0) web.kill_now();
    }
    ASSERT_GE(caught, 0) << "no device was caught flashing\n" << web.output();
    std::vector<TargetRecord> left = targets(rid);
    int flashing = 0, finished = 0;
    for (const TargetRecord& r : left) {
        flashing += r.state == DeviceState::flashing ? 1 : 0;
        finished += is_final(r.state) ? 1 : 0;
    }
    EXPECT_GE(flashing, 1);
    EXPECT_LT(finished, kDevices) << "killed mid-wave, with devices still to start";

    // The same data folder: the rollout is listed as interrupted, and the
    // password, kept in memory only, is asked again.
    OvekwebProcess again;
    ASSERT_TRUE(again.start(data_, ids(), work_ + "/web2.out")) << again.output();
    Browser b2(again.port());
    ASSERT_TRUE(b2.open_session());
    Browser::Answer list = b2.get("/api/rollouts");
    ASSERT_EQ(list.status, 200) << list.raw;
    ASSERT_EQ(list.body["rollouts"].size(), 1u) << list.raw;
    const json& s = list.body["rollouts"][0];
    EXPECT_EQ(s["state"], "running") << list.raw;
    EXPECT_TRUE(s["interrupted"].get<bool>()) << list.raw;
    EXPECT_TRUE(s["needs_password"].get<bool>()) << list.raw;
    std::string path = "/api/rollouts/" + std::to_string(rid);
    EXPECT_EQ(b2.post(path + "/resume", json::object()).status, 401);
    Browser::Answer yes = b2.post(path + "/resume", {{"user", "admin"}, {"password", "ovek"}});
    ASSERT_EQ(yes.status, 202) << yes.raw;
    json r = until_ended(b2, rid);
    EXPECT_EQ(r["state"], "completed") << r.dump() << "\n" << again.output();
    EXPECT_EQ(r["counts"]["succeeded"], kDevices) << r.dump();
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(upgrades(i), 1) << id(i) << " was asked to install " << upgrades(i) << " times";
        EXPECT_EQ(restarts(agents_[i]), 1) << id(i);
    }
    // The device caught in flight was decided by its version, not flashed again.
    auto store = Store::open(data_);
    ASSERT_TRUE(store);
    auto log = (*store)->transitions(rid, id(caught));
    ASSERT_TRUE(log);
    std::string sha = up.body["image"];
    std::vector<std::string> want = {"active 1 attempt started", "flashing 1 install asked: /mnt/ramdisk/" + sha + ".img",
                                     "active 1 check the version", "succeeded 1 checked after a restart of the rollout"};
    EXPECT_EQ(*log, want);
}

// The number of a series' sample in a /metrics text; -1 when it is not there.
long sample(const std::string& metrics, const std::string& series) {
    size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atol(metrics.c_str() + at + series.size() + 2);
}

TEST_F(OvekwebKilledMidWave, AnOvekctlRolloutOnTheDataFolderShowsInMetricsAndTheListReadOnly) {
    OvekwebProcess web;
    ASSERT_TRUE(web.start(data_, ids(), work_ + "/web.out")) << web.output();
    Browser b(web.port());
    ASSERT_TRUE(b.open_session());
    std::vector<std::string> a = {"-t", "5", "-u", "admin", "rollout", work_ + "/fw.img", "--state", data_,
                                  "--canary", "0", "--parallel", "1"};
    for (const std::string& d : ids()) a.insert(a.end(), {"--target", d});
    std::thread ctl_run;
    e2e_manager::ToolResult ctl;
    ctl_run = std::thread([&] { ctl = e2e_manager::run_tool(OVEKCTL_BINARY, a, {{"OVEK_PASSWORD", "ovek"}}, "", 120000); });

    // While ovekctl runs it: listed as running there, nothing offered here.
    json seen;
    for (int64_t deadline = e2e::now_ms() + 60000; e2e::now_ms() < deadline; e2e::sleep_ms(10)) {
        Browser::Answer l = b.get("/api/rollouts");
        if (l.status == 200 && !l.body["rollouts"].empty() && l.body["rollouts"][0]["running_elsewhere"].get<bool>()) {
            seen = l.body["rollouts"][0];
            break;
        }
    }
    ASSERT_FALSE(seen.is_null()) << "never listed as running in ovekctl";
    EXPECT_TRUE(seen["read_only"].get<bool>()) << seen.dump();
    EXPECT_FALSE(seen["can_resume"].get<bool>()) << seen.dump();
    EXPECT_FALSE(seen["interrupted"].get<bool>()) << seen.dump();
    Browser::Answer no = b.post("/api/rollouts/1/resume", {{"user", "admin"}, {"password", "ovek"}});
    EXPECT_EQ(no.status, 409) << no.raw;
    EXPECT_NE(no.body.value("error", "").find("was started by ovekctl rollout"), std::string::npos) << no.raw;
    EXPECT_EQ(b.post("/api/rollouts/1/abort", json::object()).status, 409);
    ctl_run.join();
    EXPECT_EQ(ctl.status, 0) << ctl.out << ctl.err;

    // Ended: every device counted in ovekweb's /metrics, read from the shared database.
    httplib::Client http("127.0.0.1", web.port());
    auto m = http.Get("/metrics");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    EXPECT_EQ(sample(m->body, "ovekweb_rollout_devices{rollout=\"1\",state=\"total\"}"), kDevices) << m->body;
    EXPECT_EQ(sample(m->body, "ovekweb_rollout_devices{rollout=\"1\",state=\"done\"}"), kDevices) << m->body;
    Browser::Answer one = b.get("/api/rollouts/1");
    ASSERT_EQ(one.status, 200) << one.raw;
    EXPECT_EQ(one.body["state"], "completed");
    EXPECT_EQ(one.body["devices"].size(), static_cast<size_t>(kDevices));
    for (int i = 0; i < kDevices; ++i) EXPECT_EQ(upgrades(i), 1) << id(i);

    // The other way round: a rollout ovekweb runs is not taken up by ovekctl
    // meanwhile. The devices are stopped (SIGSTOP), so that its first device
    // stays in flight until the test lets them go on.
    for (auto args : std::vector<std::vector<std::string>>{
             {"block", "new", work_ + "/cfg27.bin"},
             {"block", "add", work_ + "/cfg27.bin", "kernel_ver", "ip", "2.7.0.1"},
             {"pack", "-o", work_ + "/fw27.img", "--product", "QM-905", "--config", work_ + "/cfg27.bin",
              "kernel:1:" + work_ + "/kernel.bin"}})
        ASSERT_EQ(e2e_manager::run_tool(OVEKFW_BINARY, args, {}, "", 20000).status, 0);
    Browser::Answer up = b.post_bytes("/api/rollouts/image?name=fw27.img", e2e::read_file(work_ + "/fw27.img"));
    ASSERT_EQ(up.status, 200) << up.raw;
    for (e2e::Agent& agent : agents_) ASSERT_TRUE(agent.pause());
    Browser::Answer c = b.post("/api/rollouts", {{"image", up.body["image"]}, {"canary", 0}, {"parallel", 1},
                                                 {"user", "admin"}, {"password", "ovek"}});
    ASSERT_EQ(c.status, 201) << c.raw;
    e2e_manager::ToolResult other = e2e_manager::run_tool(
        OVEKCTL_BINARY, {"-t", "5", "-u", "admin", "rollout", "--state", data_, "--resume", "2"},
        {{"OVEK_PASSWORD", "ovek"}}, "", 60000);
    for (e2e::Agent& agent : agents_) ASSERT_TRUE(agent.resume());
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_NE(other.err.find("rollout 2 is being run by another program"), std::string::npos) << other.err;
    json r;
    for (int i = 0; i < 1200; ++i, e2e::sleep_ms(100))
        if ((r = b.get("/api/rollouts/2").body).value("running", true) == false) break;
    EXPECT_EQ(r["state"], "completed") << r.dump();
    EXPECT_FALSE(r["read_only"].get<bool>()) << r.dump();
    for (int i = 0; i < kDevices; ++i) EXPECT_EQ(upgrades(i), 2) << id(i) << ": once by each rollout";
}

}  // namespace
