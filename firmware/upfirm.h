// Firmware upgrade commands: tag 50 names the upload directory, tag 52
// checks the uploaded image and, when it is sound, writes its partitions and
// the boot-loader block and restarts the device. The whole upgrade runs
// inside the tag-52 handler.
#pragma once

#include <cstdint>

#include "core/conn.h"
#include "firmware/bootblock.h"
#include "firmware/fw_image.h"

namespace firmware {

// Registers 50 and 52 under function-menu number 11 (no menu name).
void qrupfirm_init();

void upfirm_getdir(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void upfirm_start(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// 1 when the reboot was requested (and the call returned), 0 when the image
// was refused before anything was written. Progress goes to c as tag 53.
int upfirm(const char* path, core::Connection* c);

// This device's product id, set by get_id: the hardware id's product, or the
// default (the setting product_id, else the product table's).
extern uint32_t myapid;
void get_id();

// How phase 2 went: refused (a failure before the first erase; nothing was
// written and the device keeps running), written, or failed (something was
// erased and then not written as it should be; the device restarts anyway).
enum class FlashOutcome { refused, written, failed };

// The manager's last line of an upgrade that failed once flashing had begun,
// instead of "Upgrade the firmware is OK. Rebooting\n".
constexpr const char* UPGRADE_FAILED_LINE = "Upgrade the firmware failed: the flash was not written as it should be. Rebooting\n";

// The course of phase 2: the manager's connection, and whether anything has
// been erased yet (until then every failure refuses the upgrade).
struct FlashRun {
    core::Connection* c = nullptr;
    bool erased = false;
    bool failed = false;
    bool refused = false;
};

// Phase 2 pieces. upgrade_file erases and rewrites one partition from the
// open image; upgrade_config rewrites the boot-loader block with a fresh CRC.
void upgrade_file(const EntryRecord& entry, int image_fd, FlashRun& run);
void upgrade_config(Block& block, FlashRun& run);
// Copies the values of kernel_ver, bios_ver and rootdisk_ver of newconfig
// into oldconfig (set where present, added as type 5 where not).
void carry_versions(const Block& newconfig, Block& oldconfig);

// Phase 2 (upfirm_flash.cpp): every partition of the image but the block,
// then the block. Partition errors go to the console, and to the manager
// while its connection is open.
FlashOutcome upfirm_flash(const ImageCheck& image, int image_fd, core::Connection* c, Block& oldconfig,
                          Block& newconfig);
// Stops every other process and restarts the device; returns only when the
// restart call does (-1). Every connection is closed first, what it has
// queued sent, so that managers see the device go.
int upfirm_reboot(core::Connection* c);

void disable_signal();
void enable_signal();

// A console line: standard output (flushed, it may be the last before a
// restart) and the log.
void upfirm_console(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace firmware
