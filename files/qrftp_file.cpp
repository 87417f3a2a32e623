// Opening the local file of a transfer, and the atomic replace of a received one.
#include "files/qrftp_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/devfs.h"
#include "platform/file_writer.h"
#include "platform/platform.h"

namespace files {

namespace {
constexpr size_t FILE_BUFFER = 64 * 1024;
// Received bytes between two requests to start their write-back.
constexpr uint64_t WRITEBACK_STEP = 8u << 20;
}

const char* const REASON_OPEN = "fail to open file";
const char* const REASON_EMPTY = "empty file";
const char* const REASON_MEMORY = "out of memory";
const char* const REASON_TOO_LARGE = "file too large";

namespace {

// Receives in progress, by the device path of their temporary file, so that
// the next start removes what a crash left behind. On flash, with the files.
constexpr const char* JOURNAL = "/etc/.ovekagent.receiving";
int OpenReceives;

void journal_add(const std::string& device_temp) {
    int fd = open(platform::path(JOURNAL).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = device_temp + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        // The temporary file works without its line; only a crash would leave it.
    }
    fdatasync(fd);
    close(fd);
}

// A name this module gives a temporary file: a dot, the base, a dot and six letters or digits.
bool temp_name_shape(const std::string& name) {
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// A file being sent and the read buffer that belongs to it: setvbuf without
// a buffer of its own gets glibc's 4 KiB whatever size it is asked for.
struct SendFile {
    int fd;
    char buffer[FILE_BUFFER];
};

ssize_t send_read(void* cookie, char* data, size_t count) {
    for (;;) {
        ssize_t n = read(static_cast<SendFile*>(cookie)->fd, data, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int send_seek(void* cookie, off64_t* offset, int whence) {
    off64_t at = lseek64(static_cast<SendFile*>(cookie)->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

// Called by fclose, after the stream's last use of the buffer.
int send_close(void* cookie) {
    auto* f = static_cast<SendFile*>(cookie);
    int rc = close(f->fd);
    delete f;
    return rc;
}

}  // namespace

const char* open_for_send(const char* device_path, FILE** file, uint32_t* size) {
    // Non-blocking, so that a FIFO cannot hold the loop; only regular files are sent.
    int fd = platform::dev_open(device_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return REASON_OPEN;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return REASON_OPEN;
    }
    if (st.st_size == 0) {
        close(fd);
        return REASON_EMPTY;
    }
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        close(fd);
        return REASON_TOO_LARGE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Read once, front to back: a larger read-ahead, and pages not kept for later.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto* sf = new (std::nothrow) SendFile;
    FILE* f = nullptr;
    if (sf) {
        sf->fd = fd;
        f = fopencookie(sf, "rb", cookie_io_functions_t{send_read, nullptr, send_seek, send_close});
    }
    if (!f) {
        delete sf;
        close(fd);
        return REASON_MEMORY;
    }
    // Chunks are small: read the file in large blocks, not one system call per 4 KiB.
    std::setvbuf(f, sf->buffer, _IOFBF, FILE_BUFFER);
    *file = f;
    *size = static_cast<uint32_t>(st.st_size);
    return nullptr;
}

const char* open_for_receive(const char* device_path, ReceiveFile* r) {
    *r = ReceiveFile{};
    platform::DevLocation loc;
    if (platform::dev_locate(device_path, true, loc) < 0 || loc.name.empty()) return REASON_OPEN;
    int dir_fd = loc.dir.get();
    const std::string& base = loc.name;
    struct stat st;
    if (fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Writing through the old file would have needed write permission on it.
        if (!S_ISREG(st.st_mode) || faccessat(dir_fd, base.c_str(), W_OK, 0) != 0) return REASON_OPEN;
    } else if (errno != ENOENT) {
        return REASON_OPEN;
    }
    auto* w = new (std::nothrow) platform::FileWriter;
    if (!w) return REASON_MEMORY;
    // Two receives into one name may overlap: each has a temporary file of its own.
    if (w->open_at(dir_fd, base, {.unique_temp = true, .buffer = FILE_BUFFER}) < 0) {
        delete w;
        return REASON_OPEN;
    }
    r->writer = w;
    std::string folder = loc.device.substr(0, loc.device.rfind('/'));
    journal_add(folder + "/" + w->temp_name());
    ++OpenReceives;
    return nullptr;
}

int receive_write(ReceiveFile* r, const void* bytes, size_t count) {
    if (!r->writer || r->writer->write(bytes, count) != 0) return -1;
    r->written += count;
    if (r->written - r->writeback_from >= WRITEBACK_STEP) {
        // Only starts the write-back (no wait); durability still comes from the sync in commit_receive.
        if (r->writer->flush() != 0) return -1;
        sync_file_range(r->writer->fd(), static_cast<off64_t>(r->writeback_from),
                        static_cast<off64_t>(r->written - r->writeback_from), SYNC_FILE_RANGE_WRITE);
        r->writeback_from = r->written;
    }
    return 0;
}

int commit_receive(ReceiveFile* r) {
    if (!r->writer || !r->writer->is_open()) return -1;
    return r->writer->commit();
}

void release_receive(ReceiveFile* r, bool) {
    if (r->writer) {
        // An uncommitted file is removed with its writer.
        delete r->writer;
        if (--OpenReceives <= 0) {
            OpenReceives = 0;
            unlink(platform::path(JOURNAL).c_str());
        }
    }
    r->writer = nullptr;
}

int remove_stale_receives() {
    std::string journal = platform::path(JOURNAL);
    FILE* f = std::fopen(journal.c_str(), "re");
    if (!f) return 0;
    int removed = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::string path(line);
        if (!path.empty() && path.back() == '\n') path.pop_back();
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || !temp_name_shape(path.substr(slash + 1))) continue;
        if (platform::dev_unlink(path) == 0) {
            core::log_message("qrftp: removed %s, left by an interrupted receive", path.c_str());
            ++removed;
        }
    }
    std::fclose(f);
    unlink(journal.c_str());
    OpenReceives = 0;
    return removed;
}

}  // namespace files
