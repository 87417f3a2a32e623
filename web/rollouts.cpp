#include "web/rollouts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include <httplib.h>

#include "manager/firmware.h"
#include "web/request_body.h"

namespace web {

using json = nlohmann::json;
using namespace manager::rollout;
using manager::Result;
using httplib::Request;
using httplib::Response;

namespace {

constexpr size_t kMaxJsonBody = 1u << 20;
// An image travels to the device as one file, whose size is 32 bits.
constexpr uint64_t kMaxImage = 0xffffffffu;
// Of a device's upgrade lines, the last ones are what tell why it failed.
constexpr size_t kLinesKept = 200;
// The source a rollout of this page is recorded with; others (ovekctl rollout
// run on this data folder) are shown, not taken up.
constexpr const char* kSource = "ovekweb fleet";

void reply(Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}
void reply_error(Response& res, int status, const std::string& text) { reply(res, status, json{{"error", text}}); }

bool is_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A field of the body as text (a number is taken as its text too); "" when missing.
std::string text_of(const json& in, const char* key) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return "\x01";  // neither: never a valid value
}

bool whole(const std::string& text, long min, long max, long& out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::stol(text);
    if (v < min || v > max) return false;
    out = v;
    return true;
}

// The policy and selection a create request names; *why when they are unsound.
bool parse_request(const json& in, Policy& p, std::vector<Selector>& sel, std::string* why) {
    long n = 0;
    std::string v;
    if (!(v = text_of(in, "canary")).empty()) {
        if (!whole(v, 0, 1000000, n)) return *why = "canary needs a number of devices", false;
        p.canary = static_cast<unsigned>(n);
    }
    std::optional<Amount> am;
    if (!(v = text_of(in, "wave")).empty()) {
        if (!(am = parse_amount(v)) || am->value == 0) return *why = "wave needs N or P% (not 0)", false;
        p.wave = *am;
    }
    if (!(v = text_of(in, "success")).empty()) {
        if (v.back() != '%') v += '%';
        if (!(am = parse_amount(v))) return *why = "success needs P% (0% to 100%)", false;
        p.success_percent = am->value;
    }
    if (!(v = text_of(in, "max_fail")).empty()) {
        if (!(am = parse_amount(v))) return *why = "max_fail needs N or P%", false;
        p.max_fail = *am;
    }
    if (!(v = text_of(in, "parallel")).empty()) {
        if (!whole(v, 1, 1024, n)) return *why = "parallel needs 1 to 1024", false;
        p.parallel = static_cast<unsigned>(n);
    }
    if (!(v = text_of(in, "retries")).empty()) {
        if (!whole(v, 0, 100, n)) return *why = "retries needs 0 to 100", false;
        p.retries = static_cast<unsigned>(n);
    }
    auto it = in.find("select");
    if (it != in.end() && !it->is_null()) {
        if (!it->is_array()) return *why = "select is a list of KEY=PATTERN", false;
        for (const json& s : *it) {
            if (!s.is_string()) return *why = "select is a list of KEY=PATTERN", false;
            std::string text = s.get<std::string>();
            if (text.find_first_not_of(" \t") == std::string::npos) continue;
            std::optional<Selector> one = parse_selector(text, why);
            if (!one) return false;
            sel.push_back(*one);
        }
    }
    return true;
}

json facts_json(const DeviceFacts& d) {
    return {{"id", d.id}, {"site", d.site}, {"model", d.model}, {"version", d.version}, {"hostname", d.hostname}};
}

json policy_json(const Policy& p) {
    return {{"canary", p.canary},          {"wave", amount_text(p.wave)}, {"success", amount_text({true, p.success_percent})},
            {"max_fail", amount_text(p.max_fail)}, {"parallel", p.parallel}, {"retries", p.retries}};
}

// Wipes a password's bytes wherever the request left copies.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// A request's JSON with the account it names taken out. The password leaves
// the parsed copy and the request's body at once, and is wiped when this goes.
struct AccountRequest {
    json in;
    std::string user, password;
    AccountRequest(const Request& req, const std::string& body) : in(json::parse(body, nullptr, false)) {
        if (in.is_object()) {
            user = text_of(in, "user");
            if (auto it = in.find("password"); it != in.end() && it->is_string()) {
                password = it->get<std::string>();
                wipe(it->get_ref<std::string&>());
            }
        }
        OPENSSL_cleanse(const_cast<char*>(req.body.data()), req.body.size());
    }
    ~AccountRequest() { wipe(password); }
    AccountRequest(const AccountRequest&) = delete;
    AccountRequest& operator=(const AccountRequest&) = delete;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// One rollout this process took up. The engine belongs to the runner's
// thread once it is started; the HTTP threads read the store, not the engine.
struct Rollouts::Runner {
    int64_t id = 0;
    std::unique_ptr<Engine> engine;  // until the run ends
    std::string lines_path;          // the devices' upgrade lines, "DEVICE\tLINE" a line
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<size_t> in_flight{0};
    std::mutex mu;
    Credentials cred;           // kept while paused, wiped when the rollout ends or is aborted
    bool has_cred = false;
    std::string stop_request;   // "paused" or another reason: the runner aborts the engine with it
    bool paused = false;        // the last run ended by a pause

    void forget_credentials() {
        wipe(cred.password);
        cred = {};
        has_cred = false;
    }
};

Rollouts::Rollouts(RolloutConfig config, Fleet& fleet) : config_(std::move(config)), fleet_(fleet) {}

Rollouts::~Rollouts() { stop(); }

std::string Rollouts::open() {
    if (config_.data_dir.empty()) return {};
    Result<std::unique_ptr<Store>> s = Store::open(config_.data_dir);
    if (!s) return s.error().text;
    for (const std::string& dir : {images_dir(), config_.data_dir + "/lines"})
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot make " + dir + ": " + std::strerror(errno);
    store_ = std::move(*s);
    return {};
}

void Rollouts::stop() {
    if (stopping_.exchange(true)) return;
    std::map<int64_t, std::shared_ptr<Runner>> all;
    {
        std::lock_guard lock(mu_);
        all = runners_;
    }
    for (auto& [id, r] : all) {
        std::lock_guard lock(r->mu);
        if (r->running && r->stop_request.empty()) r->stop_request = "ovekweb stopped";
    }
    // Devices in flight end by themselves; past a short wait they are left
    // to the resume, which checks each one's version before anything else.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool left = false;
    for (auto& [id, r] : all) {
        while (r->running && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!r->thread.joinable()) continue;
        if (r->running) {
            r->thread.detach();
            left = true;
        } else {
            r->thread.join();
        }
    }
    // A thread still running uses the store: it outlives this object (the process is ending).
    if (left) (void)store_.release();
}

RolloutCounts Rollouts::counts() {
    RolloutCounts c;
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runners_) {
        if (r->running) {
            ++c.running;
            c.in_flight += r->in_flight;
        } else {
            std::lock_guard rl(r->mu);
            if (r->paused) ++c.paused;
        }
    }
    return c;
}

void Rollouts::feed(RolloutGauges& gauges) {
    if (!store_) return;
    Result<std::vector<RolloutRecord>> all = store_->rollouts();
    if (!all) return;
    for (const RolloutRecord& rec : *all) {
        Result<std::vector<TargetRecord>> targets = store_->targets(rec.id);
        if (!targets) continue;
        RolloutState g;
        for (const TargetRecord& t : *targets) {
            ++g.total;
            switch (t.state) {
            case DeviceState::succeeded:
            case DeviceState::current: ++g.done; break;
            case DeviceState::failed: ++g.failed; break;
            case DeviceState::active:
            case DeviceState::flashing: ++g.running; break;
            default: break;
            }
        }
        gauges.set(std::to_string(rec.id), g);
    }
}

std::vector<DeviceFacts> Rollouts::fleet_facts(bool online) const {
    std::vector<DeviceFacts> out;
    for (const FleetDevice& d : fleet_.list()) {
        if (d.online != online) continue;
        DeviceFacts f;
        f.id = d.id;
        f.address = d.host;
        f.port = d.port;
        f.model = d.model;
        f.version = d.version;
        f.hostname = d.hostname;
        f.groups = d.groups;
        out.push_back(std::move(f));
    }
    return out;
}

EngineOptions Rollouts::engine_options() const {
    EngineOptions o;
    o.base = config_.device_options;
    o.come_back = config_.come_back;
    o.lines = true;
    return o;
}

std::shared_ptr<Rollouts::Runner> Rollouts::runner(int64_t id) {
    std::lock_guard lock(mu_);
    auto it = runners_.find(id);
    return it == runners_.end() ? nullptr : it->second;
}

void Rollouts::run(std::shared_ptr<Runner> r, Credentials c) {
    {
        std::lock_guard lock(r->mu);
        r->cred = std::move(c);
        r->has_cred = true;
        r->stop_request.clear();
        r->paused = false;
    }
    if (r->thread.joinable()) r->thread.join();  // an earlier run, ended
    r->running = true;
    r->thread = std::thread([r] {
        Engine& e = *r->engine;
        {
            std::lock_guard lock(r->mu);
            e.start(r->cred);
        }
        int fd = ::open(r->lines_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        bool aborted = false;
        std::string why;
        while (!e.done()) {
            if (!aborted) {
                std::lock_guard lock(r->mu);
                if (!r->stop_request.empty()) {
                    why = r->stop_request;
                    e.abort(why);
                    aborted = true;
                }
            }
            for (const Event& ev : e.poll(manager::Millis(200))) {
                if (ev.kind != Event::Kind::line || fd < 0) continue;
                std::string text = ev.text;
                for (char& ch : text)
                    if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
                std::string rec = ev.device + "\t" + text + "\n";
                if (::write(fd, rec.data(), rec.size()) < 0) {}  // the lines inform; the store holds the result
            }
            r->in_flight = e.scheduler().in_flight();
        }
        if (fd >= 0) ::close(fd);
        r->in_flight = 0;
        {
            std::lock_guard lock(r->mu);
            r->paused = aborted && why == "paused";
            if (!r->paused) r->forget_credentials();
        }
        r->engine.reset();
        r->running = false;
    });
}

json Rollouts::summary(const RolloutRecord& rec) {
    json counts = json::object();
    for (const char* s : {"pending", "active", "flashing", "succeeded", "current", "failed", "skipped"}) counts[s] = 0;
    if (Result<std::vector<TargetRecord>> ts = store_->targets(rec.id))
        for (const TargetRecord& t : *ts) counts[state_name(t.state)] = counts[state_name(t.state)].get<int>() + 1;
    std::string name = read_text(config_.data_dir + "/images/" + rec.image_sha256 + ".name");
    if (name.empty()) name = rec.image_path.substr(rec.image_path.rfind('/') + 1);
    json out = {{"id", rec.id},
                {"created", rec.created},
                {"updated", rec.updated},
                {"state", rec.state},
                {"reason", rec.reason},
                {"image", name},
                {"image_sha256", rec.image_sha256},
                {"image_size", rec.image_size},
                {"target_version", rec.target_version},
                {"version", manager::short_version(rec.target_version)},
                {"source", rec.source},
                {"selection", rec.selection},
                {"policy", policy_json(rec.policy)},
                {"counts", counts}};
    std::shared_ptr<Runner> r = runner(rec.id);
    bool running = r && r->running, paused = false, held = false;
    if (r) {
        std::lock_guard lock(r->mu);
        paused = r->paused;
        held = r->has_cred;
    }
    // Run now by another program on this data folder (ovekctl rollout --resume, another ovekweb).
    bool elsewhere = !running && store_->held_elsewhere(rec.id);
    bool read_only = rec.source != kSource;
    bool takes_up = !running && !elsewhere && !read_only && (rec.state == "running" || rec.state == "aborted");
    out["running"] = running;
    out["running_elsewhere"] = elsewhere;
    out["read_only"] = read_only;
    out["paused"] = paused && !running && rec.state == "aborted";
    // Left running by an ovekweb that stopped (or was killed): a resume checks its devices.
    out["interrupted"] = !running && !elsewhere && rec.state == "running";
    out["can_resume"] = takes_up;
    out["needs_password"] = takes_up && !held;
    return out;
}

void Rollouts::api_list(Response& res) {
    if (!store_) return reply(res, 200, json{{"enabled", false}, {"rollouts", json::array()}});
    Result<std::vector<RolloutRecord>> all = store_->rollouts();
    if (!all) return reply_error(res, 500, all.error().text);
    json list = json::array();
    for (auto it = all->rbegin(); it != all->rend(); ++it) list.push_back(summary(*it));  // newest first
    reply(res, 200, json{{"enabled", true}, {"rollouts", list}});
}

// The image is received like a device's firmware image (a temporary file as
// it arrives, the size bounded before the body is read when it is declared),
// checked as the engine checks it, and kept by its SHA-256 for resumes.
void Rollouts::api_image(const Request& req, Response& res, const httplib::ContentReader& body) {
    if (!store_) return reply_error(res, 503, "rollouts are off: ovekweb has no data folder");
    SpooledBody data;
    std::string why;
    if (!data.open(config_.spool_dir, &why)) return reply_error(res, 507, why);
    if (int status = data.receive(req, body, kMaxImage, "the image", &why)) return reply_error(res, status, why);
    if (data.size() == 0) return reply_error(res, 400, "an empty file is not a firmware image");
    std::string tmp = images_dir() + "/.upload-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return reply_error(res, 507, "cannot keep the image in " + images_dir() + ": " + std::strerror(errno));
    char buf[65536];
    bool ok = true;
    for (;;) {
        manager::Result<size_t> n = data.read(buf, sizeof buf);
        if (!n) {
            ok = false;
            why = n.error().text;
            break;
        }
        if (*n == 0) break;
        for (size_t off = 0; off < *n;) {
            ssize_t w = ::write(fd, buf + off, *n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                why = std::string("no room for the image in the data folder: ") + std::strerror(w < 0 ? errno : ENOSPC);
                break;
            }
            off += static_cast<size_t>(w);
        }
        if (!ok) break;
    }
    if (ok && ::fsync(fd) != 0) ok = false, why = std::string("cannot write the image: ") + std::strerror(errno);
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return reply_error(res, 507, why);
    }
    Result<ImageFacts> img = read_image(tmp);
    if (!img) {
        ::unlink(tmp.c_str());
        return reply_error(res, 400, img.error().text);
    }
    std::string path = images_dir() + "/" + img->sha256 + ".img";
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return reply_error(res, 507, "cannot keep the image: " + std::string(std::strerror(errno)));
    }
    std::string name = req.get_param_value("name");
    std::string clean;
    for (char c : name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1))
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') clean += c;
    if (clean.empty()) clean = "firmware.img";
    std::ofstream(images_dir() + "/" + img->sha256 + ".name", std::ios::trunc) << clean;
    json products = json::array();
    for (uint32_t p : img->products) products.push_back(p);
    reply(res, 200, json{{"image", img->sha256}, {"name", clean}, {"size", img->size}, {"kernel_ver", img->kernel_ver},
                         {"version", manager::short_version(img->kernel_ver)}, {"products", products}});
}

void Rollouts::api_create(const Request& req, Response& res) {
    AccountRequest account(req, req.body);
    json& in = account.in;
    std::string& user = account.user;
    std::string& password = account.password;
    if (!store_) return reply_error(res, 503, "rollouts are off: ovekweb has no data folder");
    if (!in.is_object()) return reply_error(res, 400, "the request is not a JSON object");
    std::string image = text_of(in, "image");
    if (!is_hex64(image)) return reply_error(res, 400, "no image: upload one first");
    Policy policy;
    std::vector<Selector> select;
    std::string why;
    if (!parse_request(in, policy, select, &why)) return reply_error(res, 400, why);
    Result<ImageFacts> img = read_image(images_dir() + "/" + image + ".img");
    if (!img) return reply_error(res, 404, "the uploaded image is gone: " + img.error().text);
    Plan plan = make_plan(fleet_facts(true), select, *img, policy);
    // An offline device cannot be upgraded now: it is recorded as skipped, with why.
    for (const DeviceFacts& d : fleet_facts(false))
        if (matches(d, select)) plan.skipped.emplace_back(d, "offline in ovekweb's fleet");
    bool dry = in.value("dry_run", false);
    json waves = json::array();
    size_t at = 0;
    for (size_t w = 0; w < plan.waves.size(); ++w) {
        json devs = json::array();
        for (size_t i = 0; i < plan.waves[w]; ++i) devs.push_back(facts_json(plan.devices[at + i]));
        at += plan.waves[w];
        waves.push_back({{"number", w + 1}, {"size", plan.waves[w]}, {"canary", w == 0 && policy.canary > 0}, {"devices", devs}});
    }
    json skipped = json::array();
    for (const auto& [d, reason] : plan.skipped) {
        json j = facts_json(d);
        j["why"] = reason;
        skipped.push_back(j);
    }
    json out = {{"dry_run", dry},     {"kernel_ver", img->kernel_ver}, {"version", manager::short_version(img->kernel_ver)},
                {"devices", plan.devices.size()}, {"waves", waves}, {"skipped", skipped}, {"policy", policy_json(policy)}};
    if (dry) return reply(res, 200, out);
    if (plan.devices.empty()) {
        out["error"] = "no device to upgrade";
        return reply(res, 422, out);
    }
    if (user.empty() || password.empty())
        return reply_error(res, 400, "the devices' account and password are needed to start the rollout");
    Result<std::unique_ptr<Engine>> e =
        Engine::create(*store_, *img, plan, policy, kSource, selectors_text(select), engine_options());
    if (!e) return reply_error(res, 500, e.error().text);
    auto r = std::make_shared<Runner>();
    r->id = (*e)->id();
    r->engine = std::move(*e);
    r->lines_path = config_.data_dir + "/lines/" + std::to_string(r->id) + ".log";
    {
        std::lock_guard lock(mu_);
        runners_[r->id] = r;
    }
    run(r, Credentials{user, password});
    out["id"] = r->id;
    reply(res, 201, out);
}

void Rollouts::api_one(int64_t id, Response& res) {
    if (!store_) return reply_error(res, 503, "rollouts are off: ovekweb has no data folder");
    Result<RolloutRecord> rec = store_->rollout(id);
    if (!rec) return reply_error(res, 404, "no rollout " + std::to_string(id));
    Result<std::vector<TargetRecord>> ts = store_->targets(id);
    Result<std::vector<WaveRecord>> ws = store_->waves(id);
    if (!ts || !ws) return reply_error(res, 500, !ts ? ts.error().text : ws.error().text);
    // The devices' own lines, the last ones per device.
    std::map<std::string, std::deque<std::string>> lines;
    std::istringstream log(read_text(config_.data_dir + "/lines/" + std::to_string(id) + ".log"));
    for (std::string line; std::getline(log, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        auto& l = lines[line.substr(0, tab)];
        l.push_back(line.substr(tab + 1));
        if (l.size() > kLinesKept) l.pop_front();
    }
    json waves = json::array();
    for (const WaveRecord& w : *ws) {
        json c = json::object();
        for (const char* s : {"pending", "active", "flashing", "succeeded", "current", "failed", "skipped"}) c[s] = 0;
        for (const TargetRecord& t : *ts)
            if (t.wave == w.number) c[state_name(t.state)] = c[state_name(t.state)].get<int>() + 1;
        waves.push_back({{"number", w.number + 1}, {"size", w.size}, {"state", w.state}, {"started", w.started},
                         {"finished", w.finished}, {"counts", c}});
    }
    json devices = json::array();
    for (const TargetRecord& t : *ts) {
        json d = facts_json(t.facts);
        bool cut = t.wave < ws->size();
        d["wave"] = cut ? json(t.wave + 1) : json(nullptr);
        d["position"] = t.position;
        d["state"] = state_name(t.state);
        d["attempts"] = t.attempts;
        d["version_before"] = t.version_before;
        d["version_after"] = t.version_after;
        d["reason"] = t.reason;
        d["updated"] = t.updated;
        auto l = lines.find(t.facts.id);
        d["lines"] = l == lines.end() ? json::array() : json(std::vector<std::string>(l->second.begin(), l->second.end()));
        if (t.state == DeviceState::failed)
            if (Result<std::vector<std::string>> tr = store_->transitions(id, t.facts.id)) d["transitions"] = *tr;
        devices.push_back(d);
    }
    json out = summary(*rec);
    out["waves"] = waves;
    out["devices"] = devices;
    reply(res, 200, out);
}

void Rollouts::api_action(int64_t id, const std::string& action, const Request& req, Response& res) {
    AccountRequest account(req, req.body.empty() ? "{}" : req.body);
    json& in = account.in;
    std::string& user = account.user;
    std::string& password = account.password;
    if (!store_) return reply_error(res, 503, "rollouts are off: ovekweb has no data folder");
    if (!in.is_object()) return reply_error(res, 400, "the request is not a JSON object");
    Result<RolloutRecord> rec = store_->rollout(id);
    if (!rec) return reply_error(res, 404, "no rollout " + std::to_string(id));
    std::shared_ptr<Runner> r = runner(id);
    if (rec->source != kSource)
        return reply_error(res, 409, "rollout " + std::to_string(id) + " was started by ovekctl rollout (" + rec->source +
                                         "): ovekweb shows it; ovekctl rollout --state " + config_.data_dir +
                                         " --resume " + std::to_string(id) + " takes it up");

    if (action == "pause" || action == "abort") {
        if (!r || !r->running) return reply_error(res, 409, "rollout " + std::to_string(id) + " is not running here");
        std::lock_guard lock(r->mu);
        // A pause keeps the credentials for the resume; an abort wipes them once the run ends.
        if (r->stop_request.empty() || action == "abort") r->stop_request = action == "pause" ? "paused" : "aborted in ovekweb";
        return reply(res, 202, json{{"ok", true}, {"in_flight", r->in_flight.load()}});
    }
    // start and resume: take the rollout up, with the credentials held (a
    // pause) or given again (after an abort, or in a restarted ovekweb).
    std::lock_guard take_up(take_up_mu_);
    if (r && r->running) return reply_error(res, 409, "rollout " + std::to_string(id) + " is running");
    if (rec->state != "running" && rec->state != "aborted")
        return reply_error(res, 409, "rollout " + std::to_string(id) + " has ended (" + rec->state +
                                         (rec->reason.empty() ? "" : ": " + rec->reason) + "); start a new one");
    Credentials c;
    if (!password.empty()) {
        if (user.empty()) return reply_error(res, 400, "the devices' account is needed with the password");
        c = Credentials{user, password};
    } else if (r) {
        std::lock_guard lock(r->mu);
        if (r->has_cred) c = r->cred;
    }
    if (c.password.empty()) return reply_error(res, 401, "the devices' password is needed again: it is kept in memory only");
    Result<std::unique_ptr<Engine>> e = Engine::resume(*store_, id, "", engine_options());
    if (!e) {
        wipe(c.password);
        return reply_error(res, 409, e.error().text);
    }
    if (!r) {
        r = std::make_shared<Runner>();
        r->id = id;
        r->lines_path = config_.data_dir + "/lines/" + std::to_string(id) + ".log";
        std::lock_guard lock(mu_);
        runners_[id] = r;
    }
    if (r->thread.joinable()) r->thread.join();
    r->engine = std::move(*e);
    run(r, std::move(c));
    reply(res, 202, json{{"ok", true}, {"id", id}});
}

void Rollouts::add_routes(httplib::Server& s, std::function<bool(const Request&)> has_session) {
    auto gate = [has_session](const Request& req, Response& res) {
        if (has_session(req)) return true;
        reply_error(res, 401, "no session: reload the page");
        return false;
    };
    s.Get("/api/rollouts", [this, gate](const Request& req, Response& res) {
        if (gate(req, res)) api_list(res);
    });
    s.Get(R"(/api/rollouts/(\d{1,9}))", [this, gate](const Request& req, Response& res) {
        if (gate(req, res)) api_one(std::stoll(req.matches[1]), res);
    });
    // The POSTs have passed the session and CSRF checks before their bodies are read.
    s.Post("/api/rollouts/image", [this](const Request& req, Response& res, const httplib::ContentReader& body) {
        api_image(req, res, body);
    });
    auto json_body = [](const Request& req, Response& res, const httplib::ContentReader& reader) {
        std::string body, why;
        if (int status = read_small_body(req, reader, kMaxJsonBody, &body, &why)) {
            reply_error(res, status, why);
            return false;
        }
        const_cast<Request&>(req).body = std::move(body);
        return true;
    };
    s.Post("/api/rollouts", [this, json_body](const Request& req, Response& res, const httplib::ContentReader& reader) {
        if (json_body(req, res, reader)) api_create(req, res);
    });
    s.Post(R"(/api/rollouts/(\d{1,9})/(start|resume|pause|abort))",
           [this, json_body](const Request& req, Response& res, const httplib::ContentReader& reader) {
               if (json_body(req, res, reader)) api_action(std::stoll(req.matches[1]), req.matches[2], req, res);
           });
}

}  // namespace web
