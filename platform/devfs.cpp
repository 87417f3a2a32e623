// Resolution of device paths inside the root: openat2 with RESOLVE_IN_ROOT
// where the kernel has it, the same rule component by component with
// O_NOFOLLOW opens where it does not.
#include "platform/devfs.h"
#include "platform/file_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

namespace platform {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Splits at '/', dropping empty and "." parts; with `lexical`, ".." takes back
// the part before it and stops at the root (the names a manager sends are
// taken that way, as path() does). Link targets keep their ".." parts: those
// are resolved against the folders actually reached.
std::vector<std::string> device_path_parts(std::string_view p, bool lexical) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (lexical && part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
    return parts;
}

namespace {

constexpr int MAX_LINK_HOPS = 40;  // the kernel's own limit
bool ForceManual = false;
bool NoOpenat2 = false;  // learnt from ENOSYS once

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The host path of a descriptor, from the kernel's own record of it.
bool fd_host_path(int fd, std::string& out) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return out[0] == '/';
}

// The kernel's resolution of a folder inside the root; its canonical device
// path from /proc. False when it cannot be used here (no openat2, no /proc):
// the caller walks by hand. A resolution error is returned in *err.
bool parent_openat2(int rootfd, const std::vector<std::string>& parts, size_t count, Fd& dir,
                    std::vector<std::string>& canon, int* err) {
    if (ForceManual || NoOpenat2) return false;
    std::string rel = ".";
    for (size_t k = 0; k < count; ++k) rel += "/" + parts[k];
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOSYS || errno == EPERM) {  // EPERM: a seccomp filter refusing it
            NoOpenat2 = true;
            return false;
        }
        *err = errno;
        return true;
    }
    Fd got(static_cast<int>(fd));
    std::string root_host, host;
    if (!fd_host_path(rootfd, root_host) || !fd_host_path(got.get(), host)) return false;
    if (root_host == "/") root_host.clear();
    if (host.compare(0, root_host.size(), root_host) != 0 ||
        (host.size() > root_host.size() && host[root_host.size()] != '/'))
        return false;
    canon = device_path_parts(std::string_view(host).substr(root_host.size()), false);
    dir = std::move(got);
    *err = 0;
    return true;
}

// The same rule by hand: each component opened with O_NOFOLLOW from the
// folder before it; a link's target is spliced in, an absolute one from the
// root; ".." goes back one folder and never above the root.
int parent_manual(int rootfd, const std::vector<std::string>& parts, size_t count, Fd& dir,
                  std::vector<std::string>& canon) {
    std::vector<Fd> stack;  // the folders reached below the root
    std::vector<std::string> todo(parts.rbegin() + static_cast<long>(parts.size() - count), parts.rend());
    canon.clear();
    int hops = 0;
    while (!todo.empty()) {
        std::string comp = std::move(todo.back());
        todo.pop_back();
        if (comp == "..") {
            if (!stack.empty()) {
                stack.pop_back();
                canon.pop_back();
            }
            continue;
        }
        int at = stack.empty() ? rootfd : stack.back().get();
        struct stat st;
        if (fstatat(at, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            if (++hops > MAX_LINK_HOPS) {
                errno = ELOOP;
                return -1;
            }
            char buf[4096];
            ssize_t n = readlinkat(at, comp.c_str(), buf, sizeof buf - 1);
            if (n < 0) return -1;
            std::string_view target(buf, static_cast<size_t>(n));
            if (!target.empty() && target[0] == '/') {
                stack.clear();
                canon.clear();
            }
            auto tparts = device_path_parts(target, false);
            todo.insert(todo.end(), tparts.rbegin(), tparts.rend());
            continue;
        }
        Fd next(openat(at, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return -1;
        stack.push_back(std::move(next));
        canon.push_back(comp);
    }
    int fd = fcntl(stack.empty() ? rootfd : stack.back().get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    dir = Fd(fd);
    return 0;
}

int resolve_parent(int rootfd, const std::vector<std::string>& parts, size_t count, Fd& dir,
                   std::vector<std::string>& canon) {
    int err = 0;
    if (parent_openat2(rootfd, parts, count, dir, canon, &err)) {
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
    return parent_manual(rootfd, parts, count, dir, canon);
}

// The simulation keeps its state in /sim; managers never reach it.
bool refused(const std::vector<std::string>& canon, const std::string& name) {
    if (!simulated()) return false;
    const std::string& first = canon.empty() ? name : canon[0];
    return first == "sim";
}

}  // namespace

void dev_force_manual_walk(bool on) { ForceManual = on; }

int dev_locate(std::string_view device_path, bool follow_last, DevLocation& out) {
    Fd rootfd(open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return -1;
    std::vector<std::string> parts = device_path_parts(device_path, true);
    for (int hops = 0;; ++hops) {
        Fd dir;
        std::vector<std::string> canon;
        size_t count = parts.empty() ? 0 : parts.size() - 1;
        if (resolve_parent(rootfd.get(), parts, count, dir, canon) < 0) return -1;
        std::string name = parts.empty() ? std::string() : parts.back();
        if (refused(canon, name)) {
            errno = EACCES;
            return -1;
        }
        struct stat st;
        if (follow_last && !name.empty() && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            if (hops >= MAX_LINK_HOPS) {
                errno = ELOOP;
                return -1;
            }
            char buf[4096];
            ssize_t n = readlinkat(dir.get(), name.c_str(), buf, sizeof buf - 1);
            if (n < 0) return -1;
            std::string target(buf, static_cast<size_t>(n));
            // The folder reached is canonical, so the target's ".." parts
            // can be taken back lexically from it.
            std::string next = target[0] == '/' ? target : join(canon) + "/" + target;
            parts = device_path_parts(next, true);
            continue;
        }
        if (!name.empty()) canon.push_back(name);
        out.device = join(canon);
        out.dir = std::move(dir);
        out.name = std::move(name);
        return 0;
    }
}

int dev_open(std::string_view device_path, int flags, mode_t mode) {
    DevLocation loc;
    if (dev_locate(device_path, (flags & O_NOFOLLOW) == 0, loc) < 0) return -1;
    // The last name is no link now; O_NOFOLLOW keeps it so should one be swapped in.
    const char* name = loc.name.empty() ? "." : loc.name.c_str();
    return openat(loc.dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int dev_stat(std::string_view device_path, struct stat* st) {
    DevLocation loc;
    if (dev_locate(device_path, true, loc) < 0) return -1;
    return fstatat(loc.dir.get(), loc.name.empty() ? "." : loc.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

namespace {
// The root itself is never removed, replaced or moved.
int locate_entry(std::string_view device_path, DevLocation& loc) {
    if (dev_locate(device_path, false, loc) < 0) return -1;
    if (loc.name.empty()) {
        errno = EBUSY;
        return -1;
    }
    return 0;
}
}  // namespace

int dev_mkdir(std::string_view device_path, mode_t mode) {
    DevLocation loc;
    if (dev_locate(device_path, false, loc) < 0) return -1;
    if (loc.name.empty()) {
        errno = EEXIST;
        return -1;
    }
    return mkdirat(loc.dir.get(), loc.name.c_str(), mode);
}

int dev_rmdir(std::string_view device_path) {
    DevLocation loc;
    if (locate_entry(device_path, loc) < 0) return -1;
    return unlinkat(loc.dir.get(), loc.name.c_str(), AT_REMOVEDIR);
}

int dev_unlink(std::string_view device_path) {
    DevLocation loc;
    if (locate_entry(device_path, loc) < 0) return -1;
    return unlinkat(loc.dir.get(), loc.name.c_str(), 0);
}

int dev_rename(std::string_view from, std::string_view to) {
    DevLocation a, b;
    if (locate_entry(from, a) < 0 || locate_entry(to, b) < 0) return -1;
    return rename_noreplace(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str());
}

DIR* dev_opendir(std::string_view device_path, std::string* canonical) {
    DevLocation loc;
    if (dev_locate(device_path, true, loc) < 0) return nullptr;
    int fd = openat(loc.dir.get(), loc.name.empty() ? "." : loc.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (canonical) *canonical = loc.device;
    DIR* d = fdopendir(fd);
    if (!d) close(fd);
    return d;
}

}  // namespace platform
