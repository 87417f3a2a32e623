// The settings file reader on arbitrary file content: each input is written
// to a file in a private temporary folder and read back through config().
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/vars.h"

namespace {

std::string Dir;

void remove_dir() {
    std::error_code ec;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
}

bool setup() {
    core::log_set_target(core::LogTarget::none);
    char tmpl[] = "/tmp/ovek-fuzz-config-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    Dir = tmpl;
    std::atexit(remove_dir);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    std::string path = Dir + "/settings";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    core::config(path.c_str());
    // A file may set the log target; the fuzzer's output stays quiet.
    core::log_set_target(core::LogTarget::none);
    core::free_config();
    return 0;
}
