// Phase 2 of an upgrade: erasing and writing the partitions, the boot-loader
// block, and the reboot sequence. Each write is checked and each partition
// read back and compared. A failure before the first erase refuses the
// upgrade; after it, a failure is reported and the sequence goes on, since
// there is no way back once flashing has begun.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/loop.h"
#include "firmware/upfirm.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "platform/power.h"

namespace firmware {

using namespace core;

namespace {

// Image data on its way to a partition, and the partition's bytes read back:
// held while one partition is written, not for the agent's life.
struct FlashBuffers {
    uint8_t data[WORK_SIZE];
    uint8_t read_back[WORK_SIZE];
};

const char* const VersionKeys[] = {"kernel_ver", "bios_ver", "rootdisk_ver"};

// Collects short reads until n bytes are there. The end of the device counts as a failure just
// like an error, so true means out is completely filled.
bool read_full(platform::FlashDevice& d, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = d.read(out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A write that takes 0 bytes counts as failed; otherwise the loop would repeat it for ever.
bool write_full(platform::FlashDevice& d, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = d.write(data + done, n - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Writes the entry's data from offset 0; the bytes written, or -1 after a failed write.
int64_t copy_data(const EntryRecord& e, int image_fd, platform::FlashDevice& d, FlashBuffers& b) {
    if (d.seek(0) < 0) return -1;
    uint64_t done = 0;
    while (done < e.data_length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(e.data_length - done, WORK_SIZE));
        size_t got = read_at(image_fd, b.data, want, e.data_offset + done);
        if (got == 0) break;
        if (!write_full(d, b.data, got)) return -1;
        done += got;
    }
    return static_cast<int64_t>(done);
}

// Compares the first n bytes of the partition with the entry's data.
bool verify_data(const EntryRecord& e, int image_fd, platform::FlashDevice& d, uint64_t n, FlashBuffers& b) {
    if (d.seek(0) < 0) return false;
    uint64_t done = 0;
    while (done < n) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, WORK_SIZE));
        if (read_at(image_fd, b.data, want, e.data_offset + done) != want) return false;
        if (!read_full(d, b.read_back, want) || std::memcmp(b.data, b.read_back, want) != 0) return false;
        done += want;
    }
    return true;
}

}  // namespace

// A signal that ended the process between an erase and its write would leave the partition empty.
void disable_signal() { platform::signals_ignore_all(); }
void enable_signal() { platform::signals_default_all(); }

namespace {

// A failure line: the console, and the manager while it is still connected.
void report(FlashRun& run, const std::string& text) {
    upfirm_console("%s", text.c_str());
    if (run.c && !run.c->dead()) send_cmd(run.c, 53, "%s", text.c_str());
}

// A failure of one step: before the first erase it refuses the upgrade
// (nothing has been written, the agent serves on with its own signal
// handlers); after it, the rest of the sequence goes on.
void step_failed(FlashRun& run, const std::string& text) {
    report(run, text);
    if (run.erased) {
        run.failed = true;
        return;
    }
    run.refused = true;
    enable_signal();
    install_signals();
}

// MEMUNLOCK; flash without lock support (EOPNOTSUPP) has nothing to unlock.
int unlock_block(platform::FlashDevice& d, uint32_t offset, uint32_t length, bool* no_lock) {
    if (d.unlock(offset, length) == 0) return 0;
    if (errno != EOPNOTSUPP) return -1;
    *no_lock = true;
    return 0;
}

}  // namespace

void upgrade_file(const EntryRecord& e, int image_fd, FlashRun& run) {
    disable_signal();
    upfirm_console("Now upgrade the file [%s].\n", e.name.c_str());
    std::string dev = "/dev/mtd" + std::to_string(e.mtd_number);
    platform::FlashDevice d;
    if (d.open(dev, true) < 0) {
        step_failed(run, "Open the file device node [" + dev + "] fail !\n");
        return;
    }
    platform::FlashInfo info;
    if (d.info(info) < 0) {
        step_failed(run, "Unable to get MTD device [" + dev + "] information !\n");
        return;
    }
    // Taken before the first erase, so that a device short of memory refuses
    // the upgrade instead of leaving a partition erased.
    std::unique_ptr<FlashBuffers> buffers(new (std::nothrow) FlashBuffers);
    if (!buffers) {
        step_failed(run, "Memory allocate to write MTD device [" + dev + "] fail !\n");
        return;
    }
    // The first block is unlocked before the manager is told that flashing
    // begins: a device that refuses it has not been written to yet.
    bool no_lock = false;
    if (info.size > 0 && unlock_block(d, 0, info.erase_size, &no_lock) < 0) {
        step_failed(run, "\nMTD device [" + dev + "] unlock fail !\n");
        return;
    }
    Connection* c = run.c;
    send_cmd(c, 53, "Format MTD device [%s] ...\n", dev.c_str());
    send_cmd(c, 53, "%s", "Sytem will reboot in few minutes.");
    send_cmd(c, 54, "%s", "1");
    if (c && !c->dead()) {
        send_queued_data(c);  // what the queue still holds goes before the close
        destroy_connection(c);
    }
    if (no_lock) upfirm_console("MTD device [%s] has no lock; it is erased without unlocking.\n", dev.c_str());

    for (uint32_t offset = 0; offset < info.size;) {
        if (offset > 0 && unlock_block(d, offset, info.erase_size, &no_lock) < 0) {
            step_failed(run, "\nMTD device [" + dev + "] unlock fail !\n");
            return;
        }
        run.erased = true;  // even a failed erase may have cleared bits
        if (d.erase(offset, info.erase_size) < 0) {
            step_failed(run, "\nMTD device [" + dev + "] erase fail !\n");
            return;
        }
        uint64_t next = static_cast<uint64_t>(offset) + info.erase_size;
        // 64-bit: offset * 100 leaves 32 bits from 43 MB on.
        upfirm_console("\rMTD device [%s] erase %ld Kibyte @ %lx -- %2ld%% complete.", dev.c_str(),
                       static_cast<long>(info.erase_size / 1024), static_cast<long>(next),
                       static_cast<long>(next * 100 / info.size));
        if (next >= info.size || info.erase_size == 0) break;
        offset = static_cast<uint32_t>(next);
    }

    int64_t written = copy_data(e, image_fd, d, *buffers);
    upfirm_console("\n");
    if (written < 0 || static_cast<uint64_t>(written) < e.data_length)
        step_failed(run, "MTD device [" + dev + "] write fail !\n");
    else if (!verify_data(e, image_fd, d, static_cast<uint64_t>(written), *buffers))
        step_failed(run, "MTD device [" + dev + "] verify fail !\n");
    d.close();
    enable_signal();
}

void upgrade_config(Block& block, FlashRun& run) {
    disable_signal();
    platform::FlashDevice d;
    if (d.open("/dev/mtd4", true) < 0) {
        step_failed(run, "Open the configuration device node fail !\n");
        return;
    }
    platform::FlashInfo info;
    if (d.info(info) < 0) {
        step_failed(run, "Unable to get MTD device information !\n");
        return;
    }
    // The block is the start of the first erase block; whatever follows it
    // in that erase block is kept and written back after it.
    size_t span = std::min(info.erase_size, info.size);
    size_t tail_size = span > BLOCK_SIZE ? span - BLOCK_SIZE : 0;
    std::vector<uint8_t> tail(tail_size);
    bool keep_tail = tail_size > 0 && d.seek(BLOCK_SIZE) == 0 && read_full(d, tail.data(), tail_size);
    bool no_lock = false;
    if (unlock_block(d, 0, info.erase_size, &no_lock) < 0) {
        step_failed(run, "Unlock MTD device fail !\n");
        return;
    }
    if (no_lock) upfirm_console("MTD device [%s] has no lock; it is erased without unlocking.\n", "/dev/mtd4");
    run.erased = true;
    if (d.erase(0, info.erase_size) < 0) {
        step_failed(run, "Erase MTD device fail !\n");
        return;
    }
    store_crc(block);
    if (d.seek(0) < 0 || !write_full(d, block.data(), BLOCK_SIZE)) {
        step_failed(run, "Write configuration file fail !\n");
    } else {
        if (keep_tail && !write_full(d, tail.data(), tail_size))
            step_failed(run, "MTD device [/dev/mtd4] write fail !\n");
        Block back;
        if (d.seek(0) < 0 || !read_full(d, back.data(), BLOCK_SIZE) || back != block)
            step_failed(run, "MTD device [/dev/mtd4] verify fail !\n");
    }
    d.close();
    enable_signal();
}

void carry_versions(const Block& newconfig, Block& oldconfig) {
    // In the order of newconfig's entries.
    size_t pos = ENTRY_AREA_START;
    while (pos < ENTRY_AREA_END && newconfig[pos] != 0) {
        size_t next = 0;
        // The walk gives the order and the key; the value itself is fetched by key. An entry
        // without a readable key or value is passed over, so the device keeps what it had.
        EntryView e = entry_at(newconfig, pos, &next);
        for (const char* key : VersionKeys) {
            if (!e.key || std::strcmp(e.key, key) != 0) continue;
            uint8_t value[MAX_VALUE_SIZE] = {};
            if (config_get(newconfig, key, value) < 0) continue;
            if (config_set(oldconfig, key, value) < 0) config_add(oldconfig, key, 5, value);
        }
        pos = next;
    }
}

FlashOutcome upfirm_flash(const ImageCheck& image, int image_fd, Connection* c, Block& oldconfig,
                          Block& newconfig) {
    FlashRun run;
    run.c = c;
    auto outcome = [&run] {
        return run.refused ? FlashOutcome::refused : run.failed ? FlashOutcome::failed : FlashOutcome::written;
    };
    send_cmd(c, 53, "%s", "This step will upgrade firmware. All the data on flash will be destroyed.\n");
    for (size_t i = 0; i < image.entries.size() && !run.refused; ++i)
        if (static_cast<int>(i) != image.config_index) upgrade_file(image.entries[i], image_fd, run);
    if (run.refused) return outcome();

    if (image.config_index < 0) {
        send_cmd(c, 53, "%s", "Not update the configuration file now.\n");
        upgrade_config(oldconfig, run);
        return outcome();
    }
    const EntryRecord& e = image.entries[static_cast<size_t>(image.config_index)];
    if (read_at(image_fd, newconfig.data(), BLOCK_SIZE, e.data_offset) != BLOCK_SIZE) {
        // Before anything was erased this refuses; after, the block stays as it is.
        step_failed(run, "Get the new configuration fail !\n");
        return outcome();
    }
    carry_versions(newconfig, oldconfig);
    send_cmd(c, 53, "%s", "Now upgrade the new configuration file.\n");
    upgrade_config(oldconfig, run);
    return outcome();
}

int upfirm_reboot(Connection*) {
    platform::signal_init(SIGTSTP);
    platform::signal_ignore(SIGTERM);
    platform::signal_ignore(SIGHUP);
    platform::process_group_leader();
    for (int sig : {SIGSTOP, SIGHUP, SIGTERM, SIGKILL}) platform::signal_all(sig);
    // Before the interfaces go down: managers see the connection end.
    connections_end_for_restart();
    platform::shell_run("ifdown -a &> /dev/null");
    // The restart call does not flush the file systems itself.
    platform::sync_disks();
    return platform::reboot_restart();
}

}  // namespace firmware
