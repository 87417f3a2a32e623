// Opening the local file of a transfer, and the atomic replace of a received one.
#include "files/qrftp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crash_point.h"
#include "platform/platform.h"

namespace files {

namespace {
constexpr size_t FILE_BUFFER = 64 * 1024;
}

const char* const REASON_OPEN = "fail to open file";
const char* const REASON_EMPTY = "empty file";
const char* const REASON_MEMORY = "out of memory";
const char* const REASON_TOO_LARGE = "file too large";

namespace {

constexpr int MAX_LINK_HOPS = 8;
// Room for the dot, the cut base name and the ".XXXXXX" of mkstemp in one
// directory entry name (255 bytes).
constexpr size_t TEMP_BASE_MAX = 200;

mode_t current_umask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

// Follows symbolic links of the last component in device terms: an absolute
// link target is a device path, so it stays under the device root.
// Returns the host path of the file to replace, or "" after too many hops.
std::string resolve_target(const char* device_path) {
    std::string dev = device_path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        std::string host = platform::path(dev);
        struct stat st;
        if (lstat(host.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) return host;
        char link[4096];
        ssize_t n = readlink(host.c_str(), link, sizeof link - 1);
        if (n < 0) return host;
        link[n] = '\0';
        if (link[0] == '/') {
            dev = link;
        } else {
            size_t slash = dev.rfind('/');
            dev = (slash == std::string::npos ? std::string() : dev.substr(0, slash)) + "/" + link;
        }
    }
    return {};
}

}  // namespace

const char* open_for_send(const char* device_path, FILE** file, uint32_t* size) {
    std::string host = platform::path(device_path);
    // Non-blocking, so that a FIFO cannot hold the loop; only regular files are sent.
    int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return REASON_MEMORY;
    }
    // Chunks are small: read the file in large blocks, not one system call per 4 KiB.
    std::setvbuf(f, nullptr, _IOFBF, FILE_BUFFER);
    *file = f;
    *size = static_cast<uint32_t>(st.st_size);
    return nullptr;
}

const char* open_for_receive(const char* device_path, ReceiveFile* r) {
    *r = ReceiveFile{};
    std::string target = resolve_target(device_path);
    if (target.empty()) return REASON_OPEN;
    struct stat st;
    bool exists = false;
    mode_t mode = 0666 & ~current_umask();
    if (lstat(target.c_str(), &st) == 0) {
        // Writing through the old file would have needed write permission on it.
        if (!S_ISREG(st.st_mode) || access(target.c_str(), W_OK) != 0) return REASON_OPEN;
        exists = true;
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return REASON_OPEN;
    }
    size_t slash = target.rfind('/');
    std::string dir = target.substr(0, slash);
    std::string base = target.substr(slash + 1);
    if (base.empty()) return REASON_OPEN;
    // A dot name: the file manager does not list it while it is being written.
    std::string temp = dir + "/." + base.substr(0, TEMP_BASE_MAX) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return REASON_OPEN;
    platform::crash_point("created");
    fchmod(fd, mode);
    if (exists) {
        // Only a privileged agent can hand the file to another owner; failing that, the mode is still kept.
        int rc = fchown(fd, st.st_uid, st.st_gid);
        (void)rc;
    }
    platform::crash_point("mode set");
    FILE* f = fdopen(fd, "wb");
    if (f) std::setvbuf(f, nullptr, _IOFBF, FILE_BUFFER);
    char* temp_copy = strdup(temp.c_str());
    char* target_copy = strdup(target.c_str());
    if (!f || !temp_copy || !target_copy) {
        if (f)
            std::fclose(f);
        else
            close(fd);
        unlink(temp.c_str());
        std::free(temp_copy);
        std::free(target_copy);
        return REASON_MEMORY;
    }
    r->file = f;
    r->temp_path = temp_copy;
    r->target_path = target_copy;
    return nullptr;
}

int commit_receive(ReceiveFile* r) {
    if (!r->file) return -1;
    platform::crash_point("written");
    bool ok = std::fflush(r->file) == 0 && fsync(fileno(r->file)) == 0;
    platform::crash_point("synced");
    if (std::fclose(r->file) != 0) ok = false;
    r->file = nullptr;
    if (!ok) return -1;
    if (rename(r->temp_path, r->target_path) != 0) return -1;
    platform::crash_point("renamed");
    return 0;
}

void release_receive(ReceiveFile* r, bool committed) {
    if (r->file) std::fclose(r->file);
    r->file = nullptr;
    if (!committed && r->temp_path) unlink(r->temp_path);
    std::free(r->temp_path);
    std::free(r->target_path);
    r->temp_path = r->target_path = nullptr;
}

}  // namespace files
