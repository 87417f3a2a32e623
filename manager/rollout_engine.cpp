#include "manager/rollout_engine.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "firmware/fw_image.h"
#include "manager/address.h"
#include "manager/files.h"
#include "manager/firmware_install.h"
#include "manager/system.h"

namespace manager::rollout {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
// The note of a device's "flashing" transition, followed by where its image was uploaded.
constexpr std::string_view kInstallAsked = "install asked: ";

uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

Result<std::string> sha256_file(const std::string& path, uint64_t& size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Errc::io, "cannot read " + path);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    unsigned char buf[64 * 1024];
    size = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    if (n < 0) return fail(Errc::io, "cannot read " + path);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", out[i]);
        hex += t;
    }
    return hex;
}

}  // namespace

Result<ImageFacts> read_image(const std::string& path) {
    ImageFacts f;
    f.path = path;
    Result<std::string> sum = sha256_file(path, f.size);
    if (!sum) return sum.error();
    f.sha256 = *sum;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Errc::io, "cannot read " + path);
    uint8_t head[firmware::IMAGE_HEADER_SIZE];
    if (firmware::read_at(fd, head, sizeof head, 0) != sizeof head) {
        close(fd);
        return fail(Errc::invalid_argument, path + " is too short for a firmware image");
    }
    uint32_t header_length = load_le32(head);
    if (header_length > firmware::IMAGE_HEADER_SIZE && header_length < (1u << 20)) {
        std::vector<uint8_t> ids(header_length - firmware::IMAGE_HEADER_SIZE);
        if (firmware::read_at(fd, ids.data(), ids.size(), firmware::IMAGE_HEADER_SIZE) == ids.size())
            for (size_t i = 0; i + 4 <= ids.size(); i += 4) f.products.push_back(load_le32(&ids[i]));
    }
    close(fd);
    // The checks every device makes, once here instead of a refusal from each.
    std::string why;
    firmware::CheckOutput out;
    out.manager = [&why](const std::string& t) { why = t; };
    out.console = out.manager;
    firmware::ImageCheck check;
    uint32_t product = f.products.empty() ? 0 : f.products.front();
    if (!firmware::check_image_file(path, path, product, out, check)) {
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return fail(Errc::invalid_argument, path + " is not a sound firmware image: " + why);
    }
    std::optional<std::string> v = image_kernel_version(path);
    if (!v)
        return fail(Errc::invalid_argument, path + " carries no kernel_ver in a boot-loader block: a rollout judges "
                                                  "each device by the version it reports after its restart");
    f.kernel_ver = *v;
    return f;
}

Plan make_plan(const std::vector<DeviceFacts>& fleet, const std::vector<Selector>& select, const ImageFacts& image,
               const Policy& policy) {
    Plan p;
    for (const DeviceFacts& d : fleet) {
        if (!matches(d, select)) continue;
        if (!d.model.empty())
            if (std::optional<std::string> why = skip_reason(d.model, image.products)) {
                p.skipped.emplace_back(d, *why);
                continue;
            }
        p.devices.push_back(d);
    }
    p.waves = plan_waves(p.devices.size(), policy);
    return p;
}

Engine::Engine(Store& store, RolloutRecord rec, std::vector<TargetRecord> targets, std::vector<size_t> index,
               size_t waves, EngineOptions options)
    : store_(store), rec_(std::move(rec)), targets_(std::move(targets)), index_(std::move(index)),
      opt_(std::move(options)), wave_state_(waves) {
    sched_of_.assign(targets_.size(), kNone);
    std::vector<SchedDevice> devs;
    for (size_t i = 0; i < index_.size(); ++i) {
        const TargetRecord& t = targets_[index_[i]];
        sched_of_[index_[i]] = i;
        devs.push_back(SchedDevice{t.wave, t.state, t.attempts});
    }
    sched_ = std::make_unique<Scheduler>(rec_.policy, std::move(devs), waves);
    if (!opt_.source)
        opt_.source = [](const std::string& host) {
            Result<std::string> s = default_source(host);
            return s ? *s : std::string();
        };
}

Engine::~Engine() {
    for (auto& [index, t] : threads_)
        if (t.joinable()) t.join();
    store_.release(rec_.id);
}

Result<std::unique_ptr<Engine>> Engine::create(Store& store, const ImageFacts& image, const Plan& plan,
                                               const Policy& policy, const std::string& source,
                                               const std::string& selection, EngineOptions options) {
    RolloutRecord r;
    r.image_path = image.path;
    r.image_sha256 = image.sha256;
    r.image_size = image.size;
    r.target_version = image.kernel_ver;
    r.products = image.products;
    r.source = source;
    r.selection = selection;
    r.policy = policy;
    r.state = "running";
    std::vector<TargetRecord> targets;
    size_t position = 0, wave = 0, left = plan.waves.empty() ? 0 : plan.waves[0];
    for (const DeviceFacts& d : plan.devices) {
        while (left == 0) left = plan.waves[++wave];
        TargetRecord t;
        t.facts = d;
        t.wave = wave;
        t.position = position++;
        t.version_before = d.version;
        targets.push_back(std::move(t));
        --left;
    }
    for (const auto& [d, why] : plan.skipped) {
        TargetRecord t;
        t.facts = d;
        t.wave = kNone;
        t.position = position++;
        t.state = DeviceState::skipped;
        t.version_before = d.version;
        t.reason = why;
        targets.push_back(std::move(t));
    }
    // Stored as -1: a device skipped before the waves were cut belongs to none.
    Result<int64_t> id = store.create(r, plan.waves, targets);
    if (!id) return id.error();
    return resume(store, *id, image.path, std::move(options));
}

Result<std::unique_ptr<Engine>> Engine::resume(Store& store, int64_t id, const std::string& image_path,
                                               EngineOptions options) {
    // Claimed before anything is read: what another program that ran it wrote is all there.
    if (Status st = store.claim(id); !st) return st.error();
    struct Unclaim {
        Store& s;
        int64_t id;
        bool keep = false;
        ~Unclaim() {
            if (!keep) s.release(id);
        }
    } unclaim{store, id};
    Result<RolloutRecord> r = store.rollout(id);
    if (!r) return r.error();
    if (r->state != "running" && r->state != "aborted")
        return fail(Errc::invalid_argument, "rollout " + std::to_string(id) + " has ended (" + r->state +
                                                (r->reason.empty() ? "" : ": " + r->reason) +
                                                "); start a new one for the devices it left (those already at the "
                                                "version are passed over without flashing)");
    std::string path = image_path.empty() ? r->image_path : image_path;
    uint64_t size = 0;
    Result<std::string> sum = sha256_file(path, size);
    if (!sum) return fail(Errc::io, "rollout " + std::to_string(id) + " installs " + path + ", which cannot be read");
    if (*sum != r->image_sha256)
        return fail(Errc::invalid_argument, path + " is not the image rollout " + std::to_string(id) +
                                                " started with (its SHA-256 differs)");
    r->image_path = path;
    Result<std::vector<TargetRecord>> targets = store.targets(id);
    if (!targets) return targets.error();
    Result<std::vector<WaveRecord>> waves = store.waves(id);
    if (!waves) return waves.error();
    std::vector<size_t> index;
    for (size_t i = 0; i < targets->size(); ++i)
        if ((*targets)[i].wave < waves->size()) index.push_back(i);
    std::unique_ptr<Engine> e(
        new Engine(store, std::move(*r), std::move(*targets), std::move(index), waves->size(), std::move(options)));
    for (size_t w = 0; w < waves->size(); ++w) e->wave_state_[w] = (*waves)[w].state;
    unclaim.keep = true;  // the engine lets go of it
    return e;
}

void Engine::start(Credentials c) {
    cred_ = std::move(c);
    started_ = true;
    if (rec_.state == "aborted") {
        rec_.state = "running";
        rec_.reason.clear();
        // A failure here shows again at the first device's transition.
        (void)store_.set_state(rec_.id, rec_.state, "");
    }
}

void Engine::abort(const std::string& why) {
    if (!abort_) abort_ = why;
}

bool Engine::install_never_reached(const Options& o, const TargetRecord& t) {
    Result<std::string> note = store_.last_note(rec_.id, t.facts.id, DeviceState::flashing);
    if (!note || note->compare(0, kInstallAsked.size(), kInstallAsked) != 0) return false;
    std::string remote = note->substr(kInstallAsked.size());
    if (remote.empty()) return false;
    Result<Session> s = Session::open(o);
    if (!s) return false;
    if (!s->login(cred_.user, cred_.password)) return false;
    Result<std::optional<DirEntry>> e = stat_path(*s, remote);
    // A restart empties the RAM disk the image goes to: an upload still there of
    // the image's whole size was never taken up.
    if (!e || !*e || (*e)->directory || (*e)->size != rec_.image_size) return false;
    (void)remove_file(*s, remote);  // the new attempt uploads it again
    return true;
}

void Engine::seen(const std::string& device, const std::string& model, std::optional<std::string> version,
                  bool online) {
    // The fleet's history informs; the rollout's own transitions are what must not be lost.
    (void)store_.observe(device, model, std::move(version), online, rec_.id);
}

void Engine::post(Done d) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_.push_back(std::move(d));
    }
    cv_.notify_one();
}

void Engine::launch(size_t index, bool check) {
    TargetRecord t = targets_[index];
    t.state = DeviceState::active;
    t.attempts = sched_->device(sched_of_[index]).attempts;
    targets_[index] = t;
    threads_[index] = std::thread([this, index, t, check] { run_device(index, t, check); });
}

void Engine::run_device(size_t index, TargetRecord t, bool check) {
    Done d;
    d.index = index;
    auto end = [&](Outcome o, std::string reason) {
        t.reason = std::move(reason);
        d.outcome = o;
        d.record = t;
        post(std::move(d));
    };
    Options o = opt_.base;
    o.host = t.facts.address;
    o.port = t.facts.port;
    o.source = opt_.source(t.facts.address);
    const std::string& wanted = rec_.target_version;
    if (check) {
        // An earlier run may have asked for the install: the version decides, never a second flash.
        Result<ComeBack> back = await_version(o, cred_.user, cred_.password, opt_.come_back);
        if (!back) {
            seen(t.facts.id, t.facts.model, std::nullopt, false);
            return end(back.error().code == Errc::login_refused ? Outcome::fatal : Outcome::failed,
                       "checked after a restart of the rollout: " + back.error().text);
        }
        seen(t.facts.id, t.facts.model, back->version, true);
        t.version_after = back->version.value_or("");
        if (std::optional<std::string> why = version_mismatch(back->version, wanted)) {
            if (back->version && install_never_reached(o, t)) {
                d.untouched = true;
                return end(Outcome::untouched, "checked after a restart of the rollout: its install request had not "
                                               "reached it (the image was still where it was uploaded); started again");
            }
            return end(Outcome::failed, "checked after a restart of the rollout: " + *why);
        }
        return end(Outcome::succeeded, "checked after a restart of the rollout");
    }
    Result<Session> s = Session::open(o);
    if (!s) {
        seen(t.facts.id, t.facts.model, std::nullopt, false);
        return end(Outcome::failed, "cannot reach it: " + s.error().text);
    }
    if (Result<LoginResult> l = s->login(cred_.user, cred_.password); !l)
        return end(l.error().code == Errc::login_refused ? Outcome::fatal : Outcome::failed,
                   "login: " + l.error().text);
    // Its description: the model to check against the image, the version it runs.
    Result<std::string> name = stored_host_name(*s);
    if (!name) return end(Outcome::failed, "cannot read its host name: " + name.error().text);
    Result<DeviceInfo> info = set_host_name(*s, *name);
    if (!info) return end(Outcome::failed, "cannot read its description: " + info.error().text);
    t.facts.model = info->model;
    t.version_before = info->version;
    seen(t.facts.id, info->model, info->version, true);
    if (std::optional<std::string> why = skip_reason(info->model, rec_.products)) return end(Outcome::skipped, *why);
    if (info->version == short_version(wanted)) {
        t.version_after = info->version;
        return end(Outcome::current, "already runs " + info->version);
    }
    InstallHooks hooks;
    std::string remote;
    hooks.uploaded = [&remote](const TransferStats&, const std::string& path) { remote = path; };
    hooks.before_install = [&]() -> Status {
        t.state = DeviceState::flashing;
        if (Status st = store_.set_target(rec_.id, t, std::string(kInstallAsked) + remote); !st) return st;
        Done f;
        f.index = index;
        f.flashing_only = true;
        f.record = t;
        post(std::move(f));
        return Ok{};
    };
    if (opt_.lines)
        hooks.on_line = [&](const std::string& line) {
            Done l;
            l.index = index;
            l.is_line = true;
            l.line = line;
            post(std::move(l));
        };
    Result<InstallReport> r = install_image(*s, o, cred_.user, cred_.password, rec_.image_path, opt_.come_back, hooks);
    if (!r) {
        if (t.state == DeviceState::flashing)
            seen(t.facts.id, t.facts.model, std::nullopt, false);
        return end(r.error().code == Errc::login_refused ? Outcome::fatal : Outcome::failed, r.error().text);
    }
    if (r->result.kind == UpgradeResult::Kind::refused) {
        std::string why = r->result.lines.size() >= 2 ? r->result.lines[r->result.lines.size() - 2] : "";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return end(Outcome::failed, "the device refused the image" + (why.empty() ? "" : ": " + printable(why)));
    }
    seen(t.facts.id, t.facts.model, r->version, true);
    t.version_after = r->version.value_or("");
    if (r->result.kind == UpgradeResult::Kind::failed)
        return end(Outcome::failed, "the device did not write its flash as it should (its console says where)");
    if (std::optional<std::string> why = version_mismatch(r->version, wanted)) return end(Outcome::failed, *why);
    return end(Outcome::succeeded, "");
}

Status Engine::record_wave_states(std::vector<Event>& events) {
    for (size_t w = 0; w < wave_state_.size(); ++w) {
        Scheduler::WaveCount c = sched_->wave_count(w);
        std::string state = c.ended ? (c.reached ? "done" : "stopped")
                            : c.in_flight + c.succeeded + c.failed + c.skipped > 0 ? "running"
                                                                                  : "pending";
        for (size_t i = 0; i < index_.size() && state == "pending"; ++i)
            if (sched_->device(i).wave == w && sched_->device(i).attempts > 0) state = "running";
        if (state == wave_state_[w]) continue;
        wave_state_[w] = state;
        if (Status st = store_.set_wave(rec_.id, w, state); !st) return st;
        Event e;
        e.kind = Event::Kind::wave;
        e.wave = w;
        e.text = state;
        events.push_back(e);
    }
    return Ok{};
}

void Engine::finish(std::vector<Event>& events) {
    Phase p = sched_->phase();
    std::string state, reason;
    if (p == Phase::completed) {
        state = "completed";
    } else if (p == Phase::running) {
        state = "aborted";
        reason = abort_.value_or("interrupted");
    } else {
        state = "stopped";
        reason = phase_name(p);
        if (p == Phase::stopped_failures)
            reason += " (" + std::to_string(sched_->failed()) + ", more than the " +
                      std::to_string(sched_->tolerated()) + " that --max-fail " + amount_text(rec_.policy.max_fail) +
                      " allows)";
    }
    rec_.state = state;
    rec_.reason = reason;
    Status st = store_.set_state(rec_.id, state, reason);
    Event e;
    e.kind = Event::Kind::phase;
    e.text = reason.empty() ? state : state + ": " + reason;
    if (!st) e.text += " (not recorded: " + st.error().text + ")";
    events.push_back(e);
    finished_ = true;
}

std::vector<Event> Engine::poll(Millis timeout) {
    std::vector<Event> events;
    if (finished_ || !started_) return events;
    auto device_event = [&](size_t index) {
        const TargetRecord& t = targets_[index];
        Event e;
        e.index = index;
        e.device = t.facts.id;
        e.state = t.state;
        e.attempt = t.attempts;
        e.wave = t.wave;
        e.text = t.reason.empty() && !t.version_after.empty() ? t.version_after : t.reason;
        events.push_back(e);
    };
    // Start what may start: the intent (active) is committed first.
    auto starts = [&](std::vector<size_t> devices, bool check) {
        for (size_t i : devices) {
            size_t index = index_[i];
            TargetRecord t = targets_[index];
            t.state = DeviceState::active;
            t.attempts = sched_->device(i).attempts;
            t.reason.clear();
            if (Status st = store_.set_target(rec_.id, t, check ? "check the version" : "attempt started"); !st) {
                // Nothing can be remembered: start nothing more.
                abort("the state cannot be written: " + st.error().text);
                sched_->finished(i, Outcome::failed);
                continue;
            }
            targets_[index] = t;
            device_event(index);
            launch(index, check);
        }
    };
    starts(sched_->take_checks(), true);
    if (!abort_) starts(sched_->next(), false);
    if (Status st = record_wave_states(events); !st) abort("the state cannot be written: " + st.error().text);

    std::deque<Done> got;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (done_.empty() && events.empty() && sched_->in_flight() > 0) cv_.wait_for(lock, timeout);
        got.swap(done_);
    }
    for (Done& d : got) {
        size_t i = sched_of_[d.index];
        if (d.is_line) {
            Event e;
            e.kind = Event::Kind::line;
            e.index = d.index;
            e.device = targets_[d.index].facts.id;
            e.text = d.line;
            events.push_back(e);
            continue;
        }
        if (d.flashing_only) {
            targets_[d.index] = d.record;
            sched_->flashing(i);
            device_event(d.index);
            continue;
        }
        // Its thread has posted its last word.
        if (auto th = threads_.find(d.index); th != threads_.end()) {
            th->second.join();
            threads_.erase(th);
        }
        sched_->finished(i, d.outcome);
        TargetRecord t = d.record;
        t.state = sched_->device(i).state;  // a failed attempt with retries left is pending again
        t.attempts = sched_->device(i).attempts;  // one that asked nothing is not counted
        if (Status st = store_.set_target(rec_.id, t); !st) abort("the state cannot be written: " + st.error().text);
        targets_[d.index] = t;
        device_event(d.index);
        events.back().untouched = d.untouched;
    }
    if (Status st = record_wave_states(events); !st) abort("the state cannot be written: " + st.error().text);
    if (sched_->in_flight() == 0 && (sched_->done() || abort_)) finish(events);
    return events;
}

}  // namespace manager::rollout
