// The device's own boot-loader configuration block, read from /dev/mtd4.
#pragma once

#include "firmware/bootblock.h"

namespace firmware {

// The block as config_init last read it (all zero before the first read).
extern Block config;

// Reads 8192 bytes of /dev/mtd4 into config. -1 without a message when the
// device cannot be opened; a short read writes the console line "Read
// configuration fail [errno], len=N" and returns -1, leaving config as it was.
int config_init();

// The installed kernel version: the first two value bytes of "kernel_ver"
// in the device's block. False when the block cannot be read or has no such entry.
bool bootblock_kernel_version(unsigned& major, unsigned& minor);

}  // namespace firmware
