// Firmware upgrade as a manager drives it: ask the agent for the upload
// directory (50 -> 51), upload the image there, then tell the agent to
// install it (52). The agent answers with progress lines (53) and one result
// (54): "0" refused, nothing written; "1" flashing has begun and the agent
// closes the connection; "\"PATH\"" finished (an image with only a
// boot-loader block keeps the connection open until the device restarts).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

// The directory of a 51 payload "\"DIR\" ECHO".
std::optional<std::string> parse_upload_dir(std::string_view payload);
// Tag 50; the directory the agent names.
Result<std::string> upgrade_dir(Session& s, std::string_view note = "ovekctl");

struct UpgradeResult {
    // failed: flashing had begun and the agent reported that the flash was
    // not written as it should be (the device restarts all the same).
    enum class Kind { refused, flashing, finished, failed } kind = Kind::refused;
    std::vector<std::string> lines;  // every 53, in order
    std::string path;                // of a finished 54
};
// Tag 52 with the image's device path; on_line sees each 53 text as it
// arrives. idle is the longest wait for the next message of the upgrade.
// A connection that closes or falls silent after flashing has begun (the
// device restarts before it can send a result) counts as flashing.
Result<UpgradeResult> upgrade_start(Session& s, std::string_view device_path,
                                    const std::function<void(const std::string&)>& on_line, Millis idle);

// The version an image installs: the kernel_ver of its "configuration"
// entry, "A.B.C.D"; nullopt when it carries no block or the block no kernel_ver.
std::optional<std::string> image_kernel_version(const std::string& image_file);
// "A.B" of a version "A.B.C.D", the form a device reports.
std::string short_version(const std::string& version);
// The firmware version a device reports in its description: "A.B" of its
// block's kernel_ver, or "V1.0.0.0" when the block has none. A device sends
// its description only on connections it opened itself, and in answer to a
// host name (440): the host name its store holds (the one it runs with after
// a restart) is set again, which changes nothing, and the answer's version
// is taken. Through a gateway, the version in the description the gateway
// lists (the device sends it one whenever it connects).
Result<std::string> device_version(Session& s);

}  // namespace manager
