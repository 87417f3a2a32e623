// One device's firmware upgrade from start to end, as ovekctl upgrade and a
// rollout both run it: upload the image into the directory the agent names
// (50/51), install it (52, progress 53, result 54), wait for the restarted
// device to accept the login again and read the version it reports. The
// result is judged by that version, never by the upload.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "manager/firmware.h"
#include "manager/session.h"
#include "manager/transfer.h"

namespace manager {

struct InstallHooks {
    ProgressFn progress;                              // upload
    std::function<void(const TransferStats&, const std::string& remote)> uploaded;
    std::function<void(const std::string&)> on_line;  // each 53
    // After the upload, before the install is asked for (52): a failure sends
    // nothing more. A rollout writes its intent here.
    std::function<Status()> before_install;
    // Flashing has begun: the device restarts whatever happens now.
    std::function<void()> restarting;
};

struct InstallReport {
    UpgradeResult result;   // refused: nothing written, the device runs on
    double back_seconds = 0;
    // The version the device reports once back; none with version_error when unreadable.
    std::optional<std::string> version;
    std::string version_error;
};

// On a logged-in session s (direct, not through a gateway). o, user and
// password log in again once the device is back; come_back bounds that wait.
// The session is closed once flashing has begun.
Result<InstallReport> install_image(Session& s, const Options& o, std::string_view user, std::string_view password,
                                    const std::string& image, Millis come_back, const InstallHooks& hooks);

// After a restart (or to check one an earlier run may have caused): wait
// until the device accepts the login and read its version.
struct ComeBack {
    double seconds = 0;
    std::optional<std::string> version;
    std::string version_error;
};
Result<ComeBack> await_version(const Options& o, std::string_view user, std::string_view password, Millis within);

// Why a device that came back with version now has not installed wanted
// (kernel_ver "A.B.C.D"), or none when it has.
std::optional<std::string> version_mismatch(const std::optional<std::string>& now, const std::string& wanted);

}  // namespace manager
