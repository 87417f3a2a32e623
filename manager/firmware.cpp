#include "manager/firmware.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "firmware/bootblock.h"
#include "firmware/fw_image.h"
#include "manager/await.h"
#include "manager/system.h"
#include "manager/transfer.h"
#include "manager/wire.h"

namespace manager {

namespace {
constexpr uint16_t TAG_GETDIR = 50, TAG_DIR = 51, TAG_START = 52, TAG_LINE = 53, TAG_RESULT = 54;
const char* const kPhase2Line = "This step will upgrade firmware. All the data on flash will be destroyed.\n";
const char* const kFailedLine = "Upgrade the firmware failed: the flash was not written as it should be. Rebooting\n";

uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
}

// Takes what stands between the first two quotes and ignores the rest: "/tmp/" x gives /tmp/. An
// empty pair of quotes gives an empty string, which upgrade_dir turns into an error.
std::optional<std::string> parse_upload_dir(std::string_view payload) {
    if (payload.size() < 2 || payload[0] != '"') return std::nullopt;
    size_t close = payload.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(payload.substr(1, close - 1));
}

Result<std::string> upgrade_dir(Session& s, std::string_view note) {
    if (Status st = s.send(TAG_GETDIR, note); !st) return st.error();
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "upload directory (51)",
                                                    [](const Message& m) {
                                                        return m.tag == TAG_DIR ? Pick::last : Pick::other;
                                                    });
    if (!r) return r.error();
    std::optional<std::string> dir = parse_upload_dir(r->back().payload);
    if (!dir || dir->empty()) return fail(Errc::protocol, "the agent named no upload directory: " + r->back().payload);
    return *dir;
}

Result<UpgradeResult> upgrade_start(Session& s, std::string_view device_path,
                                    const std::function<void(const std::string&)>& on_line, Millis idle) {
    Result<std::string> arg = quote_args({{"the image path", device_path}});
    if (!arg) return arg.error();
    if (Status st = s.send(TAG_START, *arg); !st) return st.error();
    UpgradeResult out;
    Result<std::vector<Message>> r =
        await_messages(s, idle, "upgrade result (54)", [&](const Message& m) {
            if (m.tag == TAG_LINE) {
                out.lines.push_back(m.payload);
                if (on_line) on_line(m.payload);
                return Pick::keep;
            }
            return m.tag == TAG_RESULT ? Pick::last : Pick::other;
        });
    if (!r) {
        // Once phase 2 has begun the device restarts in any case; an image
        // with only a block ends with the restart, before any result.
        bool flashing = std::find(out.lines.begin(), out.lines.end(), kPhase2Line) != out.lines.end();
        bool failed = std::find(out.lines.begin(), out.lines.end(), kFailedLine) != out.lines.end();
        // A device that restarts sends nothing: its connection may fall silent instead of closing.
        if ((r.error().code == Errc::closed || r.error().code == Errc::timeout) && flashing) {
            out.kind = failed ? UpgradeResult::Kind::failed : UpgradeResult::Kind::flashing;
            return out;
        }
        return r.error();
    }
    const std::string& result = r->back().payload;
    if (std::find(out.lines.begin(), out.lines.end(), kFailedLine) != out.lines.end()) {
        out.kind = UpgradeResult::Kind::failed;
    } else if (result == "0") {
        out.kind = UpgradeResult::Kind::refused;
    } else if (result == "1") {
        out.kind = UpgradeResult::Kind::flashing;
    } else {
        out.kind = UpgradeResult::Kind::finished;
        out.path = result.size() >= 2 && result.front() == '"' && result.back() == '"'
                       ? result.substr(1, result.size() - 2)
                       : result;
    }
    return out;
}

std::optional<std::string> image_kernel_version(const std::string& image_file) {
    int fd = open(image_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    uint8_t head[firmware::IMAGE_HEADER_SIZE];
    if (firmware::read_at(fd, head, sizeof head, 0) == sizeof head) {
        uint64_t offset = load_le32(head);
        uint32_t count = load_le32(head + 4);
        for (uint32_t i = 0; i < count && !out; ++i) {
            uint8_t fixed[firmware::ENTRY_HEADER_SIZE];
            if (firmware::read_at(fd, fixed, sizeof fixed, offset) != sizeof fixed) break;
            firmware::EntryRecord e;
            firmware::parse_entry_header(fixed, offset, e);
            if (e.header_length < firmware::ENTRY_HEADER_SIZE) break;
            if (e.name == firmware::CONFIG_ENTRY_NAME && e.data_length == firmware::BLOCK_SIZE) {
                firmware::Block block;
                uint8_t value[firmware::MAX_VALUE_SIZE];
                if (firmware::read_at(fd, block.data(), firmware::BLOCK_SIZE, e.data_offset) == firmware::BLOCK_SIZE &&
                    firmware::config_get(block, "kernel_ver", value) == 0) {
                    char t[32];
                    std::snprintf(t, sizeof t, "%u.%u.%u.%u", value[0], value[1], value[2], value[3]);
                    out = t;
                }
                break;
            }
            offset = e.data_offset + e.data_length;
        }
    }
    close(fd);
    return out;
}

std::string short_version(const std::string& version) {
    size_t first = version.find('.');
    if (first == std::string::npos) return version;
    return version.substr(0, version.find('.', first + 1));
}

Result<std::string> device_version(Session& s) {
    // A gateway lists the description the device sent it on connecting.
    if (s.is_via()) {
        std::optional<DeviceInfo> d = reported_device(s);
        if (!d) return fail(Errc::protocol, "the gateway lists no description of the device " + s.via_device());
        return d->version;
    }
    Result<std::string> name = stored_host_name(s);
    if (!name) return name.error();
    Result<DeviceInfo> d = set_host_name(s, *name);
    if (!d) return d.error();
    return d->version;
}

}  // namespace manager
