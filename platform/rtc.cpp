#include "platform/rtc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/rtc.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/platform.h"

namespace platform {

namespace {

const char* const Nodes[] = {"/dev/rtc", "/dev/misc/rtc"};

// The simulated RTC's offset from the host clock; false when the file does not hold one.
bool sim_offset(int fd, long long& out) {
    char buf[64] = {};
    // Reading at position 0 lets one descriptor be read repeatedly; the spare zero byte keeps the
    // text terminated.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(buf, &end, 10);
    // "3600\n" gives 3600; text without digits, "3600x" or an overflowing number is refused.
    return end != buf && !errno && (*end == '\0' || *end == '\n');
}

}  // namespace

int rtc_open() {
    for (const char* node : Nodes) {
        int fd = open(path(node).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

int rtc_read_time(int fd, tm& out) {
    if (simulated()) {
        long long off = 0;
        if (!sim_offset(fd, off)) return -1;
        time_t t = std::time(nullptr) + static_cast<time_t>(off);
        tm lt{};
        if (!localtime_r(&t, &lt)) return -1;
        // Clearing first leaves tm_isdst at 0, since the simulated branch does not copy it.
        out = tm{};
        out.tm_sec = lt.tm_sec;
        out.tm_min = lt.tm_min;
        out.tm_hour = lt.tm_hour;
        out.tm_mday = lt.tm_mday;
        out.tm_mon = lt.tm_mon;
        out.tm_year = lt.tm_year;
        out.tm_wday = lt.tm_wday;
        out.tm_yday = lt.tm_yday;
        return 0;
    }
    rtc_time r{};
    if (ioctl(fd, RTC_RD_TIME, &r) < 0) return -1;
    out = tm{};
    out.tm_sec = r.tm_sec;
    out.tm_min = r.tm_min;
    out.tm_hour = r.tm_hour;
    out.tm_mday = r.tm_mday;
    out.tm_mon = r.tm_mon;
    out.tm_year = r.tm_year;
    out.tm_wday = r.tm_wday;
    out.tm_yday = r.tm_yday;
    out.tm_isdst = r.tm_isdst;
    return 0;
}

void rtc_close(int fd) { close(fd); }

int rtc_write_from_system() {
    int rc = shell_run("hwclock -w");
    if (!simulated()) return rc;
    for (const char* node : Nodes) {
        std::string p = path(node);
        if (access(p.c_str(), F_OK) != 0) continue;
        // The simulated clock's own offset: the RTC now reads what the system clock reads.
        long long off = static_cast<long long>(wall_time() - std::time(nullptr));
        if (replace_file(p, std::to_string(off) + "\n") != 0) return 1;
        return rc;
    }
    return 1;  // hwclock finds no RTC
}

}  // namespace platform
