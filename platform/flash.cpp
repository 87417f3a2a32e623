// The flash facility: MTD requests on the device, files under ROOT/dev on the
// simulated device.
#include "platform/flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "platform/devfs.h"
#include "platform/file_writer.h"
#include "platform/platform.h"
#include "platform/text_read.h"

namespace platform {

// The request number encodes the size of the argument structure as well (0x20 is 32 bytes here,
// 0x08 is 8 below), so a header with another layout stops the build instead of sending a wrong
// request.
static_assert(MEMGETINFO == 0x80204D01, "MEMGETINFO request number");
static_assert(MEMUNLOCK == 0x40084D06, "MEMUNLOCK request number");
static_assert(MEMERASE == 0x40084D02, "MEMERASE request number");

namespace {

constexpr uint32_t SIM_ERASE_SIZE = 64 * 1024;
constexpr unsigned long ID_REQUEST = 2;

// What ROOT/sim/flash says about one partition: "mtdN ERASE_SIZE [WORD...]"
// with the words info-fails, unlock-fails, erase-fails, write-fails,
// no-lock (a driver without lock support: unlocking answers EOPNOTSUPP, as
// the kernel's MTD core does then) and nand-no-lock (a NAND chip without
// lock operations: the kernel's own ENOTSUPP, 524, as nandsim answers).
struct SimPartition {
    uint32_t erase_size = SIM_ERASE_SIZE;
    bool info_fails = false;
    bool unlock_fails = false;
    bool no_lock = false;
    bool nand_no_lock = false;
    bool erase_fails = false;
    bool write_fails = false;
};

SimPartition sim_partition(const std::string& name) {
    SimPartition p;
    Lines in = Lines::of_file(sim_dir() + "/flash");
    std::string line;
    while (in.next(line)) {
        if (line.empty() || line[0] == '#') continue;
        Words ls(line);
        std::string n, word;
        unsigned long erase = 0;
        if (!(ls >> n >> erase) || n != name) continue;
        if (erase > 0 && erase <= 0x80000000ul) p.erase_size = static_cast<uint32_t>(erase);
        while (ls >> word) {
            if (word == "info-fails") p.info_fails = true;
            if (word == "unlock-fails") p.unlock_fails = true;
            if (word == "erase-fails") p.erase_fails = true;
            if (word == "write-fails") p.write_fails = true;
            if (word == "no-lock") p.no_lock = true;
            if (word == "nand-no-lock") p.nand_no_lock = true;
        }
    }
    return p;
}

// Sets errno and gives -1, so a simulated failure looks to the caller like a failed system call.
int fail(int err) {
    errno = err;
    return -1;
}

off_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Fills [offset, offset + length) of the file with 0xFF, within its size.
int fill_erased(int fd, off_t offset, off_t length) {
    // Freed when the partition is made: seeding is once, the agent runs on.
    const std::vector<unsigned char> ones(64 * 1024, 0xFF);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(ones.size())));
        ssize_t w = pwrite(fd, ones.data(), n, offset);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return -1;
        }
        offset += w;
        length -= w;
    }
    return 0;
}

// One boot-loader configuration entry, written as the boot loader lays it out.
void put_entry(std::vector<unsigned char>& b, size_t& at, uint8_t type, const char* key, uint8_t enable_sense,
               const char* enable_key, const void* value, size_t value_size) {
    size_t key_len = std::strlen(key) + 1;
    size_t en_len = enable_key ? std::strlen(enable_key) + 1 : 0;
    b[at] = type;
    b[at + 1] = static_cast<unsigned char>(key_len);
    b[at + 2] = enable_sense;
    b[at + 3] = static_cast<unsigned char>(en_len);
    at += 4;
    std::memcpy(&b[at], key, key_len);
    at += key_len;
    if (en_len) std::memcpy(&b[at], enable_key, en_len);
    at += en_len;
    std::memcpy(&b[at], value, value_size);
    at += value_size;
}

void put_be32(unsigned char* p, uint32_t v) {
    // Highest byte first: 8192 becomes 00 00 20 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The block a device leaves the factory with (docs/firmware.md): the boot
// loader's length and marker words, a boot script enabled by boot_script, a
// fixed address, the three version entries at 1.0.0.0, the trailer marker and
// the CRC (zlib's CRC-32 without its complements), all big-endian.
std::vector<unsigned char> factory_block() {
    std::vector<unsigned char> b(8192, 0);
    put_be32(&b[0], 8192);
    put_be32(&b[4], 0x0BADFACE);
    size_t at = 8;
    unsigned char one[4] = {0, 0, 0, 1}, zero[4] = {0, 0, 0, 0};
    unsigned char script[512] = {};
    std::snprintf(reinterpret_cast<char*>(script), sizeof script, "fis load kernel\nexec\n");
    unsigned char ip[4] = {192, 168, 127, 254};
    unsigned char version[4] = {1, 0, 0, 0};
    // The entries follow each other without gaps from byte 8 and end at 670; the bytes from there
    // to the trailer stay zero.
    put_entry(b, at, 1, "boot_script", 0, nullptr, one, 4);
    put_entry(b, at, 4, "boot_script_data", 1, "boot_script", script, 512);
    put_entry(b, at, 1, "bootp", 0, nullptr, zero, 4);
    put_entry(b, at, 5, "bootp_my_ip", 0, "bootp", ip, 4);
    put_entry(b, at, 5, "kernel_ver", 0, nullptr, version, 4);
    put_entry(b, at, 5, "bios_ver", 0, nullptr, version, 4);
    put_entry(b, at, 5, "rootdisk_ver", 0, nullptr, version, 4);
    put_be32(&b[8184], 0xDEADDEAD);
    // zlib complements the value on entry and again on return; the all-ones start and the outer ~
    // cancel both. The sum covers the trailer marker but not its own four bytes, so it must come
    // after everything else is in place.
    uint32_t crc = ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, b.data(), 8188));
    put_be32(&b[8188], crc);
    return b;
}

// Creates an erased partition file of size bytes unless it exists; 1 created, 0 existed, -1 error.
int seed_partition(int number, uint32_t size, const std::vector<unsigned char>* start) {
    std::string p = path("/dev/mtd" + std::to_string(number));
    // Made whole or not at all: a crash never leaves a partition half made.
    FileWriter w;
    if (w.open(p, {.mode = 0644, .create_only = true}) < 0) return errno == EEXIST ? 0 : -1;
    // Freed when the partition is made: seeding is once, the agent runs on.
    const std::vector<unsigned char> ones(64 * 1024, 0xFF);
    size_t head = start ? std::min<size_t>(start->size(), size) : 0;
    int rc = head ? w.write(start->data(), head) : 0;
    for (uint64_t left = size - head; rc == 0 && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, ones.size()));
        rc = w.write(ones.data(), n);
        left -= n;
    }
    if (rc == 0) rc = w.commit();
    if (rc < 0) return errno == EEXIST ? 0 : -1;
    return 1;
}

}  // namespace

// Closes what was open first, so after a failure the object holds no descriptor and the other
// calls give EBADF.
int FlashDevice::open(const std::string& device_path, bool read_write) {
    close();
    fd_ = simulated() ? dev_open(device_path, read_write ? O_RDWR : O_RDONLY)
                      : ::open(device_path.c_str(), (read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) return -1;
    size_t slash = device_path.rfind('/');
    // The last path component, mtd4 for /dev/mtd4, is the key sim_partition looks up.
    name_ = slash == std::string::npos ? device_path : device_path.substr(slash + 1);
    return 0;
}

void FlashDevice::close() {
    if (fd_ >= 0) ::close(fd_);
    // Reset so that a second close does nothing, rather than closing a number the process may have
    // reused.
    fd_ = -1;
}

int FlashDevice::info(FlashInfo& out) {
    if (fd_ < 0) return fail(EBADF);
    if (!simulated()) {
        mtd_info_user mi{};
        if (ioctl(fd_, MEMGETINFO, &mi) < 0) return -1;
        out.size = mi.size;
        out.erase_size = mi.erasesize;
        return 0;
    }
    SimPartition p = sim_partition(name_);
    off_t size = file_size(fd_);
    if (p.info_fails || size < 0) return fail(EIO);
    // The result has 32 bits, so a larger file is reported as 0xFFFFFFFF instead of wrapping to a
    // small size.
    out.size = static_cast<uint32_t>(std::min<off_t>(size, 0xFFFFFFFF));
    out.erase_size = p.erase_size;
    return 0;
}

namespace {
// The kernel's own "not supported" (ENOTSUPP), which the NAND core answers
// through the MTD character device for a chip without lock operations.
constexpr int KERNEL_ENOTSUPP = 524;
}  // namespace

int FlashDevice::unlock(uint32_t offset, uint32_t length) {
    if (fd_ < 0) return fail(EBADF);
    int r = 0;
    if (!simulated()) {
        erase_info_user e{offset, length};
        r = ioctl(fd_, MEMUNLOCK, &e);
    } else {
        SimPartition p = sim_partition(name_);
        if (p.no_lock)
            r = fail(EOPNOTSUPP);
        else if (p.nand_no_lock)
            r = fail(KERNEL_ENOTSUPP);
        else if (p.unlock_fails)
            r = fail(EIO);
    }
    // Either way of saying it, the flash has no lock.
    if (r != 0 && errno == KERNEL_ENOTSUPP) errno = EOPNOTSUPP;
    return r;
}

// On the simulated device the range is filled with 0xFF exactly as given, without rounding to the
// erase size, and cut at the end of the file.
int FlashDevice::erase(uint32_t offset, uint32_t length) {
    if (fd_ < 0) return fail(EBADF);
    if (!simulated()) {
        erase_info_user e{offset, length};
        return ioctl(fd_, MEMERASE, &e);
    }
    if (sim_partition(name_).erase_fails) return fail(EIO);
    off_t size = file_size(fd_);
    if (size < 0) return -1;
    if (static_cast<off_t>(offset) >= size) return fail(EINVAL);
    // With a size of 65536, offset 65000 and length 1000, end is 65536 and 536 bytes are filled.
    off_t end = std::min<off_t>(size, static_cast<off_t>(offset) + length);
    return fill_erased(fd_, offset, end - offset);
}

// Repeats only when a signal interrupted the call; a short count goes to the caller as it is.
ssize_t FlashDevice::read(void* data, size_t n) {
    if (fd_ < 0) return fail(EBADF);
    ssize_t r;
    do r = ::read(fd_, data, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t FlashDevice::write(const void* data, size_t n) {
    if (fd_ < 0) return fail(EBADF);
    if (simulated()) {
        if (sim_partition(name_).write_fails) return fail(EIO);
        // A file would grow; a partition does not.
        off_t pos = lseek(fd_, 0, SEEK_CUR);
        off_t size = file_size(fd_);
        if (pos < 0 || size < 0) return -1;
        if (pos >= size) return n == 0 ? 0 : fail(ENOSPC);
        n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(n), size - pos));
    }
    ssize_t w;
    do w = ::write(fd_, data, n);
    while (w < 0 && errno == EINTR);
    return w;
}

int FlashDevice::seek(off_t offset) {
    if (fd_ < 0) return fail(EBADF);
    return lseek(fd_, offset, SEEK_SET) < 0 ? -1 : 0;
}

int hardware_id(uint32_t& out) {
    if (!simulated()) {
        int fd = ::open("/dev/id", O_RDWR | O_CLOEXEC);
        if (fd < 0) return -1;
        uint32_t id = 0;
        int rc = ioctl(fd, ID_REQUEST, &id);
        ::close(fd);
        if (rc < 0) return -1;
        out = id;
        return 0;
    }
    std::string file, text;
    read_text(path("/dev/id"), file);
    if (!(Words(file) >> text)) return fail(ENOENT);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || *end || errno || v > 0xFFFFFFFFull) return fail(EINVAL);
    out = static_cast<uint32_t>(v);
    return 0;
}

// May run again at any time, since existing partitions are kept. It stops at the first error and
// leaves the partitions made before it.
int seed_flash() {
    if (!simulated()) return 0;
    // Boot loader, kernel, root disk, user disk, boot-loader configuration.
    static const uint32_t sizes[] = {128 * 1024, 1024 * 1024, 1024 * 1024, 256 * 1024, 64 * 1024};
    std::vector<unsigned char> block = factory_block();
    for (int i = 0; i < 5; ++i)
        if (seed_partition(i, sizes[i], i == 4 ? &block : nullptr) < 0) return -1;
    return 0;
}

}  // namespace platform
