/*
 * Reads the boot loader's block from the flash device into the shared config and takes the kernel
 * version from it. The read goes to a local block first, so config changes only after all 8192
 * bytes have arrived. Asking for the version rereads the device each time.
 */
#include "firmware/bootblock_device.h"

#include <cerrno>
#include <cstring>

#include "firmware/upfirm.h"
#include "platform/flash.h"

namespace firmware {

Block config{};

int config_init() {
    platform::FlashDevice d;
    if (d.open("/dev/mtd4", true) < 0) return -1;
    Block b{};
    size_t got = 0;
    int err = 0;
    while (got < BLOCK_SIZE) {
        ssize_t r = d.read(b.data() + got, BLOCK_SIZE - got);
        if (r <= 0) {
            // End of data is reported as error 0, since errno is meaningful only after a negative
            // result.
            err = r < 0 ? errno : 0;
            break;
        }
        got += static_cast<size_t>(r);
    }
    if (got < BLOCK_SIZE) {
        upfirm_console("Read configuration fail [%d], len=%d\n", err, static_cast<int>(got));
        return -1;
    }
    config = b;
    return 0;
}

bool bootblock_kernel_version(unsigned& major, unsigned& minor) {
    if (config_init() < 0) return false;
    uint8_t value[MAX_VALUE_SIZE];
    if (config_get(config, "kernel_ver", value) < 0) return false;
    major = value[0];
    minor = value[1];
    return true;
}

}  // namespace firmware
