// Files a manager names, resolved inside the device root. Every component is
// resolved as in a chroot at the root: an absolute link starts again at the
// root, ".." and relative links stop there. Each function works on the
// descriptor it resolved, so no later step walks the path again. With the
// root "/" this is the system's own resolution. On the simulated device the
// simulation's own state (/sim) is not part of the device and is refused.
#pragma once

#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform {

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Where a device path leads: the folder that holds it and its name there
// ("" for the root itself). `device` is its canonical device path.
struct DevLocation {
    Fd dir;
    std::string name;
    std::string device;
};

// Resolves every component but the last (follow_last false: the last one
// names the entry itself, a link included) or follows links of the last one
// too (the location of the file they name, which need not exist).
// 0, or -1 with errno (ELOOP, ENOENT, ENOTDIR, EACCES for /sim, ...).
int dev_locate(std::string_view device_path, bool follow_last, DevLocation& out);

// open(2) of a device path; links are followed inside the root unless flags
// hold O_NOFOLLOW. A descriptor, or -1 with errno.
int dev_open(std::string_view device_path, int flags, mode_t mode = 0);
int dev_stat(std::string_view device_path, struct stat* st);  // follows links
int dev_mkdir(std::string_view device_path, mode_t mode);
int dev_rmdir(std::string_view device_path);
int dev_unlink(std::string_view device_path);
// Never replaces: -1 with EEXIST when the new name exists (a dangling link included).
int dev_rename(std::string_view from, std::string_view to);
// A folder to list; `canonical` (when given) receives its canonical device path.
DIR* dev_opendir(std::string_view device_path, std::string* canonical = nullptr);

// The parts of a device path: split at '/', without empty and "." parts;
// lexical: ".." takes back the part before it and stops at the root.
std::vector<std::string> device_path_parts(std::string_view device_path, bool lexical);

// Tests: resolve by hand even where the kernel has openat2.
void dev_force_manual_walk(bool on);

}  // namespace platform
