// The configuration store on arbitrary file content: the INI layer's filter,
// loader, dump and integer reading, then the store's start-up over the same
// content as /etc/ovekagent.conf (load, normalise, rewrite, and the boot
// script generated from the values read).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/ini_layer.h"
#include "fuzz/fuzz_root.h"
#include "platform/platform.h"

namespace {

bool setup() {
    core::log_set_target(core::LogTarget::none);
    fuzzsupport::enter_root("store");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzzsupport::clear_root();

    (void)devconf::store_filter(text);
    fuzzsupport::put("/etc/input.conf", text);
    if (dictionary* d = devconf::store_load(platform::path("/etc/input.conf"))) {
        FILE* sink = std::fopen("/dev/null", "w");
        if (!sink) std::abort();
        devconf::store_dump_ini(d, sink);
        std::fclose(sink);
        for (int i = 0; i < iniparser_getnsec(d); ++i) {
            const char* sec = iniparser_getsecname(d, i);
            (void)sec;
        }
        (void)devconf::store_getint(d, "network:dhcp", -1);
        (void)devconf::store_getint(d, "system:port", -1);
        iniparser_freedict(d);
    }

    fuzzsupport::put(devconf::INI_PATH, text);
    devconf::main_init();
    devconf::store_release();
    return 0;
}
