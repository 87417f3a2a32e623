// What the device commands must never change on the host: its clock, its
// host name, and the system files a device keeps under the same names. A
// guard takes their state when made; check() expects them unchanged.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hostguard {

class HostGuard {
public:
    HostGuard() {
        name_ = host_name();
        offset_ = wall_minus_steady();
        for (const char* p : Paths) files_.push_back(state(p));
    }
    void check() const {
        EXPECT_EQ(host_name(), name_) << "the host's name changed";
        // A clock set by a test moves the wall clock against the steady one.
        EXPECT_LE(std::abs(wall_minus_steady() - offset_), 2) << "the host's clock moved";
        for (const FileState& f : files_) {
            FileState now = state(f.path);
            EXPECT_EQ(now.exists, f.exists) << f.path;
            EXPECT_EQ(now.mtime, f.mtime) << f.path << " changed";
            EXPECT_EQ(now.size, f.size) << f.path << " changed";
        }
    }

private:
    struct FileState {
        std::string path;
        bool exists = false;
        int64_t mtime = 0;
        int64_t size = 0;
    };
    static constexpr const char* Paths[] = {"/etc/hostname",      "/etc/clock",     "/etc/ovekagent.conf",
                                            "/etc/ovekagent.rc",  "/etc/rc.d/rc.local", "/etc/localtime",
                                            "/etc/adjtime",       "/etc/passwd",    "/etc/timezone"};
    static std::string host_name() {
        char buf[256] = {};
        gethostname(buf, sizeof buf - 1);
        return buf;
    }
    static int64_t wall_minus_steady() {
        auto steady = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        return static_cast<int64_t>(std::time(nullptr)) - steady;
    }
    static FileState state(const std::string& p) {
        FileState f;
        f.path = p;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0) {
            f.exists = true;
            f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            f.size = st.st_size;
        }
        return f;
    }
    std::string name_;
    int64_t offset_ = 0;
    std::vector<FileState> files_;
};

}  // namespace hostguard
