#include "accounts/account_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/crash_point.h"
#include "platform/file_writer.h"
#include "platform/platform.h"

namespace accounts {

int (*rewrite_fault_hook)(int line) = nullptr;

namespace {

constexpr int CHUNK = 256;

// The passwd lookup's static area: one line and the record pointing into it.
char PwLine[CHUNK + 1];
struct passwd PwRecord;

// The shadow lookup's static area.
std::vector<char> SpBuffer;
struct spwd SpRecord;

// Reads up to count bytes, across short reads; 0 at the end, -1 on error.
ssize_t read_chunk(int fd, char* buf, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, buf + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Leaves the file just after the next newline; -1 when there is none.
int skip_line(int fd) {
    char buf[CHUNK];
    for (;;) {
        ssize_t n = read_chunk(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
        if (nl) {
            off_t back = n - (nl - buf + 1);
            if (back && lseek(fd, -back, SEEK_CUR) < 0) return -1;
            return 0;
        }
    }
}

// A decimal id that takes the whole field; an empty field is 0.
bool parse_id(const char* s, unsigned* out) {
    if (!*s) {
        *out = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    // A value cut to 32 bits could turn into another id, 0 among them.
    if (*end || errno == ERANGE || v > UINT32_MAX) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// Fills PwRecord from the NUL-terminated line in PwLine; false when unusable.
bool parse_passwd_line(char* line) {
    if (line[0] == '\0' || line[0] == '#' || line[0] == ' ' || line[0] == '\t') return false;
    char* field[7];
    char* p = line;
    for (int i = 0; i < 6; ++i) {
        char* colon = std::strchr(p, ':');
        if (!colon) return false;
        *colon = '\0';
        field[i] = p;
        p = colon + 1;
    }
    field[6] = p;  // the shell runs to the end of the line, colons and all
    unsigned uid, gid;
    if (!parse_id(field[2], &uid) || !parse_id(field[3], &gid)) return false;
    PwRecord.pw_name = field[0];
    PwRecord.pw_passwd = field[1];
    PwRecord.pw_uid = uid;
    PwRecord.pw_gid = gid;
    PwRecord.pw_gecos = field[4];
    PwRecord.pw_dir = field[5];
    PwRecord.pw_shell = field[6];
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One line at a time, newline kept, through getline's growing buffer.
class LineReader {
public:
    explicit LineReader(FILE* f) : f_(f) {}
    ~LineReader() { std::free(buf_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    bool next(std::string_view& line) {
        ssize_t n = getline(&buf_, &cap_, f_);
        if (n < 0) return false;
        line = std::string_view(buf_, static_cast<size_t>(n));
        return true;
    }

private:
    FILE* f_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
};

std::string_view without_newline(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

}  // namespace

struct passwd* tlg_getpwent(int fd) {
    for (;;) {
        ssize_t n = read_chunk(fd, PwLine, CHUNK);
        if (n <= 0) return nullptr;
        char* nl = static_cast<char*>(std::memchr(PwLine, '\n', static_cast<size_t>(n)));
        if (!nl) {
            // Short of a full chunk, this is a last line without newline.
            if (n < CHUNK || skip_line(fd) < 0) return nullptr;
            continue;
        }
        off_t back = n - (nl - PwLine + 1);
        if (back && lseek(fd, -back, SEEK_CUR) < 0) return nullptr;
        *nl = '\0';
        if (parse_passwd_line(PwLine)) return &PwRecord;
    }
}

struct passwd* tlg_getpwnam(const char* name) {
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(platform::path("/etc/passwd").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct passwd* found = nullptr;
    while (struct passwd* pw = tlg_getpwent(fd)) {
        if (std::strcmp(pw->pw_name, name) == 0) {
            found = pw;
            break;
        }
    }
    close(fd);
    return found;
}

bool parse_shadow_line(const char* line, struct spwd* out, char* buffer, size_t size) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '#') return false;
    struct spwd* result = nullptr;
    return sgetspent_r(line, out, buffer, size, &result) == 0 && result != nullptr;
}

struct spwd* tlg_getspnam(const char* name) {
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    File f(std::fopen(platform::path("/etc/shadow").c_str(), "re"));
    if (!f) return nullptr;
    LineReader reader(f.get());
    std::string_view raw;
    std::string line;
    while (reader.next(raw)) {
        line.assign(without_newline(raw));
        if (SpBuffer.size() < line.size() + 1) SpBuffer.resize(line.size() + 1);
        if (parse_shadow_line(line.c_str(), &SpRecord, SpBuffer.data(), SpBuffer.size()) &&
            std::strcmp(SpRecord.sp_namp, name) == 0)
            return &SpRecord;
    }
    return nullptr;
}

struct spwd pwd_to_spwd(const struct passwd* pw) {
    struct spwd sp {};
    sp.sp_namp = pw->pw_name;
    sp.sp_pwdp = pw->pw_passwd;
    sp.sp_lstchg = sp.sp_min = sp.sp_max = sp.sp_warn = sp.sp_inact = sp.sp_expire = -1;
    sp.sp_flag = ~0ul;
    return sp;
}

int rewrite_account_file(const char* device_path, const char* tmp_device_path, mode_t drop_mode,
                         const LineEdit& edit, const EndEdit& end) {
    const std::string target = platform::path(device_path);
    const std::string tmp = platform::path(tmp_device_path);

    File in(std::fopen(target.c_str(), "re"));
    if (!in) return -1;

    platform::FileWriter w;
    const std::string tmp_name = tmp.substr(tmp.rfind('/') + 1);
    if (w.open(target, {.drop_mode = drop_mode, .temp_name = tmp_name.c_str()}) < 0) return -1;
    FILE* out = w.stream();
    if (!out) return -1;
    auto fail = [&] {
        int saved = errno;
        w.abort();
        errno = saved;
        return -1;
    };

    LineReader reader(in.get());
    std::string_view line;
    for (int n = 0; reader.next(line); ++n) {
        if (rewrite_fault_hook && rewrite_fault_hook(n)) {
            errno = ENOSPC;
            return fail();
        }
        if (edit(line, out) < 0) return fail();
        platform::crash_point("line");
    }
    if (std::ferror(in.get())) return fail();  // a read error must not pass for the end
    if (end && end(out) < 0) return fail();
    if (std::ferror(out)) return fail();
    return w.commit();
}

}  // namespace accounts
