// A private device root for fuzz targets that read or write device files. It
// lives on /dev/shm when there is one, since the rewrites sync every file and
// a synced write to a disk would slow the fuzzer a hundredfold.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace fuzzsupport {

inline std::string& root_dir() {
    static std::string dir;
    return dir;
}

inline void remove_root() {
    std::error_code ec;
    platform::set_root("/");
    if (!root_dir().empty()) std::filesystem::remove_all(root_dir(), ec);
}

// Makes the root and sets it as the device root; removed at exit.
inline void enter_root(const char* name) {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/ovek-fuzz-" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    root_dir() = tmpl;
    platform::set_root(tmpl);
    std::atexit(remove_root);
}

// Empties the root, so one input's files do not change how the next one runs.
inline void clear_root() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_dir(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

// Writes a device file (device path), making its folders.
inline void put(const std::string& device_path, std::string_view bytes) {
    std::filesystem::path p = platform::path(device_path);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace fuzzsupport
