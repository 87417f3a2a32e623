#include "firmware/fw_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "firmware/bootblock.h"
#include "firmware/fw_image.h"
#include "platform/file_writer.h"

namespace firmware {

namespace {

// One entry between the two passes: measure fills length and sum, and pack_image then builds the
// header from them. The sum must start at 0 because sum_words adds to it.
struct Part {
    std::string name;
    uint32_t mtd = 0;
    std::string file;
    uint32_t length = 0;
    uint32_t sum = 0;
    uint8_t header[ENTRY_HEADER_SIZE] = {};
};

// Returns false so that a caller can report and fail in one expression, as in a return or after
// ||.
bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(platform::FileWriter& out, const void* data, size_t n) { return out.write(data, n) == 0; }

// Size and word sum of a file, read once.
bool measure(Part& p, std::string* error) {
    int fd = open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, sys_error("cannot read " + p.file));
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(error, p.file + " is not a regular file");
    }
    // Compared as 64 bits: with a 32-bit off_t the test could never hold, and
    // the compiler would say so.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > 0xFFFFFFFFull) {
        close(fd);
        return fail(error, p.file + " is larger than the 4294967295 bytes an entry can hold");
    }
    uint32_t image_sum = 0;
    uint64_t got = sum_words(fd, 0, static_cast<uint64_t>(st.st_size), &p.sum, &image_sum);
    close(fd);
    if (got != static_cast<uint64_t>(st.st_size)) return fail(error, "cannot read all of " + p.file);
    p.length = static_cast<uint32_t>(st.st_size);
    return true;
}

bool copy_file(platform::FileWriter& out, const Part& p, std::string* error) {
    int fd = open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, sys_error("cannot read " + p.file));
    static uint8_t buf[64 * 1024];
    uint64_t done = 0;
    while (done < p.length) {
        size_t got = read_at(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, p.length - done)), done);
        if (got == 0) break;
        if (!write_all(out, buf, got)) {
            close(fd);
            return fail(error, sys_error("cannot write the image"));
        }
        done += got;
    }
    close(fd);
    if (done != p.length) return fail(error, p.file + " changed while it was packed");
    return true;
}

}  // namespace

bool pack_image(const std::string& out_path, const PackRequest& request, std::string* error) {
    std::vector<Part> parts;
    for (const PackEntry& e : request.entries) {
        if (e.name.empty() || e.name.size() >= ENTRY_NAME_SIZE)
            return fail(error, "entry name \"" + e.name + "\": 1 to 127 characters");
        if (e.name == CONFIG_ENTRY_NAME)
            return fail(error, "the name \"configuration\" is the boot-loader block's: give it with --config");
        parts.push_back(Part{e.name, e.mtd_number, e.host_file});
    }
    if (!request.config_block.empty()) parts.push_back(Part{CONFIG_ENTRY_NAME, 4, request.config_block});
    if (parts.empty()) return fail(error, "nothing to pack: give at least one entry or --config");
    if (request.products.size() > (0xFFFFFFFFu - IMAGE_HEADER_SIZE) / 4) return fail(error, "too many product ids");

    uint32_t image_sum = 0;
    uint64_t body = 0;
    for (Part& p : parts) {
        if (!measure(p, error)) return false;
        if (p.name == CONFIG_ENTRY_NAME && p.length != BLOCK_SIZE)
            return fail(error, p.file + " is not a boot-loader block: it must be exactly 8192 bytes");
        core::store_le32(p.header, ENTRY_HEADER_SIZE);
        std::memcpy(p.header + 4, p.name.data(), p.name.size());
        core::store_le32(p.header + 132, p.mtd);
        core::store_le32(p.header + 136, p.sum);
        core::store_le32(p.header + 140, p.length);
        for (uint8_t b : p.header) image_sum += b;
        image_sum += p.sum;
        body += ENTRY_HEADER_SIZE + static_cast<uint64_t>(p.length);
    }
    uint32_t header_length = IMAGE_HEADER_SIZE + static_cast<uint32_t>(request.products.size()) * 4;
    if (body > 0xFFFFFFFFull - header_length) return fail(error, "the image would exceed 4 GiB");

    std::vector<uint8_t> head(header_length);
    core::store_le32(&head[0], header_length);
    core::store_le32(&head[4], static_cast<uint32_t>(parts.size()));
    core::store_le32(&head[8], image_sum);
    core::store_le32(&head[12], static_cast<uint32_t>(body));
    for (size_t i = 0; i < request.products.size(); ++i) core::store_le32(&head[16 + 4 * i], request.products[i]);

    platform::FileWriter out;
    if (out.open(out_path, {.new_mode = 0644, .unique_temp = true}) < 0)
        return fail(error, sys_error("cannot create a file beside " + out_path));
    bool ok = write_all(out, head.data(), head.size()) || fail(error, sys_error("cannot write the image"));
    for (size_t i = 0; ok && i < parts.size(); ++i) {
        ok = write_all(out, parts[i].header, ENTRY_HEADER_SIZE) || fail(error, sys_error("cannot write the image"));
        ok = ok && copy_file(out, parts[i], error);
    }
    if (ok && out.commit() < 0) ok = fail(error, sys_error("cannot write " + out_path));
    return ok;
}

}  // namespace firmware
