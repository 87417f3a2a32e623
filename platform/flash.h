// MTD flash partitions and the hardware id of the device. On a real device
// these are the kernel's MTD character devices and /dev/id; on the simulated
// device a partition "/dev/mtdN" is the file ROOT/dev/mtdN (its size is the
// partition's, erasing writes 0xFF, unlocking succeeds) and /dev/id is a file
// holding the hardware id as a number. ROOT/sim/flash may give a partition
// another erase size or make one of its requests fail (docs/firmware.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

struct FlashInfo {
    uint32_t size = 0;        // bytes
    uint32_t erase_size = 0;  // bytes of one erase block
};

// One open partition; closed when it goes out of scope.
class FlashDevice {
public:
    FlashDevice() = default;
    ~FlashDevice() { close(); }
    FlashDevice(const FlashDevice&) = delete;
    FlashDevice& operator=(const FlashDevice&) = delete;

    // device_path is a device path ("/dev/mtd3"). -1 with errno on failure.
    int open(const std::string& device_path, bool read_write);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // MEMGETINFO, MEMUNLOCK, MEMERASE; 0 or -1 with errno. Flash without
    // lock support (the MTD core's EOPNOTSUPP, the NAND core's own ENOTSUPP)
    // fails unlock with EOPNOTSUPP: it has no lock.
    int info(FlashInfo& out);
    int unlock(uint32_t offset, uint32_t length);
    int erase(uint32_t offset, uint32_t length);

    // Plain reads and writes at the current position, as read(2) and
    // write(2) answer (a short count is possible). A partition ends at its
    // size: writing past it writes nothing (-1, ENOSPC), as on the device.
    ssize_t read(void* data, size_t n);
    ssize_t write(const void* data, size_t n);
    int seek(off_t offset);

private:
    int fd_ = -1;
    std::string name_;  // "mtdN", for the simulation's per-partition settings
};

// The hardware id of /dev/id (ioctl request 2). 0, or -1 when the device
// cannot be opened or queried.
int hardware_id(uint32_t& out);

// Simulated device, first start: creates ROOT/dev/mtd0 ... mtd4 where they do
// not exist, erased (0xFF), with the factory boot-loader configuration block
// at the start of mtd4. Never overwrites a partition.
int seed_flash();

}  // namespace platform
