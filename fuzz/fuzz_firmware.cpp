// Firmware images and boot-loader blocks as an uploader or an image's
// configuration entry delivers them. The first byte chooses: even, the rest is
// an image run through the agent's checks (from a memory file); odd, the rest
// is a block (cut or zero-padded to 8192 bytes) walked, read, set and added to.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "firmware/bootblock.h"
#include "firmware/fw_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    size_t n = size - 1;
    if ((data[0] & 1) == 0) {
        int fd = memfd_create("image", MFD_CLOEXEC);
        if (fd < 0) return 0;
        if (n && write(fd, body, n) != static_cast<ssize_t>(n)) {
            close(fd);
            return 0;
        }
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        firmware::CheckOutput quiet{[](const std::string&) {}, [](const std::string&) {}};
        firmware::ImageCheck result;
        firmware::check_image_file(path, "fuzz.img", 0x19050001, quiet, result);
        close(fd);
        return 0;
    }
    firmware::Block b{};
    std::memcpy(b.data(), body, n < b.size() ? n : b.size());
    uint8_t value[firmware::MAX_VALUE_SIZE];
    std::memset(value, 'v', sizeof value);
    value[sizeof value - 1] = 0;
    // Keys of the block itself, then the version keys.
    size_t pos = firmware::ENTRY_AREA_START;
    while (pos < firmware::ENTRY_AREA_END && b[pos] != 0) {
        size_t next = 0;
        firmware::EntryView e = firmware::entry_at(b, pos, &next);
        if (e.key) {
            uint8_t out[firmware::MAX_VALUE_SIZE];
            if (firmware::config_get(b, e.key, out) == 0) firmware::config_set(b, e.key, value);
        }
        pos = next;
    }
    for (const char* key : {"kernel_ver", "bios_ver", "rootdisk_ver"}) {
        uint8_t out[firmware::MAX_VALUE_SIZE];
        if (firmware::config_get(b, key, out) < 0) firmware::config_add(b, key, 5, value);
    }
    firmware::config_add(b, "script", 4, value);
    firmware::store_crc(b);
    return 0;
}
