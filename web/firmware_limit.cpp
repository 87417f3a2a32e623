#include "web/firmware_limit.h"

#include <algorithm>
#include <cstdlib>

#include "manager/files.h"
#include "manager/transfer.h"

namespace web {

namespace {

bool is_partition(const std::string& name) {
    return name.size() > 3 && name.compare(0, 3, "mtd") == 0 &&
           name.find_first_not_of("0123456789", 3) == std::string::npos && name.size() <= 5;
}

FirmwareLimit limit_of(std::vector<std::pair<std::string, uint64_t>> parts) {
    FirmwareLimit l;
    for (const auto& [name, size] : parts)
        if (name != "mtd0" && size > 0) l.bytes += size;
    l.known = l.bytes > 0;
    if (l.known) l.bytes += kImageOverhead;
    l.partitions = std::move(parts);
    return l;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> parse_proc_mtd(const std::string& text) {
    std::vector<std::pair<std::string, uint64_t>> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos || !is_partition(line.substr(0, colon))) continue;
        char* rest = nullptr;
        unsigned long long size = std::strtoull(line.c_str() + colon + 1, &rest, 16);
        if (rest == line.c_str() + colon + 1) continue;
        out.emplace_back(line.substr(0, colon), size);
    }
    return out;
}

manager::Result<FirmwareLimit> firmware_limit(manager::Session& s) {
    manager::Result<manager::Listing> dev = manager::list_dir(s, "/dev");
    if (!dev) return dev.error();
    std::vector<std::pair<std::string, uint64_t>> parts;
    for (const manager::DirEntry& e : dev->entries)
        if (!e.directory && is_partition(e.name)) parts.emplace_back(e.name, e.size);
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
        return std::atoi(a.first.c_str() + 3) < std::atoi(b.first.c_str() + 3);
    });
    FirmwareLimit l = limit_of(parts);
    if (l.known) return l;
    // A device's partitions are character devices (size 0): its kernel's table tells.
    std::string table;
    auto r = manager::fetch(s, "/proc/mtd", [&](std::string_view chunk) -> manager::Status {
        if (table.size() + chunk.size() > 65536) return manager::fail(manager::Errc::too_long, "/proc/mtd is too long");
        table.append(chunk);
        return manager::Ok{};
    });
    if (!r) {
        if (!s.is_open()) return r.error();
        return FirmwareLimit{};
    }
    return limit_of(parse_proc_mtd(table));
}

}  // namespace web
