// Rewrites that must never lose data, ended at every step: a child process
// runs the rewrite and leaves at its k-th crash point (k = 1, 2, ... until it
// runs to the end), as if the agent were killed there. Each time the file
// must hold, whole, either its old or its new content, with its owner and
// mode, and once the new content is there a later crash cannot bring back
// the old. The new state is the one a rewrite that runs to the end leaves.
#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "accounts/account_files.h"
#include "accounts/umngr_auth.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/netmgr.h"
#include "files/qrftp_file.h"
#include "firmware/fw_pack.h"
#include "platform/crash_point.h"
#include "programs/launchmgr.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/rtc.h"
#include "support/state.h"

namespace {

constexpr int CRASHED = 70;

struct FileState {
    bool exists = false;
    std::string content;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;

    bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileState& s) {
    if (!s.exists) return os << "(no file)";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.mode));
    return os << s.content.size() << " bytes, owner " << s.uid << ":" << s.gid << ", mode " << mode;
}

FileState state_of(const std::string& device_path) {
    FileState s;
    std::string p = platform::path(device_path);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode & 07777;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    s.content = text.str();
    return s;
}

void put(const std::string& device_path, std::string_view content, mode_t mode) {
    std::filesystem::path p = platform::path(device_path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// A root agent keeps other owners' files theirs; as anyone else the owner
// cannot be given away, so the files stay the test's own.
void give(const std::string& device_path, uid_t uid, gid_t gid) {
    if (geteuid() != 0) return;
    ASSERT_EQ(chown(platform::path(device_path).c_str(), uid, gid), 0);
}

int Countdown = 0;
int Report = -1;

void crash_hook(const char* point) {
    if (--Countdown > 0) return;
    ssize_t n = write(Report, point, std::strlen(point));
    (void)n;
    _exit(CRASHED);
}

// Runs rewrite in a child that ends at its k-th crash point. Returns the
// point's name, or "" when the rewrite ran to its end.
std::string run_crashing_at(int k, const std::function<void()>& rewrite) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Report = fds[1];
        Countdown = k;
        platform::set_crash_hook(crash_hook);
        rewrite();
        _exit(0);
    }
    close(fds[1]);
    std::string point;
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) point.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(code == 0 || code == CRASHED) << "exit " << code;
    if (code == CRASHED) {
        EXPECT_FALSE(point.empty());
    }
    return code == CRASHED ? point : "";
}

struct Rewrite {
    const char* name;
    const char* device_path;             // the file that must survive
    std::function<void()> prepare;       // lays down the old files (and the store)
    std::function<void()> rewrite;       // run in the child
    mode_t new_mode;                     // the mode the rewritten file has
};

void PrintTo(const Rewrite& w, std::ostream* os) { *os << w.name; }

// The store as the agent's start-up leaves it, with the target given to
// another owner and a mode of its own.
void store_ready(const char* target, mode_t mode) {
    ASSERT_EQ(devconf::create_rc_config(), 0);
    ASSERT_EQ(devconf::main_init(), 0);
    if (!state_of(target).exists) put(target, "old\n", mode);
    ASSERT_EQ(chmod(platform::path(target).c_str(), mode), 0);
    give(target, 1234, 5678);
}

std::string sha256_hash(const char* password) {
    crypt_data data{};
    const char* h = crypt_rn(password, "$5$crashsalt", &data, sizeof data);
    return h ? h : "";
}

void accounts_ready() {
    put("/etc/passwd",
        "root:x:0:0:root:/root:/bin/sh\nadmin:x:1000:100:Admin:/home/admin:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n",
        0644);
    put("/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:" + sha256_hash("old-secret") + ":19000:0:99999:7:::\n", 0640);
    put("/etc/group", "root:x:0:\nusers:x:100:\n", 0644);
    give("/etc/passwd", 0, 0);
    give("/etc/shadow", 0, 42);
    give("/etc/group", 0, 0);
}

// Replaces text in each line that holds it.
accounts::LineEdit replacing(std::string from, std::string to) {
    return [from, to](std::string_view line, FILE* out) {
        std::string s(line);
        if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
        return std::fputs(s.c_str(), out) < 0 ? -1 : 0;
    };
}

const std::string Received(150000, 'r');

const Rewrite Rewrites[] = {
    {"store", devconf::INI_PATH, [] { store_ready(devconf::INI_PATH, 0640); },
     [] {
         devconf::ini_setstr("eth0:ipaddress", "10.20.30.40");
         devconf::store_rewrite();
     },
     0640},
    {"boot_script", devconf::RC_PATH, [] { store_ready(devconf::RC_PATH, 0111); },
     [] {
         devconf::ini_setstr("system:hostname", "after-crash");
         devconf::create_rc();
     },
     0111},
    {"clock", devconf::CLOCK_PATH, [] { store_ready(devconf::CLOCK_PATH, 0644); },
     [] {
         devconf::ini_setstr("clock:timebias", "GMT+01:00");
         devconf::create_clk();
     },
     0644},
    {"resolv_conf", "/etc/resolv.conf",
     [] {
         put("/etc/resolv.conf", "nameserver 192.0.2.1\n", 0644);
         give("/etc/resolv.conf", 1234, 5678);
     },
     [] {
         const std::string servers[] = {"10.0.0.53", "10.0.0.54"};
         devconf::dns_file_write(servers, 2);
     },
     0644},
    {"shadow", "/etc/shadow", accounts_ready,
     [] { accounts::umngr_change_password("admin", "old-secret", "new-secret"); }, 0640},
    {"passwd", "/etc/passwd", accounts_ready,
     [] { accounts::rewrite_account_file("/etc/passwd", "/etc/.passwd.tmp", 0, replacing("Admin:", "Administrator:")); },
     0644},
    {"group", "/etc/group", accounts_ready,
     [] { accounts::rewrite_account_file("/etc/group", "/etc/.group.tmp", 0, replacing("users:x:100:", "users:x:100:admin")); },
     0644},
    {"auto_launch", programs::AUTO_LAUNCH_PATH,
     [] {
         put(programs::AUTO_LAUNCH_PATH, "#!/bin/sh\n/bin/old-program\n", 0111);
         give(programs::AUTO_LAUNCH_PATH, 1234, 5678);
     },
     [] { programs::launch_file_replace("#!/bin/sh\n/bin/new-program --flag\n/bin/second\n"); }, 0111},
    {"received_file", "/up/file",
     [] {
         put("/up/file", "the file before the transfer\n", 0640);
         give("/up/file", 1234, 5678);
     },
     [] {
         // Chunks as the data frames bring them; more than the stdio buffer,
         // so part of the content is in the temporary file before the end.
         files::ReceiveFile r;
         if (files::open_for_receive("/up/file", &r)) return;
         for (size_t off = 0; off < Received.size(); off += 50000) {
             if (files::receive_write(&r, Received.data() + off, 50000) != 0) return;
             platform::crash_point("chunk");
         }
         bool ok = files::commit_receive(&r) == 0;
         files::release_receive(&r, ok);
     },
     0640},
    // The simulated device's own files.
    {"sim_group", "/etc/group", accounts_ready, [] { platform::program_run({"addgroup", "ops"}); }, 0644},
    {"sim_rtc", "/dev/rtc",
     [] {
         put("/dev/rtc", "old offset\n", 0640);
         give("/dev/rtc", 1234, 5678);
     },
     [] { platform::rtc_write_from_system(); }, 0640},
    // A partition made on first start is whole or absent.
    {"sim_partition", "/dev/mtd4", [] { std::filesystem::create_directories(platform::path("/dev")); },
     [] { platform::seed_flash(); }, 0644},
    {"firmware_image", "/img/fw.img",
     [] {
         put("/img/part", "kernel bytes\n", 0644);
         put("/img/fw.img", "the image before\n", 0640);
         give("/img/fw.img", 1234, 5678);
     },
     [] {
         firmware::PackRequest req;
         req.entries.push_back({"kernel", 1, platform::path("/img/part")});
         std::string error;
         firmware::pack_image(platform::path("/img/fw.img"), req, &error);
     },
     0640},
};

class CrashPoints : public ::testing::TestWithParam<Rewrite> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
        root_ = unitsupport::enter_temp_root("ovek-crash");
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        devconf::store_release();
        unitsupport::stop_core();
        unitsupport::leave_temp_root(root_);
    }

    // A fresh device with the old files.
    void prepare() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(e.path(), ec);
        std::filesystem::create_directories(root_ + "/etc/rc.d");
        GetParam().prepare();
    }

    std::string root_;
};

TEST_P(CrashPoints, LeaveTheOldOrTheNewFileWhole) {
    const Rewrite& w = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare());
    // No old file: the new one is made whole or not at all.
    const FileState old_state = state_of(w.device_path);
    ASSERT_EQ(run_crashing_at(INT_MAX, w.rewrite), "");
    const FileState new_state = state_of(w.device_path);
    ASSERT_TRUE(new_state.exists);
    ASSERT_NE(new_state.content, old_state.content) << "the rewrite changed nothing";
    if (old_state.exists) {
        EXPECT_EQ(new_state.uid, old_state.uid);
        EXPECT_EQ(new_state.gid, old_state.gid);
    }
    EXPECT_EQ(new_state.mode, w.new_mode);

    std::set<std::string> points;
    bool renewed = false;
    for (int k = 1;; ++k) {
        ASSERT_LT(k, 1000) << "the rewrite does not end";
        ASSERT_NO_FATAL_FAILURE(prepare());
        std::string point = run_crashing_at(k, w.rewrite);
        FileState after = state_of(w.device_path);
        if (point.empty()) {
            EXPECT_EQ(after, new_state) << "ran to the end";
            break;
        }
        points.insert(point);
        if (renewed) {
            EXPECT_EQ(after, new_state) << "crash at point " << k << " (" << point << ") after the new content was in place";
        } else if (after == new_state) {
            renewed = true;
        } else {
            EXPECT_EQ(after, old_state) << "crash at point " << k << " (" << point << ")";
        }
    }
    // Every step of the write was a place to end.
    for (const char* step : {"created", "mode set", "written", "synced", "renamed"})
        EXPECT_TRUE(points.count(step)) << "never ended at " << step;
    EXPECT_TRUE(renewed) << "no crash point after the rename";
}

INSTANTIATE_TEST_SUITE_P(Rewrites, CrashPoints, ::testing::ValuesIn(Rewrites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
