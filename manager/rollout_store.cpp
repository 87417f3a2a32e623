#include "manager/rollout_store.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <sys/stat.h>

namespace manager::rollout {

namespace {

constexpr int kSchemaVersion = 1;

const char* const Schema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS rollouts(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created TEXT NOT NULL, updated TEXT NOT NULL,
  image_path TEXT NOT NULL, image_sha256 TEXT NOT NULL, image_size INTEGER NOT NULL,
  target_version TEXT NOT NULL, products TEXT NOT NULL,
  source TEXT NOT NULL, selection TEXT NOT NULL,
  canary INTEGER NOT NULL, wave TEXT NOT NULL, success REAL NOT NULL, max_fail TEXT NOT NULL,
  parallel INTEGER NOT NULL, retries INTEGER NOT NULL,
  state TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS waves(
  rollout INTEGER NOT NULL REFERENCES rollouts(id), number INTEGER NOT NULL, size INTEGER NOT NULL,
  state TEXT NOT NULL, started TEXT NOT NULL DEFAULT '', finished TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(rollout, number));
CREATE TABLE IF NOT EXISTS targets(
  rollout INTEGER NOT NULL REFERENCES rollouts(id), device TEXT NOT NULL,
  address TEXT NOT NULL, port INTEGER NOT NULL, site TEXT NOT NULL, model TEXT NOT NULL,
  hostname TEXT NOT NULL, groups TEXT NOT NULL,
  wave INTEGER NOT NULL, position INTEGER NOT NULL, state TEXT NOT NULL, attempts INTEGER NOT NULL,
  version_before TEXT NOT NULL, version_after TEXT NOT NULL, reason TEXT NOT NULL, updated TEXT NOT NULL,
  PRIMARY KEY(rollout, device));
CREATE TABLE IF NOT EXISTS transitions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, rollout INTEGER NOT NULL, device TEXT NOT NULL,
  state TEXT NOT NULL, attempt INTEGER NOT NULL, note TEXT NOT NULL, at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS transitions_device ON transitions(rollout, device);
CREATE TABLE IF NOT EXISTS devices(
  device TEXT PRIMARY KEY, model TEXT NOT NULL, version TEXT, online INTEGER NOT NULL, seen TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS history(
  id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, at TEXT NOT NULL, kind TEXT NOT NULL,
  before TEXT NOT NULL, after TEXT NOT NULL, rollout INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS history_device ON history(device);
)sql";

std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string products_text(const std::vector<uint32_t>& ids) {
    std::vector<std::string> parts;
    for (uint32_t id : ids) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%08x", id);
        parts.push_back(t);
    }
    return join(parts);
}

std::vector<uint32_t> parse_products(const std::string& s) {
    std::vector<uint32_t> out;
    for (const std::string& p : split(s)) out.push_back(static_cast<uint32_t>(std::strtoul(p.c_str(), nullptr, 16)));
    return out;
}

// One prepared statement: bind by position (from 1), step, read columns.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Stmt() { sqlite3_finalize(st_); }
    bool ok() const { return rc_ == SQLITE_OK; }
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(st_, i, v);
        return *this;
    }
    Stmt& null(int i) {
        sqlite3_bind_null(st_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return rc_ = sqlite3_step(st_); }
    std::string text(int c) const {
        const unsigned char* t = sqlite3_column_text(st_, c);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    double real(int c) const { return sqlite3_column_double(st_, c); }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    int rc_;
};

Status make_dirs(const std::string& dir) {
    std::string path;
    size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        path = dir.substr(0, at);
        if (path.empty()) continue;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(Errc::io, "cannot create " + path + ": " + std::strerror(errno));
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Errc::io, dir + " is not a directory");
    return Ok{};
}

const char* const TargetColumns =
    "device, address, port, site, model, hostname, groups, wave, position, state, attempts, version_before, "
    "version_after, reason, updated";

TargetRecord read_target(const Stmt& q) {
    TargetRecord t;
    t.facts.id = q.text(0);
    t.facts.address = q.text(1);
    t.facts.port = static_cast<uint16_t>(q.integer(2));
    t.facts.site = q.text(3);
    t.facts.model = q.text(4);
    t.facts.hostname = q.text(5);
    t.facts.groups = split(q.text(6));
    t.wave = static_cast<size_t>(q.integer(7));
    t.position = static_cast<size_t>(q.integer(8));
    t.state = parse_state(q.text(9)).value_or(DeviceState::pending);
    t.attempts = static_cast<unsigned>(q.integer(10));
    t.version_before = q.text(11);
    t.facts.version = t.version_before;
    t.version_after = q.text(12);
    t.reason = q.text(13);
    t.updated = q.text(14);
    return t;
}

const char* const RolloutColumns =
    "id, created, updated, image_path, image_sha256, image_size, target_version, products, source, selection, "
    "canary, wave, success, max_fail, parallel, retries, state, reason";

RolloutRecord read_rollout(const Stmt& q) {
    RolloutRecord r;
    r.id = q.integer(0);
    r.created = q.text(1);
    r.updated = q.text(2);
    r.image_path = q.text(3);
    r.image_sha256 = q.text(4);
    r.image_size = static_cast<uint64_t>(q.integer(5));
    r.target_version = q.text(6);
    r.products = parse_products(q.text(7));
    r.source = q.text(8);
    r.selection = q.text(9);
    r.policy.canary = static_cast<unsigned>(q.integer(10));
    r.policy.wave = parse_amount(q.text(11)).value_or(Amount{true, 10});
    r.policy.success_percent = q.real(12);
    r.policy.max_fail = parse_amount(q.text(13)).value_or(Amount{true, 5});
    r.policy.parallel = static_cast<unsigned>(q.integer(14));
    r.policy.retries = static_cast<unsigned>(q.integer(15));
    r.state = q.text(16);
    r.reason = q.text(17);
    return r;
}

}  // namespace

Failure Store::error(const std::string& what) {
    return fail(Errc::io, path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"));
}

Status Store::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : "failed";
        sqlite3_free(msg);
        return fail(Errc::io, path_ + ": " + text);
    }
    return Ok{};
}

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
    if (Status st = make_dirs(dir); !st) return st.error();
    std::unique_ptr<Store> s(new Store());
    s->path_ = dir + "/rollouts.db";
    if (sqlite3_open_v2(s->path_.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        return s->error("cannot open");
    chmod(s->path_.c_str(), 0600);
    // Another program on the same folder (ovekctl beside ovekweb) waits for a turn instead of failing.
    sqlite3_busy_timeout(s->db_, 10000);
    // Two programs making a new store at once: the journal mode's change and
    // a read that turns into a write are refused at once rather than waited
    // for, so the set-up runs again until the other program's is done.
    bool newer = false;
    std::string found;
    auto set_up = [&]() -> Status {
        newer = false;
        for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;", "PRAGMA foreign_keys=ON;"})
            if (Status st = s->exec(sql); !st) return st;
        if (Status st = s->exec("BEGIN IMMEDIATE"); !st) return st;
        Status st = s->exec(Schema);
        if (st) {
            Stmt v(s->db_, "SELECT value FROM meta WHERE key='schema'");
            if (v.step() == SQLITE_ROW) {
                found = v.text(0);
                newer = std::atoi(found.c_str()) > kSchemaVersion;
            } else {
                Stmt put(s->db_, "INSERT OR IGNORE INTO meta(key, value) VALUES('schema', ?1)");
                put.bind(1, std::to_string(kSchemaVersion));
                if (put.step() != SQLITE_DONE) st = s->error("cannot write the schema version");
            }
        }
        if (st && !newer) st = s->exec("COMMIT");
        if (!st || newer) sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return st;
    };
    for (int attempt = 0;; ++attempt) {
        Status st = set_up();
        if (st) break;
        int code = sqlite3_errcode(s->db_) & 0xff;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt >= 200) return st.error();
        usleep(50000);
    }
    if (newer) return fail(Errc::io, s->path_ + " was written by a newer version (schema " + found + ")");
    return s;
}

Store::~Store() {
    if (db_) sqlite3_close(db_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

Result<int64_t> Store::create(RolloutRecord r, const std::vector<size_t>& wave_sizes, std::vector<TargetRecord> targets) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string now = now_text();
    if (Status st = exec("BEGIN IMMEDIATE"); !st) return st.error();
    auto rollback = [this](Failure f) {
        (void)exec("ROLLBACK");
        return f;
    };
    Stmt ins(db_, "INSERT INTO rollouts(created, updated, image_path, image_sha256, image_size, target_version, products, "
                  "source, selection, canary, wave, success, max_fail, parallel, retries, state, reason) VALUES "
                  "(?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    ins.bind(1, now).bind(2, r.image_path).bind(3, r.image_sha256).bind(4, static_cast<int64_t>(r.image_size));
    ins.bind(5, r.target_version).bind(6, products_text(r.products)).bind(7, r.source).bind(8, r.selection);
    ins.bind(9, static_cast<int64_t>(r.policy.canary)).bind(10, amount_text(r.policy.wave));
    ins.bind(11, r.policy.success_percent).bind(12, amount_text(r.policy.max_fail));
    ins.bind(13, static_cast<int64_t>(r.policy.parallel)).bind(14, static_cast<int64_t>(r.policy.retries));
    ins.bind(15, r.state).bind(16, r.reason);
    if (ins.step() != SQLITE_DONE) return rollback(error("cannot record the rollout"));
    int64_t id = sqlite3_last_insert_rowid(db_);
    for (size_t w = 0; w < wave_sizes.size(); ++w) {
        Stmt q(db_, "INSERT INTO waves(rollout, number, size, state) VALUES(?1, ?2, ?3, 'pending')");
        q.bind(1, id).bind(2, static_cast<int64_t>(w)).bind(3, static_cast<int64_t>(wave_sizes[w]));
        if (q.step() != SQLITE_DONE) return rollback(error("cannot record a wave"));
    }
    for (const TargetRecord& t : targets) {
        Stmt q(db_, "INSERT INTO targets(rollout, device, address, port, site, model, hostname, groups, wave, position, "
                    "state, attempts, version_before, version_after, reason, updated) VALUES "
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        q.bind(1, id).bind(2, t.facts.id).bind(3, t.facts.address).bind(4, static_cast<int64_t>(t.facts.port));
        q.bind(5, t.facts.site).bind(6, t.facts.model).bind(7, t.facts.hostname).bind(8, join(t.facts.groups));
        q.bind(9, static_cast<int64_t>(t.wave)).bind(10, static_cast<int64_t>(t.position));
        q.bind(11, std::string(state_name(t.state))).bind(12, static_cast<int64_t>(t.attempts));
        q.bind(13, t.version_before).bind(14, t.version_after).bind(15, t.reason).bind(16, now);
        if (q.step() != SQLITE_DONE) return rollback(error("cannot record device " + t.facts.id));
    }
    if (Status st = exec("COMMIT"); !st) return rollback(st.error());
    return id;
}

Result<RolloutRecord> Store::rollout(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, (std::string("SELECT ") + RolloutColumns + " FROM rollouts WHERE id=?1").c_str());
    q.bind(1, id);
    int rc = q.step();
    if (rc == SQLITE_ROW) return read_rollout(q);
    if (rc == SQLITE_DONE) return fail(Errc::invalid_argument, "no rollout " + std::to_string(id) + " in " + path_);
    return error("cannot read rollout " + std::to_string(id));
}

Result<std::vector<RolloutRecord>> Store::rollouts() {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, (std::string("SELECT ") + RolloutColumns + " FROM rollouts ORDER BY id").c_str());
    std::vector<RolloutRecord> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out.push_back(read_rollout(q));
    if (rc != SQLITE_DONE) return error("cannot list the rollouts");
    return out;
}

Result<std::vector<TargetRecord>> Store::targets(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, (std::string("SELECT ") + TargetColumns + " FROM targets WHERE rollout=?1 ORDER BY position").c_str());
    q.bind(1, id);
    std::vector<TargetRecord> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out.push_back(read_target(q));
    if (rc != SQLITE_DONE) return error("cannot read the devices of rollout " + std::to_string(id));
    return out;
}

Result<std::vector<WaveRecord>> Store::waves(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, "SELECT number, size, state, started, finished FROM waves WHERE rollout=?1 ORDER BY number");
    q.bind(1, id);
    std::vector<WaveRecord> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back(WaveRecord{static_cast<size_t>(q.integer(0)), static_cast<size_t>(q.integer(1)), q.text(2),
                                 q.text(3), q.text(4)});
    if (rc != SQLITE_DONE) return error("cannot read the waves of rollout " + std::to_string(id));
    return out;
}

Status Store::set_target(int64_t rollout, const TargetRecord& t, const std::string& note) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string now = now_text();
    if (Status st = exec("BEGIN IMMEDIATE"); !st) return st;
    Stmt q(db_, "UPDATE targets SET state=?3, attempts=?4, version_before=?5, version_after=?6, reason=?7, updated=?8, "
                "model=?9 WHERE rollout=?1 AND device=?2");
    q.bind(1, rollout).bind(2, t.facts.id).bind(3, std::string(state_name(t.state)));
    q.bind(4, static_cast<int64_t>(t.attempts)).bind(5, t.version_before).bind(6, t.version_after).bind(7, t.reason);
    q.bind(8, now).bind(9, t.facts.model);
    Stmt log(db_, "INSERT INTO transitions(rollout, device, state, attempt, note, at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    log.bind(1, rollout).bind(2, t.facts.id).bind(3, std::string(state_name(t.state)));
    log.bind(4, static_cast<int64_t>(t.attempts)).bind(5, note.empty() ? t.reason : note).bind(6, now);
    Stmt touch(db_, "UPDATE rollouts SET updated=?2 WHERE id=?1");
    touch.bind(1, rollout).bind(2, now);
    if (q.step() != SQLITE_DONE || sqlite3_changes(db_) != 1 || log.step() != SQLITE_DONE || touch.step() != SQLITE_DONE) {
        Failure f = error("cannot record device " + t.facts.id);
        (void)exec("ROLLBACK");
        return f;
    }
    return exec("COMMIT");
}

Status Store::set_wave(int64_t rollout, size_t wave, const std::string& state) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string now = now_text();
    Stmt q(db_, "UPDATE waves SET state=?3, "
                "started=CASE WHEN started='' AND ?3!='pending' THEN ?4 ELSE started END, "
                "finished=CASE WHEN ?3 IN ('done','stopped') THEN ?4 ELSE finished END "
                "WHERE rollout=?1 AND number=?2");
    q.bind(1, rollout).bind(2, static_cast<int64_t>(wave)).bind(3, state).bind(4, now);
    if (q.step() != SQLITE_DONE) return error("cannot record wave " + std::to_string(wave));
    return Ok{};
}

Status Store::set_state(int64_t rollout, const std::string& state, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, "UPDATE rollouts SET state=?2, reason=?3, updated=?4 WHERE id=?1");
    q.bind(1, rollout).bind(2, state).bind(3, reason).bind(4, now_text());
    if (q.step() != SQLITE_DONE) return error("cannot record the rollout's state");
    return Ok{};
}

Status Store::observe(const std::string& device, const std::string& model, std::optional<std::string> version,
                      bool online, int64_t rollout) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string now = now_text();
    if (Status st = exec("BEGIN IMMEDIATE"); !st) return st;
    auto abort = [this](Failure f) {
        (void)exec("ROLLBACK");
        return Status(f);
    };
    Stmt q(db_, "SELECT model, version, online FROM devices WHERE device=?1");
    q.bind(1, device);
    int rc = q.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return abort(error("cannot read device " + device));
    bool known = rc == SQLITE_ROW;
    std::optional<std::string> old_version;
    if (known && !q.is_null(1)) old_version = q.text(1);
    bool old_online = known && q.integer(2) != 0;
    std::string stored_model = model.empty() && known ? q.text(0) : model;
    // A sighting without a version keeps the one known.
    if (!version) version = old_version;
    auto history = [&](const char* kind, const std::string& before, const std::string& after) {
        Stmt h(db_, "INSERT INTO history(device, at, kind, before, after, rollout) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        h.bind(1, device).bind(2, now).bind(3, std::string(kind)).bind(4, before).bind(5, after).bind(6, rollout);
        return h.step() == SQLITE_DONE;
    };
    if (version && version != old_version && !history("version", old_version.value_or(""), *version))
        return abort(error("cannot record the history of " + device));
    if ((!known || online != old_online) && !history("online", known ? (old_online ? "1" : "0") : "", online ? "1" : "0"))
        return abort(error("cannot record the history of " + device));
    Stmt up(db_, "INSERT INTO devices(device, model, version, online, seen) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(device) DO UPDATE SET model=?2, version=?3, online=?4, seen=?5");
    up.bind(1, device).bind(2, stored_model);
    if (version) up.bind(3, *version);
    else up.null(3);
    up.bind(4, static_cast<int64_t>(online ? 1 : 0)).bind(5, now);
    if (up.step() != SQLITE_DONE) return abort(error("cannot record device " + device));
    return exec("COMMIT");
}

Result<std::vector<HistoryRow>> Store::history(const std::string& device) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, device.empty() ? "SELECT id, device, at, kind, before, after, rollout FROM history ORDER BY id"
                               : "SELECT id, device, at, kind, before, after, rollout FROM history WHERE device=?1 "
                                 "ORDER BY id");
    if (!device.empty()) q.bind(1, device);
    std::vector<HistoryRow> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back(HistoryRow{q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.integer(6)});
    if (rc != SQLITE_DONE) return error("cannot read the history");
    return out;
}

Result<std::vector<std::string>> Store::transitions(int64_t rollout, const std::string& device) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, "SELECT state, attempt, note FROM transitions WHERE rollout=?1 AND device=?2 ORDER BY id");
    q.bind(1, rollout).bind(2, device);
    std::vector<std::string> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        std::string line = q.text(0) + " " + std::to_string(q.integer(1));
        if (!q.text(2).empty()) line += " " + q.text(2);
        out.push_back(line);
    }
    if (rc != SQLITE_DONE) return error("cannot read the transitions of " + device);
    return out;
}

Result<std::string> Store::last_note(int64_t rollout, const std::string& device, DeviceState state) {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt q(db_, "SELECT note FROM transitions WHERE rollout=?1 AND device=?2 AND state=?3 ORDER BY id DESC LIMIT 1");
    q.bind(1, rollout).bind(2, device).bind(3, std::string(state_name(state)));
    int rc = q.step();
    if (rc == SQLITE_ROW) return q.text(0);
    if (rc == SQLITE_DONE) return std::string();
    return error("cannot read the transitions of " + device);
}

namespace {
// Open-file-description locks: per open file, not per process, so two stores
// of one process exclude each other as two programs do.
struct flock byte_of(int64_t rollout, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(rollout);
    l.l_len = 1;
    return l;
}
}  // namespace

Status Store::claim(int64_t rollout) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lock_fd_ < 0) {
        std::string p = path_.substr(0, path_.rfind('/')) + "/rollouts.lock";
        lock_fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) return fail(Errc::io, "cannot open " + p + ": " + std::strerror(errno));
    }
    unsigned& n = claims_[rollout];
    if (n == 0) {
        struct flock l = byte_of(rollout, F_WRLCK);
        if (fcntl(lock_fd_, F_OFD_SETLK, &l) != 0) {
            claims_.erase(rollout);
            if (errno == EAGAIN || errno == EACCES)
                return fail(Errc::refused, "rollout " + std::to_string(rollout) + " is being run by another program on " +
                                               path_ + " (ovekctl rollout or ovekweb)");
            return fail(Errc::io, "cannot lock rollout " + std::to_string(rollout) + ": " + std::strerror(errno));
        }
    }
    ++n;
    return Ok{};
}

void Store::release(int64_t rollout) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = claims_.find(rollout);
    if (it == claims_.end() || lock_fd_ < 0) return;
    if (--it->second > 0) return;
    claims_.erase(it);
    struct flock l = byte_of(rollout, F_UNLCK);
    (void)fcntl(lock_fd_, F_OFD_SETLK, &l);
}

bool Store::held_elsewhere(int64_t rollout) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lock_fd_ < 0) {
        std::string p = path_.substr(0, path_.rfind('/')) + "/rollouts.lock";
        lock_fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) return false;
    }
    struct flock l = byte_of(rollout, F_WRLCK);
    if (fcntl(lock_fd_, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

}  // namespace manager::rollout
