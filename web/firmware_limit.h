// The largest firmware image a device can take: what its flash partitions
// hold (all but the boot loader's), plus room for the image's headers and
// its boot-loader block. Said to the user before an upload starts, and an
// upload past it is refused before it is read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace web {

struct FirmwareLimit {
    bool known = false;  // the device told its partitions
    uint64_t bytes = 0;  // the limit, when known
    std::vector<std::pair<std::string, uint64_t>> partitions;  // "mtd1", size
};

// Room for the image header, the entries' headers and an 8192-byte block.
inline constexpr uint64_t kImageOverhead = 64 * 1024;

// From a device's /proc/mtd ("mtdN: SIZE ERASESIZE \"name\"", hex).
std::vector<std::pair<std::string, uint64_t>> parse_proc_mtd(const std::string& text);
// Asks the device: the sizes of its /dev/mtdN files (a simulated device), else
// its /proc/mtd. Not known (no failure) when neither tells.
manager::Result<FirmwareLimit> firmware_limit(manager::Session& s);

}  // namespace web
