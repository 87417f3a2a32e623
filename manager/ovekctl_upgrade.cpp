// ovekctl upgrade: upload a firmware image, have the agent install it, follow
// its progress, and wait for the device to come back.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "manager/await.h"
#include "manager/comeback.h"
#include "manager/files.h"
#include "manager/firmware.h"
#include "manager/firmware_install.h"
#include "manager/ovekctl.h"
#include "manager/ovekctl_progress.h"
#include "manager/transfer.h"

namespace ovekctl {

using namespace manager;

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for the device to restart and accept a login again.
constexpr Millis kComeBack{300000};

// "/tmp/fw.img" gives "fw.img". A path without a slash comes back whole.
std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One decimal is kept, so 12.34 becomes "12.3 s".
std::string seconds_text(double seconds) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f s", seconds);
    return t;
}

// Strips line breaks at both ends so that the one printed here is the only one. The flush shows
// each line as it arrives, even when stdout is a pipe.
void print_line(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.erase(0, 1);
    std::printf("%s\n", printable(line).c_str());
    std::fflush(stdout);
}

}  // namespace

// Checks the file, logs in, and leaves upload, install and the wait to install_image, which
// reports back through the hooks. The outcome is then judged in order: call error, refusal, failed
// write, version. It returns 0 when the version matches or the image carries none to compare.
int cmd_upgrade(Context& ctx, std::span<char* const> args) {
    std::string local = args[0];
    struct stat st;
    if (stat(local.c_str(), &st) != 0) return report("cannot read " + local + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return report(local + " is not a regular file");
    if (st.st_size == 0) return report(local + " is empty, not a firmware image");
    // The largest size accepted is 4294967295 bytes, the most that 32 bits can hold.
    if (static_cast<uint64_t>(st.st_size) > 0xffffffffu) return report(local + " is larger than a transfer can carry");
    // stat succeeds without read permission, so this is tested separately, before a password is
    // asked for.
    if (access(local.c_str(), R_OK) != 0) return report("cannot read " + local + ": " + std::strerror(errno));
    // What the device is to report once it is back.
    std::optional<std::string> wanted = image_kernel_version(local);

    // Kept in a local because it is used twice: for the login here and as an argument to
    // install_image.
    Result<std::string> password = login_password(ctx);
    if (!password) return report(password.error());
    Result<Session> s = Session::open(ctx.options);
    if (!s) return report(s.error());
    if (Result<LoginResult> login = s->login(ctx.user, *password); !login) return report(login.error());

    // The hooks hold references to bar and local, so both must outlive the install_image call.
    ProgressBar bar(base_name(local));
    InstallHooks hooks;
    hooks.progress = [&bar](uint64_t done, uint64_t size) { bar.update(done, size); };
    // Clears the bar first so that the summary does not land on the same terminal line.
    hooks.uploaded = [&](const TransferStats& up, const std::string& remote) {
        bar.clear();
        std::printf("%s -> %s: %s\n", local.c_str(), remote.c_str(), transfer_summary(up.bytes, up.seconds).c_str());
        std::fflush(stdout);
    };
    hooks.on_line = print_line;
    hooks.restarting = [] {
        std::printf("the device writes its flash and restarts; waiting for it to come back\n");
        std::fflush(stdout);
    };
    Result<InstallReport> r = install_image(*s, ctx.options, ctx.user, *password, local, kComeBack, hooks);
    // Needed again here, since an upload that fails midway may leave the bar on screen without the
    // uploaded hook having run.
    bar.clear();
    if (!r) return report(r.error());
    const UpgradeResult& result = r->result;
    if (result.kind == UpgradeResult::Kind::refused) {
        // The last line before the result is the agent's verdict; the one
        // before it, when there is one, says why.
        std::string why = result.lines.size() >= 2 ? result.lines[result.lines.size() - 2] : "";
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return report("the device refused the image, nothing was written" + (why.empty() ? "" : ": " + why));
    }
    double seconds = r->back_seconds;
    // Empty when the version could not be read; version_error then supplies the text for the
    // messages below.
    const std::optional<std::string>& now = r->version;
    std::string back_text = "the device is back after " + seconds_text(seconds);
    // Comes before any version check, so a failed write is an error whatever version the device
    // reports.
    if (result.kind == UpgradeResult::Kind::failed)
        return report(back_text + (now ? " with version " + *now : "") +
                      ": the upgrade failed, the device did not write its flash as it should (its console says where)");
    // Without a version in the image there is nothing to confirm, so coming back is enough, even
    // if the device's own version cannot be read.
    if (!wanted) {
        if (now)
            std::printf("%s: version %s (the image carries no version to compare)\n", back_text.c_str(),
                        printable(*now).c_str());
        else
            std::printf("%s; its version cannot be read: %s\n", back_text.c_str(),
                        printable(r->version_error).c_str());
        return 0;
    }
    // Here the image does name a version, so failing to read the device's is an error: the upgrade
    // cannot be confirmed.
    if (!now)
        return report(back_text + " but its version cannot be read (" + r->version_error + "); the image's " +
                      *wanted + " is not confirmed");
    // The device's version is compared with the short form of the image's, and the two must be
    // equal. The message gives the full kernel_ver as well.
    if (*now != short_version(*wanted))
        return report(back_text + " with version " + *now + ", not the image's " + short_version(*wanted) +
                      " (kernel_ver " + *wanted + "): the upgrade did not complete");
    std::printf("%s: version %s (kernel_ver %s)\n", back_text.c_str(), printable(*now).c_str(),
                printable(*wanted).c_str());
    return 0;
}

}  // namespace ovekctl
