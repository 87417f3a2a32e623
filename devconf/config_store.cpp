#include "devconf/config_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/log.h"
#include "devconf/boot_script.h"
#include "devconf/ini_layer.h"
#include "devconf/system_mngr.h"
#include "platform/file_writer.h"
#include "platform/platform.h"

namespace devconf {

dictionary* ini = nullptr;

namespace {

struct DefaultKey {
    const char* key;
    const char* value;
};

const DefaultKey EthKeys0[] = {{"ipaddress", "192.168.3.127"}, {"netmask", "255.255.255.0"}, {"dhcp_enable", "0"}};
const DefaultKey EthKeys1[] = {{"ipaddress", "192.168.4.127"}, {"netmask", "255.255.255.0"}, {"dhcp_enable", "0"}};
const DefaultKey ClockKeys[] = {{"timebias", "GMT+12:00"}, {"timezone", "(NZT)New Zealand"}};
const DefaultKey SystemKeys[] = {{"hostname", "quor"}};
const DefaultKey SerialKeys[] = {{"speed", "9600"},
                                 {"stopbits", "-cstopb"},
                                 {"flowctrl", "ixon -ixoff -crtscts hupcl"},
                                 {"databits", "cs8"},
                                 {"parity", "-parenb -parodd"},
                                 {"mode", "0"}};

// The array is taken by reference so that N comes from the table itself and rows can be added
// without a separate count. Keys are padded to 30 columns to line up the equals signs.
template <size_t N>
void default_section(FILE* f, const char* name, const DefaultKey (&keys)[N]) {
    std::fprintf(f, "[%s]\n", name);
    for (const DefaultKey& k : keys) std::fprintf(f, "%-30s = %s\n", k.key, k.value);
    std::fprintf(f, "\n");
}

// Runs fill on a memory stream and replaces the file at the device path with
// what it wrote.
template <typename Fill>
int replace_with(const char* device_path, Fill fill) {
    char* text = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&text, &length);
    if (!f) return -1;
    fill(f);
    int rc = std::fflush(f) == 0 ? 0 : -1;
    if (rc == 0) rc = platform::replace_file(platform::path(device_path), std::string_view(text, length));
    int saved = errno;
    std::fclose(f);
    std::free(text);
    if (rc != 0) core::log_message("cannot write %s: %s; the file keeps its old content", device_path, std::strerror(saved));
    return rc;
}

std::string dump_text(const dictionary* d) {
    char* text = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&text, &length);
    if (!f) return {};
    store_dump_ini(d, f);
    // Closing the stream completes the buffer; the text stays allocated and is this function's to
    // free.
    std::fclose(f);
    std::string out(text, length);
    std::free(text);
    return out;
}

}  // namespace

// Writes the warning header that precedes the sections. The lines start with '#', so iniparser
// skips them as comments when the file is loaded again.
void iniparser_clear_ini(const dictionary*, FILE* stream) {
    std::fseek(stream, 0, SEEK_SET);
    std::fputs("\n"
               "#####Do not modify this config file, automake by OvekAgent.exe#######\n"
               "#####Editing this configuration will make \n"
               "#####OvekAgent.exe work abnormal.\n",
               stream);
    std::fprintf(stream, "%s\n\n", std::string(68, '#').c_str());
}

// A device's boot script gives the system the stored host name before the
// agent starts; the simulated device has no such boot, and its host name is
// the one it was seeded with or last given. The store takes that name, so
// the log, the device description and the store all show one name.
namespace {
void capture_sim_host_name() {
    if (!platform::simulated()) return;
    const std::string name = platform::host_name();
    if (!valid_host_name(name.c_str())) return;
    const char* stored = ini_getstr("system:hostname");
    if (stored && name == stored) return;
    ini_setstr("system:hostname", name.c_str());
}
}  // namespace

// Replaces the store file with defaults for two interfaces, the clock, the host name and 16 serial
// ports. ini is not touched: main_init loads the file afterwards and learns from that whether the
// write worked.
int create_rc_config() {
    (void)replace_with(INI_PATH, [](FILE* f) {
        iniparser_clear_ini(nullptr, f);
        default_section(f, "eth0", EthKeys0);
        default_section(f, "eth1", EthKeys1);
        default_section(f, "clock", ClockKeys);
        default_section(f, "system", SystemKeys);
        for (int n = 0; n < 16; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "/dev/ttym%d", n);
            default_section(f, name, SerialKeys);
        }
    });
    return 0;  // a file that cannot be written is skipped
}

// Returns -1 when no store is loaded or the write fails; in both cases the old file stays.
int store_rewrite() {
    if (!ini) return -1;
    return replace_with(INI_PATH, [](FILE* f) {
        iniparser_clear_ini(ini, f);
        store_dump_ini(ini, f);
    });
}

// The text belongs to the dictionary: it must not be freed, and it is no longer valid once the key
// is set again or the store released.
const char* ini_getstr(const char* key) { return ini ? iniparser_getstring(ini, key, nullptr) : nullptr; }

// Changes memory only; without a later store_rewrite the value is lost when the store is released.
int ini_setstr(const char* key, const char* value) { return ini ? iniparser_set(ini, key, value) : -1; }

void StoreSnapshot::keep(const char* key) {
    const char* v = ini_getstr(key);
    kept_.push_back({key, v != nullptr, v ? v : ""});
}

void StoreSnapshot::restore() {
    if (!ini) return;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->present)
            iniparser_set(ini, it->key.c_str(), it->value.c_str());
        else
            iniparser_unset(ini, it->key.c_str());
    }
}

int store_commit(StoreSnapshot& before) {
    if (store_rewrite() == 0 && create_rc() == 0) return 0;
    int saved = errno;
    before.restore();
    // The store file may hold the change already (the script failed after it).
    if (store_rewrite() != 0) core::log_message("%s may keep a change that was not applied", INI_PATH);
    errno = saved;
    return -1;
}

// ini is cleared because the accessors take a non-null pointer as a loaded store. It may be called
// with nothing loaded.
void store_release() {
    if (ini) iniparser_freedict(ini);
    ini = nullptr;
}

int main_init() {
    store_release();
    const std::string conf = platform::path(INI_PATH);
    const std::string tmp = platform::path(INI_TMP_PATH);

    ini = store_load(conf);
    // A store without a single section is what a write cut by a full disk
    // left behind: taken as it is, every key would read "(null)".
    if (ini && iniparser_getnsec(ini) <= 0) {
        core::log_message("%s holds no section; it is replaced by the defaults", INI_PATH);
        store_release();
    }
    if (!ini) {
        std::fprintf(stderr, "cannot parse file [%s].\n", INI_PATH);
        std::printf("OvekAgent.exe will create default %s at /etc.\n", INI_PATH);
        std::printf("Please apply networking on PC if you need OvekAgent.exe to control you current network "
                    "configuration.\n");
        std::fflush(stdout);
        create_rc_config();
        ini = store_load(conf);
        if (!ini) {
            core::log_message("no configuration store: %s cannot be created", INI_PATH);
            return -1;
        }
    }

    // The normalised copy drops comments, quotes and hand formatting. The
    // store file itself keeps its content until the rewrite below replaces it.
    // A copy that cannot be written whole is never loaded: the store read
    // from the file is kept as it is.
    std::string copy = dump_text(ini);
    if (platform::replace_file(tmp, copy) != 0) {
        core::log_message("cannot write %s: %s; the store is kept as read from %s", INI_TMP_PATH,
                          std::strerror(errno), INI_PATH);
        unlink(tmp.c_str());
    } else {
        dictionary* normalised = store_load(tmp);
        if (!normalised) {
            std::fprintf(stderr, "cannot parse file [%s]", INI_TMP_PATH);
            return -1;
        }
        store_release();
        ini = normalised;
    }

    capture_sim_host_name();
    store_rewrite();
    create_rc();
    register_ovekagent_rc();
    return 0;
}

}  // namespace devconf
