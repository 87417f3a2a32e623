/*
 * Replaces a file as a whole, or writes one in place with its steps checked. file_replace builds
 * the content in a temporary file, gives it owner and mode, writes, syncs and closes it, and only
 * then renames it; that order keeps a half-written file from getting the target's name. Both
 * writers go through write_all, so one fault setting reaches both.
 */
#include "devconf/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crash_point.h"

namespace devconf {

namespace {

ReplaceHook Hook = nullptr;
int WriteFault = 0;

void stage(const char* name) {
    platform::crash_point(name);
    if (Hook) Hook(name);
}

bool write_all(int fd, std::string_view data) {
    // The fault leaves half of the data in the file, so callers meet a partly written file and not
    // just an error.
    if (WriteFault && !data.empty()) {
        ssize_t n = write(fd, data.data(), data.size() / 2);
        (void)n;
        errno = WriteFault;
        return false;
    }
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable.
void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Not reported: the rename has already happened, and -1 would promise an unchanged target.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

// "/etc/resolv.conf" gives "/etc/.resolv.conf.new"; staying in the same folder keeps the rename
// within one file system.
std::string replace_temp_path(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".new";
}

void set_replace_hook(ReplaceHook hook) { Hook = hook; }

void set_write_fault(int error) { WriteFault = error; }

int file_write_checked(const std::string& path, std::string_view content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    bool ok = write_all(fd, content) && fsync(fd) == 0;
    // close may change errno, so the first error is kept aside.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) return 0;
    errno = saved;
    return -1;
}

int file_replace(const std::string& path, std::string_view content, int mode) {
    std::string tmp = replace_temp_path(path);
    struct stat old;
    bool have_old = stat(path.c_str(), &old) == 0;
    // A temporary file left by a crash is stale; a fresh one gets the umask.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    platform::crash_point("created");
    bool ok = true;
    if (have_old) {
        // Done before fchmod, since a change of owner can clear the set-user-ID and set-group-ID
        // bits.
        if (fchown(fd, old.st_uid, old.st_gid) < 0) {
            // Not permitted for a process that is not root: the file becomes ours.
        }
        if (mode < 0) ok = fchmod(fd, old.st_mode & 07777) == 0;
    }
    if (mode >= 0) ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    platform::crash_point("mode set");
    ok = ok && write_all(fd, content);
    if (ok) stage("written");
    ok = ok && fsync(fd) == 0;
    // close stands first in the test so that the descriptor is released after a failed write too.
    ok = close(fd) == 0 && ok;
    if (ok) stage("synced");
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    stage("renamed");
    sync_folder(folder_of(path));
    return 0;
}

}  // namespace devconf
