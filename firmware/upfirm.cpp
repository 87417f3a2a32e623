// Tags 50 and 52, the product id, and the check of phase 1.
#include "firmware/upfirm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/vars.h"
#include "firmware/product.h"
#include "platform/devfs.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "platform/ramdisk.h"
#include "protocol/handler.h"

namespace firmware {

using namespace core;

uint32_t myapid;

namespace {

protocol::CommandEntry UpfirmCommands[] = {
    {50, upfirm_getdir, CONN_LOGGED_IN, 0},
    {52, upfirm_start, CONN_LOGGED_IN, 0},
};

// upfirm fills OldConfig from flash before anything is erased, and upgrade_config writes it back.
// NewConfig receives the image's block, from which only the version values are copied.
Block OldConfig;
Block NewConfig;

void to_manager(Connection* c, const std::string& text) { send_cmd(c, 53, "%s", text.c_str()); }

// The folder tag 51 names for uploads: a RAM disk that the images would fill.
constexpr const char* UPLOAD_DIR = "/mnt/ramdisk";

// An image the agent is done with, flashed or refused, leaves the RAM disk.
// Only a file the upload folder holds itself: a path elsewhere is the
// manager's own file, never the agent's to remove.
void remove_upload(const char* path) {
    std::string p = path;
    std::string prefix = std::string(UPLOAD_DIR) + "/";
    if (p.compare(0, prefix.size(), prefix) != 0) return;
    std::string name = p.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
    if (unlink(platform::path(p).c_str()) == 0)
        log_message("upfirm: %s removed", path);
    else if (errno != ENOENT)
        log_message("upfirm: cannot remove %s: %s", path, std::strerror(errno));
}

}  // namespace

// Text beyond 2303 characters is cut. The log call passes the line through "%s", so a percent sign
// in it is not read as a format.
void upfirm_console(const char* format, ...) {
    char text[2304];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fputs(text, stdout);
    std::fflush(stdout);
    // The log takes lines; the console's own carriage returns and line feeds are dropped.
    std::string line;
    for (const char* p = text; *p; ++p)
        if (*p != '\r' && *p != '\n') line += *p;
    if (!line.empty()) log_message("upfirm: %s", line.c_str());
}

// Later sources override earlier ones: the table's default, then the product_id setting, then the
// hardware id's product.
void get_id() {
    myapid = default_product_id();
    if (Product_Id) {
        char* end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(Product_Id, &end, 0);
        // The setting counts only when the whole text is a number of at most 32 bits; otherwise
        // the default stays.
        if (end != Product_Id && !*end && !errno && v <= 0xFFFFFFFFul) myapid = static_cast<uint32_t>(v);
    }
    uint32_t hw = 0;
    if (platform::hardware_id(hw) < 0) return;
    if (const Product* p = product_by_hardware(hw)) myapid = p->product_id;
}

namespace {

// A partition as the device answers for it, before anything is written.
PartitionState probe_partition(uint32_t mtd_number) {
    PartitionState p;
    platform::FlashDevice d;
    if (d.open("/dev/mtd" + std::to_string(mtd_number), true) < 0) return p;
    platform::FlashInfo info;
    if (d.info(info) < 0) {
        p.kind = PartitionState::Kind::no_info;
        return p;
    }
    p.kind = PartitionState::Kind::present;
    p.size = info.size;
    return p;
}

// The device's block into oldconfig, from the device it is rewritten on:
// open for writing and MEMGETINFO are asked here too, so that the block
// cannot fail at these after the partitions are erased.
bool read_device_block(Connection* c, Block& oldconfig) {
    platform::FlashDevice cfg;
    if (cfg.open("/dev/mtd4", true) < 0) {
        to_manager(c, "Open the configuration file fail !\n");
        return false;
    }
    platform::FlashInfo info;
    if (cfg.info(info) < 0) {
        to_manager(c, "Unable to get MTD device information !\n");
        return false;
    }
    size_t got = 0;
    while (got < BLOCK_SIZE) {
        ssize_t r = cfg.read(oldconfig.data() + got, BLOCK_SIZE - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got < BLOCK_SIZE) {
        to_manager(c, "Read the redboot configuration file fail !\n");
        return false;
    }
    return true;
}

}  // namespace

int upfirm(const char* path, Connection* c) {
    get_id();
    CheckOutput out;
    out.manager = [c](const std::string& text) { to_manager(c, text); };
    out.console = [](const std::string& text) { upfirm_console("%s", text.c_str()); };
    ImageCheck image;
    int image_fd = -1;
    // The path is the manager's: resolved inside the device root like every file it names.
    int fd = platform::dev_open(path, O_RDONLY);
    if (!check_image_fd(fd, path, myapid, out, image, &image_fd)) {
        remove_upload(path);
        return 0;
    }
    if (!check_targets(image, probe_partition, out) || !read_device_block(c, OldConfig)) {
        close(image_fd);
        remove_upload(path);
        return 0;
    }
    // Phase 2. Until the first erase a failure still refuses the upgrade;
    // from then on the device reboots whatever happens.
    FlashOutcome done = upfirm_flash(image, image_fd, c, OldConfig, NewConfig);
    close(image_fd);
    remove_upload(path);
    if (done == FlashOutcome::refused) return 0;
    if (done == FlashOutcome::failed)
        to_manager(c, UPGRADE_FAILED_LINE);
    else
        to_manager(c, "Upgrade the firmware is OK. Rebooting\n");
    upfirm_reboot(c);
    return 1;
}

void upfirm_getdir(Connection* c, uint16_t, uint16_t, char* payload) {
    // Many systems lack the device script that prepares the RAM disk; the
    // agent then prepares it itself, and says so once.
    static bool told = false;
    platform::RamdiskPrep done = platform::ramdisk_prepare();
    if (done == platform::RamdiskPrep::failed)
        log_message("upfirm: no upramdisk on this device, and /mnt/ramdisk cannot be prepared: %s", std::strerror(errno));
    else if (done != platform::RamdiskPrep::script && !told)
        log_message("upfirm: no upramdisk on this device; the agent prepares /mnt/ramdisk itself%s",
                    done == platform::RamdiskPrep::mounted ? " (a tmpfs mounted there)" : "");
    if (done != platform::RamdiskPrep::script && done != platform::RamdiskPrep::failed) told = true;
    send_cmd(c, 51, "\"%s\" %s", UPLOAD_DIR, payload);
}

void upfirm_start(Connection* c, uint16_t, uint16_t, char* payload) {
    // A payload without any item is dropped without a reply.
    char* items[1];
    if (split_line(items, 1, payload) < 1) return;
    char* path = items[0];
    normalize_dir(path);
    send_cmd(c, 53, "%s", "Firmware upgrading, please wait.");
    log_message("upfirm: upgrade with %s requested from %s", path, my_ntoa(c->peer_addr));
    // 0 is a refusal, answered with 54 "0". Any other result means the restart call came back, as
    // a restart that succeeds ends the process inside upfirm.
    if (upfirm(path, c) == 0) {
        log_message("upfirm: upgrade with %s refused; nothing was written", path);
        send_cmd(c, 53, "%s",
                 "Upgrading firmware failed. Please check if the target disk space is enough, and the firmware "
                 "software is correct.");
        send_cmd(c, 54, "%s", "0");
        return;
    }
    send_cmd(c, 53, "%s", "Firmware upgrade finish, wait for reboot.");
    send_cmd(c, 54, "\"%s\"", path);
}

void qrupfirm_init() {
    protocol::tcp_handlers_add(11, nullptr, UpfirmCommands, sizeof UpfirmCommands / sizeof UpfirmCommands[0],
                               nullptr);
}

}  // namespace firmware
