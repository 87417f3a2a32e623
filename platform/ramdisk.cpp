#include "platform/ramdisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/text_read.h"

namespace platform {

namespace {

constexpr const char* RamdiskDir = "/mnt/ramdisk";
constexpr const char* Script = "upramdisk";

// Where the shell would find the script: the agent's PATH on a device; the
// usual folders under the root on the simulated device (the host's PATH is
// not the device's).
bool script_present() {
    std::string dirs = "/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin";
    if (!simulated())
        if (const char* p = std::getenv("PATH"); p && *p) dirs = p;
    Lines in(dirs);
    std::string dir;
    while (in.next(dir, ':')) {
        if (dir.empty() || dir[0] != '/') continue;
        std::string file = path(dir + "/" + Script);
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// /proc/mounts lists the folder as a mount point.
bool mounted_at(const char* dir) {
    Lines in = Lines::of_file("/proc/mounts");
    std::string line, device, point;
    while (in.next(line))
        if (Words(line) >> device >> point && point == dir) return true;
    return false;
}

bool make_dirs(const std::string& host_path) {
    for (size_t at = 1; at <= host_path.size(); ++at) {
        if (at != host_path.size() && host_path[at] != '/') continue;
        std::string part = host_path.substr(0, at);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RamdiskPrep ramdisk_prepare() {
    if (script_present()) {
        shell_run(Script);
        return RamdiskPrep::script;
    }
    if (!make_dirs(path(RamdiskDir))) return RamdiskPrep::failed;
    if (simulated() || mounted_at(RamdiskDir)) return RamdiskPrep::ready;
    if (mount("tmpfs", RamdiskDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0) return RamdiskPrep::failed;
    return RamdiskPrep::mounted;
}

}  // namespace platform
