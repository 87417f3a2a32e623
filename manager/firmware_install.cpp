#include "manager/firmware_install.h"

#include <algorithm>
#include <chrono>

#include "manager/comeback.h"
#include "manager/files.h"

namespace manager {

namespace {

using Clock = std::chrono::steady_clock;

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<ComeBack> await_version(const Options& o, std::string_view user, std::string_view password, Millis within) {
    auto start = Clock::now();
    Result<Session> back = wait_for_login(o, user, password, within);
    if (!back) return back.error();
    ComeBack out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The device names its version in its description; its block is a
    // partition, which no file transfer reads.
    Result<std::string> version = device_version(*back);
    if (version) out.version = *version;
    else out.version_error = version.error().text;
    return out;
}

Result<InstallReport> install_image(Session& s, const Options& o, std::string_view user, std::string_view password,
                                    const std::string& image, Millis come_back, const InstallHooks& hooks) {
    Result<std::string> dir = upgrade_dir(s);
    if (!dir) return dir.error();
    std::string remote = normalize_path(*dir) + "/" + base_name(image);
    if (Result<std::string> a = path_argument("the upload path", remote); !a) return a.error();
    TransferOptions t;
    t.inactivity = std::max(o.reply_timeout, Millis(30000));
    t.progress = hooks.progress;
    Result<TransferStats> up = upload_file(s, image, remote, t);
    if (!up) return up.error();
    if (hooks.uploaded) hooks.uploaded(*up, remote);
    if (hooks.before_install)
        if (Status st = hooks.before_install(); !st) return st.error();

    // The agent checks the whole image before it answers; give it time.
    Millis idle = std::max(o.reply_timeout, Millis(120000));
    Result<UpgradeResult> r = upgrade_start(s, remote, hooks.on_line, idle);
    if (!r) return r.error();
    InstallReport out;
    out.result = std::move(*r);
    if (out.result.kind == UpgradeResult::Kind::refused) return out;
    s.close();
    if (hooks.restarting) hooks.restarting();
    Result<ComeBack> back = await_version(o, user, password, come_back);
    if (!back) return back.error();
    out.back_seconds = back->seconds;
    out.version = back->version;
    out.version_error = back->version_error;
    return out;
}

std::optional<std::string> version_mismatch(const std::optional<std::string>& now, const std::string& wanted) {
    if (!now) return "its version cannot be read; the image's " + wanted + " is not confirmed";
    if (*now != short_version(wanted))
        return "it came back with version " + *now + ", not the image's " + short_version(wanted) + " (kernel_ver " +
               wanted + ")";
    return std::nullopt;
}

}  // namespace manager
