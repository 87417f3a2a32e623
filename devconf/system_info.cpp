/*
 * Builds the device description, the local time texts and the memory figures by asking the
 * platform layer and the kernel at each call, with nothing cached between calls. The one piece of
 * shared state is the version reader, which has to be installed before the first description is
 * filled for a real version to appear in it. Text goes through a local buffer or straight from its
 * source into 32-byte fields, while the MAC is formatted in place.
 */
#include "devconf/system_info.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include "core/text.h"
#include "platform/platform.h"

namespace devconf {

using core::copy_text;

namespace {
KernelVersionSource KernelVersion = nullptr;
}

void set_kernel_version_source(KernelVersionSource read) { KernelVersion = read; }

void system_get_mac_addr(char* out) {
    std::vector<platform::NetInterface> ifs;
    if (platform::net_interfaces(ifs) < 0) return;
    for (const auto& i : ifs) {
        if (i.name != "eth0") continue;
        const uint8_t* h = i.hwaddr;
        // Six hex pairs, five colons and the terminator make 12 + 5 + 1 = 18 bytes.
        std::snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
        return;
    }
}

void system_info_get(char* model, char* version, char* os, char* mac, char* hostname, char* extra) {
    copy_text(hostname, 32, platform::host_name().c_str());
    char text[32];
    std::snprintf(text, sizeof text, "%s %d.%d", "Linux Embedded Edition", 2, 6);
    copy_text(os, 32, text);
    unsigned major = 0, minor = 0;
    if (KernelVersion && KernelVersion(major, minor)) {
        std::snprintf(text, sizeof text, "%u.%u", major, minor);
        copy_text(version, 32, text);
    } else {
        copy_text(version, 32, "V1.0.0.0");
    }
    copy_text(model, 32, "QM-905-ZT");
    system_get_mac_addr(mac);
    extra[0] = '\0';
}

void system_info_fill(core::DeviceDescription* d) {
    system_info_get(d->model, d->version, d->os, d->mac, d->hostname, d->extra);
}

void system_time_buffer(char* out, int short_form) {
    time_t t = platform::wall_time();
    tm lt{};
    localtime_r(&t, &lt);
    // Wide enough for any int fields, so the formatter never cuts; the texts fit 32 bytes.
    char text[80];
    // tm counts years from 1900 and months from 0, hence the two offsets. 5 March 2024, 09:07 in
    // short form gives "2024 03 05 09 :07".
    if (short_form)
        std::snprintf(text, sizeof text, "%02d %02d %02d %02d :%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                      lt.tm_hour, lt.tm_min);
    else
        std::snprintf(text, sizeof text, "%02d %02d %02d %02d %02d %02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                      lt.tm_hour, lt.tm_min, lt.tm_sec);
    copy_text(out, 32, text);
}

int kscale(uint32_t count, uint32_t size) {
    int64_t product = static_cast<int64_t>(count) * static_cast<int64_t>(size);
    // Adding 512 rounds to the nearest KiB: 3 blocks of 512 bytes are 1536, plus 512 is 2048,
    // giving 2. The product is 64 bits wide because 2000000 blocks of 4096 bytes already exceed
    // 32.
    return static_cast<int>((product + 512) / 1024);
}

void get_mem_info(uint32_t* total, uint32_t* free_mem, uint32_t* shared, uint32_t* buffers, uint32_t* home_total,
                  uint32_t* home_free) {
    struct sysinfo si {};
    // When a query fails its outputs keep their old values, so callers should initialise all six.
    if (sysinfo(&si) == 0) {
        *total = static_cast<uint32_t>(si.totalram >> 10);
        *free_mem = static_cast<uint32_t>(si.freeram >> 10);
        *shared = static_cast<uint32_t>(si.sharedram >> 10);
        *buffers = static_cast<uint32_t>(si.bufferram >> 10);
    }
    struct statfs fs {};
    if (statfs(platform::path("/home").c_str(), &fs) == 0) {
        *home_total = static_cast<uint32_t>(kscale(static_cast<uint32_t>(fs.f_blocks), static_cast<uint32_t>(fs.f_bsize)));
        *home_free = static_cast<uint32_t>(kscale(static_cast<uint32_t>(fs.f_bfree), static_cast<uint32_t>(fs.f_bsize)));
    }
}

}  // namespace devconf
