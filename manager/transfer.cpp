#include "manager/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "manager/await.h"
#include "manager/files.h"
#include "manager/wire.h"

namespace manager {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t TAG_FAILURE = 330, TAG_FETCH = 333, TAG_UPLOAD = 334, TAG_ACCEPT = 335, TAG_GRANT = 336,
                   TAG_DATA = 339, TAG_BROWSE = 300, TAG_ROW = 301, TAG_LIST_END = 302;

// Where the agent's 330 formats put the reason ("%lu %s %s").
const char* const REASON_CANCELLED = "transfer cancelled";
const char* const REASON_WRITE = "fail to write file, please check if the disk space or the network connection";

// Measured on the steady clock, so setting the system time in the middle of a transfer does not
// distort the duration.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string errno_text(int e) { return std::strerror(e); }

// Accepts 1 to 10 decimal digits and nothing else: no sign, no blanks. Ten digits reach at most
// 9999999999, so the 64-bit sum cannot overflow before the range check; "4294967295" passes and
// "4294967296" is rejected. out is untouched on failure.
bool parse_u32(std::string_view text, uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xffffffff) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Matches on both tag and session number, so reports about another transfer on the same session
// are left alone. out is written only on a full match; callers can hand in the same variable for
// several attempts.
bool about(const Message& m, uint16_t tag, uint32_t number, Numbered* out = nullptr) {
    if (m.tag != tag) return false;
    std::optional<Numbered> n = parse_numbered(m.payload);
    if (!n || n->number != number) return false;
    if (out) *out = std::move(*n);
    return true;
}

// Tells the agent to end its side of a session we give up.
void cancel(Session& s, uint32_t number, const char* reason, std::string_view path) {
    (void)s.send(TAG_FAILURE, std::to_string(number) + " " + reason + " " + std::string(path));
}

// Sends the request and waits for its 335 or 330. The 335's size is returned.
Result<uint32_t> open_session(Session& s, uint16_t tag, uint32_t number, uint32_t size, const std::string& path_arg,
                              std::string_view path, const TransferOptions& o) {
    // path_arg is the form that goes to the agent; path serves only the wording of the timeout
    // description.
    if (Status st = s.send(tag, std::to_string(number) + " " + std::to_string(size) + " " + path_arg); !st)
        return st.error();
    Numbered answer;
    bool accepted = false;
    // Waits for whichever comes first, the acceptance or the failure of this number. Both end the
    // wait, so the accepted flag is what tells them apart afterwards. The returned messages are
    // not needed, since the lambda has already parsed the answer.
    Result<std::vector<Message>> r = await_messages(
        s, o.inactivity, "answer to the transfer request for " + std::string(path), [&](const Message& m) {
            if (about(m, TAG_ACCEPT, number, &answer)) {
                accepted = true;
                return Pick::last;
            }
            if (about(m, TAG_FAILURE, number, &answer)) return Pick::last;
            return Pick::other;
        });
    if (!r) return r.error();
    if (!accepted) return fail(Errc::refused, answer.rest);
    uint32_t announced = 0;
    // Only the first word after the number is read as the size. Without a blank, find gives npos
    // and substr takes the whole rest, so "7 5000" and "7 5000 x" both yield 5000.
    std::string first = answer.rest.substr(0, answer.rest.find(' '));
    if (!parse_u32(first, announced))
        return fail(Errc::protocol, "malformed transfer answer: " + printable(answer.rest));
    return announced;
}

// Bounds the session's writes for the lifetime of the object, so every return path of the upload
// ends the limit. The destructor sets zero rather than the earlier value, so two of these on one
// session must not be nested.
class WriteTimeout {
public:
    WriteTimeout(Session& s, Millis m) : s_(s) { s_.set_write_timeout(m); }
    ~WriteTimeout() { s_.set_write_timeout(Millis(0)); }

private:
    Session& s_;
};

// A plain array rather than a string, so a signal handler can read it without allocating. An empty
// first byte means there is no temporary file. There is one for the whole process, so it can track
// a single fetch_file at a time.
char Temp_Path[4096];

}  // namespace

// The frame limit less 4 bytes and the "N " prefix. Session 7 leaves 1320 - 4 - 2 = 1314 data
// bytes, session 4294967295 leaves 1320 - 4 - 11 = 1305.
size_t chunk_capacity(uint32_t number) { return kDataFrameMax - 4 - (std::to_string(number).size() + 1); }

// Exactly one blank separates number and data, because the data may themselves start with a blank:
// "12  x" is session 12 with data " x". The data are a view into payload and must not outlive it.
std::optional<Chunk> parse_chunk(std::string_view payload) {
    size_t blank = payload.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    Chunk c;
    if (!parse_u32(payload.substr(0, blank), c.number)) return std::nullopt;
    c.data = payload.substr(blank + 1);
    return c;
}

// More lenient than parse_chunk: runs of blanks before and after the number are skipped and the
// rest may be missing. "  12   no space" gives 12 and "no space"; "12" gives 12 and an empty rest.
std::optional<Numbered> parse_numbered(std::string_view payload) {
    size_t i = 0;
    while (i < payload.size() && payload[i] == ' ') ++i;
    size_t start = i;
    while (i < payload.size() && payload[i] != ' ') ++i;
    Numbered n;
    if (!parse_u32(payload.substr(start, i - start), n.number)) return std::nullopt;
    while (i < payload.size() && payload[i] == ' ') ++i;
    n.rest = std::string(payload.substr(i));
    return n;
}

// All or nothing: a wrong argument count, a number that does not parse or a state above 6 rejects
// the whole report, so a caller does not see half-filled progress.
std::optional<AgentProgress> parse_agent_progress(std::string_view payload) {
    std::optional<std::vector<std::string>> a = split_args(payload, 7);
    if (!a || a->size() != 6) return std::nullopt;
    AgentProgress p;
    uint32_t state = 0;
    if (!parse_u32((*a)[1], p.number) || !parse_u32((*a)[2], state) || !parse_u32((*a)[3], p.size) ||
        !parse_u32((*a)[4], p.done) || state > 6)
        return std::nullopt;
    p.name = (*a)[0];
    p.state = static_cast<int>(state);
    p.path = (*a)[5];
    return p;
}

// The size is checked against this number's own capacity, so a chunk that fits a short session
// number can be too long for a longer one.
Status send_chunk(Session& s, uint32_t number, std::string_view data) {
    if (data.size() > chunk_capacity(number))
        return fail(Errc::too_long, "a chunk of session " + std::to_string(number) + " carries at most " +
                                        std::to_string(chunk_capacity(number)) + " bytes");
    std::string payload = std::to_string(number) + " ";
    payload.append(data);
    return s.queue(TAG_DATA, payload);
}

Result<TransferStats> fetch(Session& s, std::string_view remote_path, const ByteSink& sink,
                            const TransferOptions& o) {
    Result<std::string> arg = path_argument("the remote path", remote_path);
    if (!arg) return arg.error();
    auto start = Clock::now();
    // A number fixed by the caller is used as it is, and every later match on tag and number
    // depends on it. It must therefore not belong to another transfer still running on this
    // session.
    uint32_t number = o.number ? o.number : s.new_transfer_number();
    Result<uint32_t> size = open_session(s, TAG_FETCH, number, 0, *arg, remote_path, o);
    if (!size) {
        // The agent does not send an empty file; it has told us that it is one.
        if (size.error().code == Errc::refused && size.error().text.rfind("empty file", 0) == 0) {
            if (o.progress) o.progress(0, 0);
            return TransferStats{0, seconds_since(start)};
        }
        return size.error();
    }
    if (o.progress) o.progress(0, *size);
    TransferStats stats;
    if (*size == 0) {
        stats.seconds = seconds_since(start);
        return stats;
    }
    if (Status st = s.send(TAG_GRANT, std::to_string(number)); !st) return st.error();

    std::vector<Message> others;
    // Failures after the grant leave through here, so that messages taken from the session for
    // others are handed back before the error is returned.
    auto finish = [&](Failure f) -> Result<TransferStats> {
        s.put_back(std::move(others));
        return f;
    };
    auto deadline = Clock::now() + o.inactivity;
    while (stats.bytes < *size) {
        // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired. A
        // receive that times out just continues the loop and ends up here, which keeps the cancel
        // in one place.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            cancel(s, number, REASON_CANCELLED, normalize_path(remote_path));
            return finish(fail(Errc::timeout, "no data of " + std::string(remote_path) + " from " + s.peer() +
                                                  " within " + duration_text(o.inactivity) + " (" +
                                                  std::to_string(stats.bytes) + " of " + std::to_string(*size) +
                                                  " bytes received)"));
        }
        Result<Message> m = s.receive(left);
        if (!m) {
            if (m.error().code == Errc::timeout) continue;
            return finish(m.error());
        }
        if (m->tag == TAG_DATA) {
            // A chunk of another session does not match and falls through to the others below,
            // where it is kept rather than dropped.
            std::optional<Chunk> c = parse_chunk(m->payload);
            if (c && c->number == number) {
                // The view points into m, which dies at the end of this round, so a sink that
                // needs the bytes later must copy them.
                if (Status st = sink(c->data); !st) {
                    cancel(s, number, REASON_WRITE, normalize_path(remote_path));
                    return finish(st.error());
                }
                stats.bytes += c->data.size();
                if (o.progress) o.progress(stats.bytes, *size);
                // Only a chunk of this session moves the deadline. Unrelated traffic cannot keep a
                // stalled fetch alive.
                deadline = Clock::now() + o.inactivity;
                continue;
            }
        }
        Numbered failure;
        if (about(*m, TAG_FAILURE, number, &failure)) return finish(fail(Errc::refused, failure.rest));
        others.push_back(std::move(*m));
    }
    s.put_back(std::move(others));
    stats.seconds = seconds_since(start);
    return stats;
}

Result<TransferStats> upload(Session& s, std::string_view remote_path, uint32_t size, const ByteSource& source,
                             const TransferOptions& o) {
    if (size == 0)
        return fail(Errc::invalid_argument,
                    "an empty file cannot be uploaded: the agent stores a file only when data complete it");
    Result<std::string> arg = path_argument("the remote path", remote_path);
    if (!arg) return arg.error();
    std::string target = normalize_path(remote_path);
    auto [dir, name] = split_path(target);
    Result<std::string> dir_arg = path_argument("the remote directory", dir);
    if (!dir_arg) return dir_arg.error();
    WriteTimeout wait(s, o.inactivity);

    auto start = Clock::now();
    uint32_t number = o.number ? o.number : s.new_transfer_number();
    Result<uint32_t> accepted = open_session(s, TAG_UPLOAD, number, size, *arg, remote_path, o);
    if (!accepted) return accepted.error();
    if (o.progress) o.progress(0, size);

    std::vector<Message> others;
    auto finish = [&](Failure f) -> Result<TransferStats> {
        s.put_back(std::move(others));
        return f;
    };
    // A failure the agent has already reported ends the upload early.
    auto look = [&]() -> std::optional<Failure> {
        for (;;) {
            Result<Message> m = s.receive(Millis(0));
            if (!m) {
                if (m.error().code == Errc::timeout) return std::nullopt;
                return m.error();
            }
            Numbered failure;
            if (about(*m, TAG_FAILURE, number, &failure)) return fail(Errc::refused, failure.rest);
            others.push_back(std::move(*m));
        }
    };

    const std::string prefix = std::to_string(number) + " ";
    const size_t capacity = chunk_capacity(number);
    // The data come from the source in blocks of whole chunks, filled up as
    // far as the data go, so every chunk but the last is a full one; each is
    // sealed straight from the block.
    std::vector<char> block(capacity * 48);
    uint64_t done = 0;
    while (done < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        size_t have = 0;
        while (have < want) {
            Result<size_t> got = source(block.data() + have, want - have);
            if (!got || *got == 0 || *got > want - have) {
                cancel(s, number, REASON_CANCELLED, target);
                if (!got) return finish(got.error());
                return finish(fail(Errc::io, "the data to upload ended after " + std::to_string(done + have) +
                                                 " of " + std::to_string(size) + " bytes"));
            }
            have += *got;
        }
        for (size_t at = 0; at < have; at += capacity) {
            std::string_view chunk(block.data() + at, std::min(capacity, have - at));
            if (Status st = s.queue(TAG_DATA, prefix, chunk); !st) return finish(st.error());
            done += chunk.size();
            if (o.progress) o.progress(done, size);
            // Right after a write of the queue: a look then costs one system call.
            if (s.queued() == 0)
                if (std::optional<Failure> f = look()) return finish(*f);
        }
    }
    if (Status st = s.flush(); !st) return finish(st.error());

    // The check: the listing of the target's directory.
    if (Status st = s.send(s.is_local() ? TAG_BROWSE - 20 : TAG_BROWSE, *dir_arg); !st) return finish(st.error());
    std::string end = normalize_path(dir) + " 0";
    std::optional<Failure> failed;
    std::optional<DirEntry> entry;
    s.put_back(std::move(others));
    others.clear();
    Result<std::vector<Message>> r =
        await_messages(s, o.inactivity, "listing after the upload of " + target, [&](const Message& m) {
            Numbered failure;
            if (about(m, TAG_FAILURE, number, &failure)) {
                failed = fail(Errc::refused, failure.rest);
                return Pick::last;
            }
            if (m.tag == TAG_LIST_END && m.payload == end) return Pick::last;
            if (m.tag != TAG_ROW) return Pick::other;
            std::optional<DirEntry> e = parse_dir_entry(m.payload);
            if (e && e->name == name) entry = std::move(e);
            return Pick::keep;
        });
    if (!r) return r.error();
    if (failed) return *failed;
    // The agent never lists names that start with a dot; for those the
    // absence of a failure report is all there is.
    if (name.empty() || name[0] != '.') {
        if (!entry) return fail(Errc::io, target + " is not on the device after the upload");
        if (entry->directory) return fail(Errc::io, target + " is a directory on the device");
        if (entry->size != size)
            return fail(Errc::io, target + " holds " + std::to_string(entry->size) + " bytes after the upload of " +
                                      std::to_string(size));
    }
    return TransferStats{done, seconds_since(start)};
}

const char* fetch_temp_path() { return Temp_Path; }

Result<TransferStats> fetch_file(Session& s, std::string_view remote_path, const std::string& local_path,
                                 const TransferOptions& o) {
    size_t slash = local_path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : local_path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? local_path : local_path.substr(slash + 1);
    if (base.empty()) return fail(Errc::invalid_argument, "the local path " + local_path + " names no file");
    // A hidden name beside the target, in the same file system, so the rename is atomic.
    std::string temp = (dir == "/" ? "" : dir) + "/." + base.substr(0, 200) + ".XXXXXX";
    if (temp.size() >= sizeof Temp_Path) return fail(Errc::invalid_argument, "the local path is too long");
    mode_t mode;
    struct stat st;
    if (stat(local_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(Errc::invalid_argument, local_path + " is a directory");
        mode = st.st_mode & 07777;
    } else {
        // The protocol does not tell the device file's mode, and the file may be
        // a secret (a shadow file): a new copy is its owner's alone.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0600 & ~mask;
    }
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(Errc::io, "cannot create a temporary file in " + dir + ": " + errno_text(errno));
    std::memcpy(Temp_Path, temp.c_str(), temp.size() + 1);
    fchmod(fd, mode);

    // Chunks are small; the file gets large writes, and every few MiB the
    // kernel is asked to start writing them back (no wait), so that the
    // sync at the end finds little left while the transfer hides the rest.
    constexpr size_t WRITE_SIZE = 256 * 1024;
    constexpr uint64_t WRITEBACK_STEP = 8u << 20;
    std::string buffer;
    buffer.reserve(WRITE_SIZE);
    uint64_t written = 0, writeback_from = 0;
    auto write_out = [&]() -> Status {
        size_t off = 0;
        while (off < buffer.size()) {
            ssize_t n = ::write(fd, buffer.data() + off, buffer.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Errc::io, "cannot write " + temp + ": " + errno_text(errno));
            off += static_cast<size_t>(n);
        }
        written += buffer.size();
        buffer.clear();
        if (written - writeback_from >= WRITEBACK_STEP) {
            sync_file_range(fd, static_cast<off64_t>(writeback_from), static_cast<off64_t>(written - writeback_from),
                            SYNC_FILE_RANGE_WRITE);
            writeback_from = written;
        }
        return Ok{};
    };
    auto sink = [&](std::string_view data) -> Status {
        buffer.append(data);
        if (buffer.size() >= WRITE_SIZE) return write_out();
        return Ok{};
    };
    auto discard = [&](Failure f) -> Result<TransferStats> {
        ::close(fd);
        unlink(temp.c_str());
        Temp_Path[0] = '\0';
        return f;
    };
    Result<TransferStats> r = fetch(s, remote_path, sink, o);
    if (!r) return discard(r.error());
    if (Status w = write_out(); !w) return discard(w.error());
    if (fsync(fd) != 0) return discard(fail(Errc::io, "cannot sync " + temp + ": " + errno_text(errno)));
    if (::close(fd) != 0) {
        fd = -1;
        unlink(temp.c_str());
        Temp_Path[0] = '\0';
        return fail(Errc::io, "cannot write " + temp + ": " + errno_text(errno));
    }
    if (rename(temp.c_str(), local_path.c_str()) != 0) {
        int e = errno;
        unlink(temp.c_str());
        Temp_Path[0] = '\0';
        return fail(Errc::io, "cannot rename " + temp + " to " + local_path + ": " + errno_text(e));
    }
    Temp_Path[0] = '\0';
    return r;
}

Result<TransferStats> upload_file(Session& s, const std::string& local_path, std::string_view remote_path,
                                  const TransferOptions& o) {
    int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Errc::io, "cannot open " + local_path + ": " + errno_text(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Errc::invalid_argument, local_path + " is not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > 0xffffffffu) {
        ::close(fd);
        return fail(Errc::invalid_argument, local_path + " is larger than the 4294967295 bytes a transfer can carry");
    }
    // upload asks for blocks of many chunks: they are read straight into it.
    auto source = [&](char* out, size_t max) -> Result<size_t> {
        ssize_t n;
        do {
            n = ::read(fd, out, max);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(Errc::io, "cannot read " + local_path + ": " + errno_text(errno));
        return static_cast<size_t>(n);
    };
    Result<TransferStats> r = upload(s, remote_path, static_cast<uint32_t>(st.st_size), source, o);
    ::close(fd);
    return r;
}

}  // namespace manager
