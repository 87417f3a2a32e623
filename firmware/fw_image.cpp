#include "firmware/fw_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace firmware {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[2304];  // a path of a full payload fits
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// The work buffer of one read loop of the check: as large as the loop reads
// at a time (64 KB at most), and held only while it runs.
class WorkBuffer {
public:
    explicit WorkBuffer(uint64_t need)
        : size_(static_cast<size_t>(std::min<uint64_t>(need, WORK_SIZE))),
          data_(size_ ? new (std::nothrow) uint8_t[size_] : nullptr) {}
    ~WorkBuffer() { delete[] data_; }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    // False when memory for it was short: the loop reads nothing.
    bool ok() const { return data_ || size_ == 0; }
    uint8_t* data() const { return data_; }

private:
    size_t size_;
    uint8_t* data_;
};

// Looks for id in the product list without holding the list: it is read
// through the work buffer, so a header that announces a huge list costs no
// memory. Ids past the end of the file are absent.
bool product_listed(int fd, uint32_t header_length, uint32_t id) {
    uint64_t count = (header_length - IMAGE_HEADER_SIZE) / 4;
    uint64_t offset = IMAGE_HEADER_SIZE;
    WorkBuffer work(count * 4);
    if (!work.ok()) return false;
    while (count > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(count * 4, WORK_SIZE));
        size_t got = read_at(fd, work.data(), want, offset);
        for (size_t i = 0; i + 4 <= got; i += 4)
            if (core::load_le32(work.data() + i) == id) return true;
        if (got < want) return false;
        count -= want / 4;
        offset += want;
    }
    return false;
}

bool check_open_image(int fd, uint32_t myapid, const CheckOutput& out, ImageCheck& result) {
    uint8_t word[4];
    if (read_at(fd, word, 4, 0) != 4) {
        out.manager("Get firmware header length fail !\n");
        return false;
    }
    // The comparison is signed, so a length of 0x80000000 or more counts as negative and is
    // refused as too short.
    if (static_cast<int32_t>(core::load_le32(word)) < static_cast<int32_t>(IMAGE_HEADER_SIZE)) {
        out.manager("The firmware header length is too short !\n");
        return false;
    }
    uint8_t head[IMAGE_HEADER_SIZE];
    if (read_at(fd, head, sizeof head, 0) != sizeof head) {
        out.manager("Read firmware header fail !\n");
        return false;
    }
    ImageHeader& h = result.header;
    h.header_length = core::load_le32(head);
    h.file_count = core::load_le32(head + 4);
    h.image_checksum = core::load_le32(head + 8);
    h.body_length = core::load_le32(head + 12);
    if (h.file_count == 0) {
        out.console("Not any file to upgrade !\n");
        return false;
    }
    // A header of exactly 16 bytes carries no product list and is accepted for every product.
    if (h.header_length > IMAGE_HEADER_SIZE && !product_listed(fd, h.header_length, myapid)) {
        out.manager("An incorrect firmware is detected. Stopping upgrade firmware!\n");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 ||
        static_cast<int64_t>(h.body_length) != static_cast<int64_t>(st.st_size) - h.header_length) {
        out.manager("The firmware file length is wrong !\n");
        return false;
    }

    out.manager("To check source firmware file context.\n");
    uint32_t image_sum = 0;
    uint64_t length_total = 0;
    uint64_t offset = h.header_length;
    // Numbering starts at 1 for the messages. A file_count larger than the image really holds ends
    // at the first header that cannot be read, so the count itself needs no limit.
    for (uint32_t i = 1; i <= h.file_count; ++i) {
        EntryRecord e;
        if (read_at(fd, word, 4, offset) != 4) {
            out.manager(format("Get file number [%u] header length fail !\n", i));
            return false;
        }
        if (core::load_le32(word) < ENTRY_HEADER_SIZE) {
            out.manager(format("The file number [%u] header is too short !\n", i));
            return false;
        }
        uint8_t fixed[ENTRY_HEADER_SIZE];
        if (read_at(fd, fixed, sizeof fixed, offset) != sizeof fixed) {
            out.console(format("Read file number [%u] header fail !\n", i));
            return false;
        }
        parse_entry_header(fixed, offset, e);
        // Sums the whole announced header, including bytes beyond the fixed 148, because the image
        // checksum covers them too.
        if (!sum_bytes(fd, offset, e.header_length, &image_sum)) {
            out.console(format("Read file number [%u] header fail !\n", i));
            return false;
        }
        bool is_config = e.name == CONFIG_ENTRY_NAME;
        if (is_config) {
            if (e.data_length != 8192) {
                out.console("The firmware is include configuration file.\n");
                out.console("The length is bad !\n");
                return false;
            }
        }
        uint32_t entry_sum = 0;
        // The count returned is not needed to catch an entry that runs past the end of the file:
        // even if its checksum happens to match, length_total can then no longer equal
        // body_length.
        sum_words(fd, e.data_offset, e.data_length, &entry_sum, &image_sum);
        if (entry_sum != e.checksum) {
            out.manager(format("The file number [%u] checksum fail !\n", i));
            return false;
        }
        length_total += static_cast<uint64_t>(e.header_length) + e.data_length;
        offset += static_cast<uint64_t>(e.header_length) + e.data_length;
        try {
            // The record is moved away here, so its name and lengths have to be used before this
            // line.
            result.entries.push_back(std::move(e));
        } catch (const std::bad_alloc&) {
            out.manager("Memory allocate to save file header fail !\n");
            return false;
        }
        // If several entries carry this name, the index ends up on the last one.
        if (is_config) result.config_index = static_cast<int>(result.entries.size() - 1);
    }
    if (image_sum != h.image_checksum) {
        out.console("The firmware file checksum is bad !\n");
        return false;
    }
    if (length_total != h.body_length) {
        out.manager("The firmware file length is wrong !\n");
        return false;
    }
    out.manager("The source firmware file context is OK.\n");
    return true;
}

}  // namespace

// pread leaves the descriptor's file position alone. An interrupted call is repeated; the end of
// the file and any other error both just give a count below n, which callers compare with what
// they asked for.
size_t read_at(int fd, void* buffer, size_t n, uint64_t offset) {
    size_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < n) {
        ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Checks nothing itself: the caller must supply 148 readable bytes and judge header_length. An
// entry at offset 16 with a 148-byte header gets data_offset 164.
void parse_entry_header(const uint8_t* fixed, uint64_t offset, EntryRecord& out) {
    out.header_length = core::load_le32(fixed);
    const char* name = reinterpret_cast<const char*>(fixed + 4);
    // A name that fills all 128 bytes has no terminating zero, hence the bounded length.
    out.name.assign(name, strnlen(name, ENTRY_NAME_SIZE));
    out.mtd_number = core::load_le32(fixed + 132);
    out.checksum = core::load_le32(fixed + 136);
    out.data_length = core::load_le32(fixed + 140);
    out.offset = offset;
    out.data_offset = offset + out.header_length;
}

bool sum_bytes(int fd, uint64_t offset, uint64_t length, uint32_t* sum) {
    WorkBuffer work(length);
    if (!work.ok()) return false;
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, WORK_SIZE));
        if (read_at(fd, work.data(), want, offset) != want) return false;
        uint32_t s = 0;
        for (size_t i = 0; i < want; ++i) s += work.data()[i];
        *sum += s;
        offset += want;
        length -= want;
    }
    return true;
}

uint32_t word_sum(const uint8_t* data, size_t n) {
    uint32_t s = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) s += core::load_le32(data + i);
    // The bytes 01 00 00 00 02 give 1 for the full word and 2 for the padded rest, so 3 in all.
    if (i < n) {
        uint8_t last[4] = {0, 0, 0, 0};
        std::memcpy(last, data + i, n - i);
        s += core::load_le32(last);
    }
    return s;
}

uint64_t sum_words(int fd, uint64_t offset, uint64_t length, uint32_t* entry_sum, uint32_t* image_sum) {
    uint64_t done = 0;
    WorkBuffer work(length);
    if (!work.ok()) return 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, WORK_SIZE));
        ssize_t r = pread(fd, work.data(), want, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uint32_t s = word_sum(work.data(), static_cast<size_t>(r));
        *entry_sum += s;
        *image_sum += s;
        done += static_cast<uint64_t>(r);
    }
    return done;
}

bool check_targets(const ImageCheck& image, const PartitionProbe& probe, const CheckOutput& out) {
    bool ok = true;
    for (size_t i = 0; i < image.entries.size(); ++i) {
        if (static_cast<int>(i) == image.config_index) continue;
        const EntryRecord& e = image.entries[i];
        std::string dev = "/dev/mtd" + std::to_string(e.mtd_number);
        if (e.mtd_number == BOOT_LOADER_MTD) {
            out.manager(format("The file [%s] would overwrite the boot loader [%s] !\n", e.name.c_str(), dev.c_str()));
            ok = false;
            continue;
        }
        PartitionState p = probe(e.mtd_number);
        if (p.kind == PartitionState::Kind::missing) {
            out.manager(format("Open the file device node [%s] fail !\n", dev.c_str()));
            ok = false;
        } else if (p.kind == PartitionState::Kind::no_info) {
            out.manager(format("Unable to get MTD device [%s] information !\n", dev.c_str()));
            ok = false;
        } else if (e.data_length > p.size) {
            out.manager(format("The file [%s] is %u bytes, larger than MTD device [%s] of %u bytes !\n",
                               e.name.c_str(), e.data_length, dev.c_str(), p.size));
            ok = false;
        }
    }
    return ok;
}

bool check_image_file(const std::string& host_path, const std::string& shown_path, uint32_t myapid,
                      const CheckOutput& out, ImageCheck& result, int* keep_fd) {
    return check_image_fd(open(host_path.c_str(), O_RDONLY | O_CLOEXEC), shown_path, myapid, out, result, keep_fd);
}

bool check_image_fd(int fd, const std::string& shown_path, uint32_t myapid, const CheckOutput& out,
                    ImageCheck& result, int* keep_fd) {
    // Clears what an earlier check left, so that entries do not pile up when the caller reuses the
    // result.
    result = ImageCheck{};
    out.manager(format("Upgrade firmware utility version %s.\n", UTILITY_VERSION));
    if (fd < 0) {
        out.manager(format("Open file %s fail !\n", shown_path.c_str()));
        return false;
    }
    bool ok = check_open_image(fd, myapid, out, result);
    // Entries gathered before the failure are dropped, so a caller cannot act on part of an image;
    // the header fields stay filled in.
    if (!ok) result.entries.clear();
    if (ok && keep_fd)
        *keep_fd = fd;
    else
        close(fd);
    return ok;
}

}  // namespace firmware
