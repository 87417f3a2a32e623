#include "platform/file_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crash_point.h"

namespace platform {

namespace {

int WriteFault = 0;
bool NoReplaceUnsupported = false;

mode_t current_umask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

// Room for the dot, the base name and a suffix in one 255-byte entry name.
constexpr size_t TEMP_BASE_MAX = 200;

int create_unique(int dir_fd, const std::string& base, std::string& name) {
    static const char Chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[6];
        if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return -1;
        name.assign(1, '.').append(base, 0, TEMP_BASE_MAX).append(1, '.');
        for (unsigned char b : rnd) name += Chars[b % (sizeof Chars - 1)];
        int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

ssize_t cookie_write(void* cookie, const char* data, size_t count) {
    return static_cast<FileWriter*>(cookie)->write(data, count) == 0 ? static_cast<ssize_t>(count) : -1;
}

}  // namespace

void set_write_fault(int error) { WriteFault = error; }
void set_noreplace_unsupported(bool on) { NoReplaceUnsupported = on; }

std::string replace_temp_path(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".new";
}

int rename_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    if (!NoReplaceUnsupported) {
        if (renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    }
    // The link fails with EEXIST when the name is taken: the same promise.
    if (linkat(old_dir, old_name, new_dir, new_name, 0) != 0) return -1;
    if (unlinkat(old_dir, old_name, 0) != 0) {
        int saved = errno;
        unlinkat(new_dir, new_name, 0);
        errno = saved;
        return -1;
    }
    return 0;
}

FileWriter::~FileWriter() { abort(); }

int FileWriter::open(const std::string& path, const WriteOptions& options) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    int rc = open_at(dir_fd, name, options);
    int saved = errno;
    ::close(dir_fd);
    errno = saved;
    return rc;
}

int FileWriter::open_at(int dir_fd, const std::string& name, const WriteOptions& options) {
    abort();
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // A folder resolved with O_PATH cannot be synced: opened again for that.
    dir_fd_ = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_syncable_ = dir_fd_ >= 0;
    if (dir_fd_ < 0) dir_fd_ = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0) return -1;
    name_ = name;
    create_only_ = options.create_only;
    error_ = 0;

    struct stat old {};
    bool have_old = fstatat(dir_fd_, name.c_str(), &old, 0) == 0;
    if (!have_old && errno != ENOENT) return fail_open();
    if (have_old && create_only_) {
        errno = EEXIST;
        return fail_open();
    }

    if (options.unique_temp) {
        fd_ = create_unique(dir_fd_, name, temp_);
    } else {
        temp_ = options.temp_name ? options.temp_name : "." + name + ".new";
        // A leftover of a crash is stale: never reused, it may carry a wider mode.
        if (unlinkat(dir_fd_, temp_.c_str(), 0) != 0 && errno != ENOENT) return fail_open();
        fd_ = openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) {
        temp_.clear();
        return fail_open();
    }
    crash_point("created");

    // Owner first: changing it may clear mode bits.
    struct stat mine {};
    if (fstat(fd_, &mine) != 0) return fail_open();
    if (have_old && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        fchown(fd_, old.st_uid, old.st_gid) != 0)
        return fail_open();
    mode_t mode;
    if (options.mode >= 0)
        mode = static_cast<mode_t>(options.mode);
    else if (have_old)
        mode = old.st_mode & 07777 & ~options.drop_mode;
    else
        mode = options.new_mode >= 0 ? static_cast<mode_t>(options.new_mode) : 0666 & ~current_umask();
    if (fchmod(fd_, mode) != 0) return fail_open();
    crash_point("mode set");

    buf_size_ = options.buffer;
    buf_used_ = 0;
    if (buf_size_) buf_.reset(new char[buf_size_]);
    return 0;
}

int FileWriter::fail_open() {
    int saved = errno;
    abort();
    errno = saved;
    return -1;
}

int FileWriter::write_through(const char* data, size_t count) {
    if (WriteFault && count) {
        ssize_t n = ::write(fd_, data, count / 2);
        (void)n;
        errno = WriteFault;
        return -1;
    }
    while (count) {
        ssize_t n = ::write(fd_, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int FileWriter::write(const void* data, size_t count) {
    if (fd_ < 0 || error_) {
        errno = fd_ < 0 ? EBADF : error_;
        return -1;
    }
    if (count == 0) return 0;
    const char* p = static_cast<const char*>(data);
    if (buf_size_ && buf_used_ + count <= buf_size_) {
        std::memcpy(buf_.get() + buf_used_, p, count);
        buf_used_ += count;
        return 0;
    }
    if (flush_buffer() != 0) return -1;
    if (count < buf_size_) {
        std::memcpy(buf_.get(), p, count);
        buf_used_ = count;
        return 0;
    }
    if (write_through(p, count) != 0) {
        error_ = errno;
        return -1;
    }
    return 0;
}

int FileWriter::flush() {
    if (fd_ < 0 || error_) {
        errno = fd_ < 0 ? EBADF : error_;
        return -1;
    }
    if (stream_ && std::fflush(stream_) != 0) {
        if (!error_) error_ = errno ? errno : EIO;
        errno = error_;
        return -1;
    }
    return flush_buffer();
}

int FileWriter::flush_buffer() {
    if (buf_used_ && write_through(buf_.get(), buf_used_) != 0) {
        error_ = errno;
        return -1;
    }
    buf_used_ = 0;
    return 0;
}

FILE* FileWriter::stream() {
    if (!stream_ && fd_ >= 0) {
        cookie_io_functions_t io{};
        io.write = cookie_write;
        stream_ = fopencookie(this, "w", io);
    }
    return stream_;
}

int FileWriter::commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int rc = flush();
    if (rc == 0) {
        crash_point("written");
        rc = fsync(fd_);
    }
    int saved = errno;
    if (stream_) {
        // Already flushed: closing writes nothing more.
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (::close(fd_) != 0 && rc == 0) {
        rc = -1;
        saved = errno;
    }
    fd_ = -1;
    if (rc == 0) {
        crash_point("synced");
        rc = create_only_ ? rename_noreplace(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str())
                          : renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str());
        saved = errno;
    }
    if (rc != 0) {
        abort();
        errno = saved;
        return -1;
    }
    temp_.clear();
    crash_point("renamed");
    // The rename itself reaches the disk with the folder; a filesystem that
    // cannot sync a folder (EINVAL) has nothing more to give.
    if (dir_syncable_ && fsync(dir_fd_) != 0 && errno != EINVAL) {
        saved = errno;
        close_all();
        errno = saved;
        return -1;
    }
    close_all();
    return 0;
}

void FileWriter::abort() {
    if (stream_) {
        // The stream's last bytes must not reach the file now.
        error_ = ECANCELED;
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty() && dir_fd_ >= 0) unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
    close_all();
}

void FileWriter::close_all() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    buf_.reset();
    buf_size_ = buf_used_ = 0;
    error_ = 0;
}

int replace_file(const std::string& path, std::string_view content, const WriteOptions& options) {
    FileWriter w;
    if (w.open(path, options) != 0) return -1;
    if (w.write(content) != 0) {
        int saved = errno;
        w.abort();
        errno = saved;
        return -1;
    }
    return w.commit();
}

}  // namespace platform
