// ovekfw: the image tool for device makers. It packs firmware images, lists
// them and runs on them exactly the checks the agent runs before it writes
// anything, and reads and edits boot-loader configuration block files. It
// uses the agent's own code for all of it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/text.h"
#include "firmware/bootblock.h"
#include "firmware/fw_image.h"
#include "firmware/fw_pack.h"
#include "firmware/product.h"
#include "platform/file_writer.h"

namespace {

using namespace firmware;

const char* const Usage =
    "usage: ovekfw pack -o IMAGE --product ID [--product ID]... [--config BLOCK] NAME:MTD:FILE...\n"
    "       ovekfw inspect [--product ID] [--layout PROC_MTD | --root ROOT] IMAGE\n"
    "       ovekfw block new FILE\n"
    "       ovekfw block show FILE\n"
    "       ovekfw block set FILE KEY VALUE\n"
    "       ovekfw block add FILE KEY TYPE VALUE\n"
    "\n"
    "pack     builds IMAGE from the files, in the order given: each NAME:MTD:FILE is\n"
    "         written by the agent to partition /dev/mtdMTD. --product gives a product\n"
    "         the image is for (a number such as 0x19050001, or a model such as QM-905),\n"
    "         repeatable; --product any makes an image without a product list, which\n"
    "         every device accepts. --config adds a boot-loader block file (8192 bytes,\n"
    "         see block) as the entry \"configuration\": the agent takes its kernel_ver,\n"
    "         bios_ver and rootdisk_ver into the device's block.\n"
    "inspect  prints the header, the product ids and each entry (partition, length,\n"
    "         stored and computed checksum), then runs the agent's checks for the\n"
    "         device's product (default: the QM-905's) and prints every text the agent\n"
    "         would send (53) or write on its console. The partitions are the\n"
    "         device's (below) unless --layout names a copy of a device's /proc/mtd\n"
    "         or --root a simulated device (its ROOT/dev/mtdN files): an entry for the\n"
    "         boot loader (/dev/mtd0), for a partition the device lacks or larger than\n"
    "         its partition is refused. Exit status 0 when the agent would accept the\n"
    "         image, 1 when it would refuse it.\n"
    "block    new writes an empty block; show lists its entries and checks its CRC;\n"
    "         set changes the value of an entry; add appends an entry. Both rewrite\n"
    "         the CRC. TYPE is 1-7 or bool, int, string, script, ip, esa, netport.\n"
    "         Values: bool true|false, int a number, ip (and versions) A.B.C.D,\n"
    "         esa a MAC address, the others text (string, netport: 127 characters at\n"
    "         most, script: 511).\n"
    "\n"
    "Partitions of the device:\n";

// Callers return this value straight to main as the exit status. 2 stands for a wrong command
// line, 1 (see error) for a command that was understood but failed, so scripts can tell the two
// apart.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "ovekfw: %s\n(ovekfw --help tells more)\n", text.c_str());
    return 2;
}

int error(const std::string& text) {
    std::fprintf(stderr, "ovekfw: %s\n", text.c_str());
    return 1;
}

void print_usage(FILE* f) {
    std::fputs(Usage, f);
    int n = 0;
    for (const PartitionSize& p : default_partitions())
        std::fprintf(f, "  /dev/mtd%d %-8s %u KiB\n", n++, p.name, p.size / 1024);
    std::fputs("\nProducts:\n", f);
    for (const Product& p : product_table())
        std::fprintf(f, "  %-7s product id 0x%08x, hardware id 0x%05x%s\n", p.model, p.product_id, p.hardware_id,
                     p.product_id == default_product_id() ? " (the default)" : "");
}

// Base 0 lets the prefix choose the base: "0x10" gives 16, "10" gives 10 and "010" gives 8. A
// leading sign is refused up front because strtoull accepts "-1" and wraps it to a huge value.
// *out is written on success only.
bool parse_u32(std::string_view text, uint32_t* out) {
    std::string s(text);
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // *end catches trailing text such as "12ab"; the last test catches numbers that fit 64 bits
    // but not 32.
    if (*end || errno || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The model table is tried first, then the number. A number needs no row in the table, so an image
// can be built or inspected for a product id that product.cpp does not list.
bool parse_product(const std::string& text, uint32_t* out) {
    if (const Product* p = product_by_model(text)) {
        *out = p->product_id;
        return true;
    }
    return parse_u32(text, out);
}

// 0x19050001 becomes "0x19050001 (QM-905)"; an id without a row is printed as the bare number.
std::string product_name(uint32_t id) {
    char text[64];
    const Product* p = product_by_id(id);
    std::snprintf(text, sizeof text, "0x%08x%s%s%s", id, p ? " (" : "", p ? p->model : "", p ? ")" : "");
    return text;
}

// A text with its control characters shown as C escapes, in double quotes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up do not turn negative and fall under the < 0x20
    // test; UTF-8 text passes through unchanged.
    for (unsigned char ch : text) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else if (ch == '"' || ch == '\\') out += std::string("\\") + static_cast<char>(ch);
        else if (ch < 0x20 || ch == 0x7f) {
            // An escape such as \x1b takes four characters and the terminator.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        } else out += static_cast<char>(ch);
    }
    return out + "\"";
}

// ---- pack

int cmd_pack(int argc, char** argv) {
    std::string out;
    PackRequest req;
    // have_product is kept apart from req.products because --product any leaves the list empty,
    // and an empty list must not be mistaken for a forgotten option.
    bool any = false, have_product = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and advances i, so the loop does not see it again as
        // an entry; null when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-o") {
            const char* v = value();
            if (!v) return usage_error("-o needs the image file");
            out = v;
        } else if (a == "--product") {
            const char* v = value();
            if (!v) return usage_error("--product needs a product id or model");
            have_product = true;
            if (std::string(v) == "any") {
                any = true;
                continue;
            }
            uint32_t id = 0;
            if (!parse_product(v, &id)) return usage_error(std::string("unknown product ") + v);
            req.products.push_back(id);
        } else if (a == "--config") {
            const char* v = value();
            if (!v) return usage_error("--config needs a block file");
            req.config_block = v;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            // Only the first two colons split the argument, so FILE may contain more. For
            // "kernel:2:zImage", c1 is 6 and c2 is 8, which gives the name "kernel", partition 2
            // and the file "zImage". A missing second colon is tested first, before substr uses
            // the positions.
            size_t c1 = a.find(':');
            size_t c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
            uint32_t mtd = 0;
            if (c2 == std::string::npos || !parse_u32(a.substr(c1 + 1, c2 - c1 - 1), &mtd) || c2 + 1 >= a.size())
                return usage_error("an entry is NAME:MTD:FILE, not " + a);
            req.entries.push_back(PackEntry{a.substr(0, c1), mtd, a.substr(c2 + 1)});
        }
    }
    // Checked after the loop because the options may come in any order. The product must be named
    // explicitly, so leaving the option out cannot quietly produce an image that every device
    // accepts.
    if (out.empty()) return usage_error("pack needs -o IMAGE");
    if (!have_product) return usage_error("pack needs --product ID (or --product any)");
    if (any && !req.products.empty()) return usage_error("--product any excludes other products");
    std::string err;
    if (!pack_image(out, req, &err)) return error(err);
    std::string names, products;
    // Builds the summary, for example "fw.img: kernel -> /dev/mtd2, configuration; for 0x19050001
    // (QM-905)". The names list may still be empty at the configuration step, since --config alone
    // adds no PackEntry.
    for (const PackEntry& e : req.entries) names += (names.empty() ? "" : ", ") + e.name + " -> /dev/mtd" + std::to_string(e.mtd_number);
    if (!req.config_block.empty()) names += std::string(names.empty() ? "" : ", ") + "configuration";
    for (uint32_t id : req.products) products += (products.empty() ? "" : ", ") + product_name(id);
    std::printf("%s: %s; for %s\n", out.c_str(), names.c_str(), any ? "every device" : products.c_str());
    return 0;
}

// ---- inspect

// Why the header cannot be that of the file, or empty when it can: the
// header and its product list fit the file, and the body has room for the
// entries it counts. A damaged image (cut short, a wrong length or checksum)
// passes, so that the agent's own check says what is wrong with it.
std::string not_an_image(int fd, uint64_t file_size) {
    uint8_t head[IMAGE_HEADER_SIZE];
    if (file_size < IMAGE_HEADER_SIZE || read_at(fd, head, sizeof head, 0) != sizeof head)
        return "shorter than the 16-byte header";
    uint32_t header_length = core::load_le32(head), file_count = core::load_le32(head + 4),
             body_length = core::load_le32(head + 12);
    if (header_length < IMAGE_HEADER_SIZE || (header_length - IMAGE_HEADER_SIZE) % 4 != 0 || header_length > file_size)
        return "its header_length " + std::to_string(header_length) + " does not fit the file's " +
               std::to_string(file_size) + " bytes";
    if (file_count == 0) return "it counts no entries";
    if (static_cast<uint64_t>(file_count) * ENTRY_HEADER_SIZE > body_length)
        return "its body_length " + std::to_string(body_length) + " has no room for the " +
               std::to_string(file_count) + " entries it counts";
    return {};
}

// Lists what can be read of the image, independently of the check's verdict.
void list_image(int fd, uint64_t file_size) {
    uint8_t head[IMAGE_HEADER_SIZE];
    if (read_at(fd, head, sizeof head, 0) != sizeof head) {
        std::printf("header: the file is shorter than the 16-byte header\n");
        return;
    }
    // The header is four little-endian 32-bit words at offsets 0, 4, 8 and 12.
    ImageHeader h{core::load_le32(head), core::load_le32(head + 4), core::load_le32(head + 8),
                  core::load_le32(head + 12)};
    std::printf("header: header_length %u, file_count %u, image_checksum 0x%08x, body_length %u\n", h.header_length,
                h.file_count, h.image_checksum, h.body_length);
    // The product list fills the header beyond its 16 fixed bytes: a header_length of 24 means (24
    // - 16) / 4 = 2 ids. Testing for 16 or less first also keeps the unsigned subtraction below
    // from wrapping.
    if (h.header_length <= IMAGE_HEADER_SIZE) {
        std::printf("products: none listed (every device accepts it)\n");
    } else {
        uint64_t n = (h.header_length - IMAGE_HEADER_SIZE) / 4;
        std::printf("products: %llu listed\n", static_cast<unsigned long long>(n));
        // header_length comes from the file and could claim about a billion ids, so at most 64 are
        // printed and the rest are counted.
        for (uint64_t i = 0; i < n && i < 64; ++i) {
            uint8_t w[4];
            if (read_at(fd, w, 4, IMAGE_HEADER_SIZE + 4 * i) != 4) {
                std::printf("  (the file ends inside the list)\n");
                break;
            }
            std::printf("  %s\n", product_name(core::load_le32(w)).c_str());
        }
        if (n > 64) std::printf("  ... (%llu more)\n", static_cast<unsigned long long>(n - 64));
    }
    // Runs on through the headers and data of all entries, while each entry's own sum starts again
    // at 0. It is compared only when the loop has gone through the whole file_count; each early
    // return leaves out that last line.
    uint32_t image_sum = 0;
    uint64_t offset = h.header_length;
    for (uint32_t i = 1; i <= h.file_count; ++i) {
        uint8_t fixed[ENTRY_HEADER_SIZE];
        // A file_count larger than the number of entries present ends here, at the first header
        // that cannot be read in full.
        if (read_at(fd, fixed, sizeof fixed, offset) != sizeof fixed) {
            std::printf("entry %u: the file ends before its header (offset %llu)\n", i,
                        static_cast<unsigned long long>(offset));
            return;
        }
        EntryRecord e;
        parse_entry_header(fixed, offset, e);
        // The fixed part alone takes 148 bytes, so a smaller length cannot be right, and the
        // position of the data and of the next entry depends on it.
        if (e.header_length < ENTRY_HEADER_SIZE) {
            std::printf("entry %u: header_length %u is below 148\n", i, e.header_length);
            return;
        }
        // The header bytes go into the image sum alone; the data is then read once for both the
        // entry's sum and the image sum.
        bool header_read = sum_bytes(fd, offset, e.header_length, &image_sum);
        uint32_t sum = 0;
        // got is the number of data bytes found. Fewer than data_length means a cut-off file,
        // which is noted beside the checksum result because it explains a mismatch.
        uint64_t got = sum_words(fd, e.data_offset, e.data_length, &sum, &image_sum);
        std::printf("entry %u: %s -> /dev/mtd%u, %u bytes at offset %llu, header %u bytes, checksum 0x%08x stored, "
                    "0x%08x computed: %s%s\n",
                    i, quoted(e.name).c_str(), e.mtd_number, e.data_length,
                    static_cast<unsigned long long>(e.data_offset), e.header_length, e.checksum, sum,
                    sum == e.checksum ? "match" : "MISMATCH",
                    !header_read || got < e.data_length ? " (the file ends inside this entry)" : "");
        // The next entry starts directly after this one's data, without padding. An offset equal
        // to file_size is a normal end; beyond it the image sum is incomplete, so no total is
        // printed.
        offset = e.data_offset + e.data_length;
        if (offset > file_size) return;
    }
    std::printf("image checksum: 0x%08x stored, 0x%08x computed: %s\n", h.image_checksum, image_sum,
                image_sum == h.image_checksum ? "match" : "MISMATCH");
}

// Partition sizes by number; a number not listed is a partition the device lacks.
using Layout = std::vector<std::pair<uint32_t, uint32_t>>;

Layout default_layout() {
    Layout l;
    uint32_t n = 0;
    for (const PartitionSize& p : default_partitions()) l.emplace_back(n++, p.size);
    return l;
}

// A device's /proc/mtd: "dev:  size  erasesize  name", then "mtdN: SIZE ERASE \"name\"" in hex.
bool read_proc_mtd(const std::string& file, Layout& out, std::string* err) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return *err = "cannot read " + file + ": " + std::strerror(errno), false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned n = 0;
        unsigned long size = 0, erase = 0;
        if (std::sscanf(line, "mtd%u: %lx %lx", &n, &size, &erase) == 3 && size <= 0xFFFFFFFFul)
            out.emplace_back(n, static_cast<uint32_t>(size));
    }
    std::fclose(f);
    if (out.empty()) return *err = file + " lists no partition (it is a copy of /proc/mtd: mtdN: SIZE ERASESIZE NAME)", false;
    return true;
}

// A simulated device: the files ROOT/dev/mtdN are its partitions.
bool read_sim_root(const std::string& root, Layout& out, std::string* err) {
    for (uint32_t n = 0; n < 64; ++n) {
        struct stat st;
        std::string p = root + "/dev/mtd" + std::to_string(n);
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.emplace_back(n, static_cast<uint32_t>(std::min<off_t>(st.st_size, 0xFFFFFFFF)));
    }
    if (out.empty()) return *err = "no partition under " + root + "/dev (mtd0, mtd1, ...)", false;
    return true;
}

int cmd_inspect(int argc, char** argv) {
    uint32_t product = default_product_id();
    std::string image, layout_file, root;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--product") {
            if (i + 1 >= argc || !parse_product(argv[i + 1], &product))
                return usage_error("--product needs a product id or model");
            ++i;
        } else if (a == "--layout" || a == "--root") {
            if (i + 1 >= argc) return usage_error(a + " needs a file");
            (a == "--layout" ? layout_file : root) = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (image.empty()) {
            image = a;
        } else {
            return usage_error("inspect takes one image");
        }
    }
    if (image.empty()) return usage_error("inspect needs an image");
    if (!layout_file.empty() && !root.empty()) return usage_error("--layout and --root exclude each other");
    Layout layout;
    std::string err;
    if (!layout_file.empty() && !read_proc_mtd(layout_file, layout, &err)) return error(err);
    if (!root.empty() && !read_sim_root(root, layout, &err)) return error(err);
    std::string layout_name = !layout_file.empty() ? layout_file : !root.empty() ? root + "/dev" : "the device's";
    if (layout.empty()) layout = default_layout();
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int e = errno;
        if (fd >= 0) close(fd);
        return error(image + ": " + (e == ENOENT ? std::string("no such file") : std::strerror(e)));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return error(image + ": not a regular file");
    }
    // A file whose header does not describe it is no image: its "product
    // list" and "entries" would be whatever bytes it holds.
    if (std::string why = not_an_image(fd, static_cast<uint64_t>(st.st_size)); !why.empty()) {
        close(fd);
        return error(image + ": not a firmware image (" + why + ")");
    }
    std::printf("image %s: %lld bytes\n", image.c_str(), static_cast<long long>(st.st_size));
    list_image(fd, static_cast<uint64_t>(st.st_size));
    close(fd);

    std::printf("\nthe agent's check for product %s, partitions %s:\n", product_name(product).c_str(),
                layout_name.c_str());
    CheckOutput out;
    out.manager = [](const std::string& t) { std::printf("  53      %s\n", quoted(t).c_str()); };
    out.console = [](const std::string& t) { std::printf("  console %s\n", quoted(t).c_str()); };
    ImageCheck result;
    bool ok = check_image_file(image, image, product, out, result);
    auto probe = [&layout](uint32_t mtd) {
        PartitionState p;
        for (auto [n, size] : layout)
            if (n == mtd) {
                p.kind = PartitionState::Kind::present;
                p.size = size;
            }
        return p;
    };
    ok = ok && check_targets(result, probe, out);
    if (!ok) {
        out.manager("Upgrading firmware failed. Please check if the target disk space is enough, and the firmware "
                    "software is correct.");
        std::printf("  54      \"0\"\nrefused: the agent writes nothing\n");
        return 1;
    }
    std::printf("accepted: the agent would write");
    for (const EntryRecord& e : result.entries)
        if (e.name != CONFIG_ENTRY_NAME) std::printf(" /dev/mtd%u", e.mtd_number);
    std::printf("%s\n", result.config_index >= 0 ? " and take the versions of the configuration block"
                                                 : " and rewrite the device's block unchanged");
    return 0;
}

// ---- block

struct TypeName {
    // One row serves both directions: type_name turns the number into the name for show, and
    // parse_type accepts either one from the command line.
    unsigned type;
    const char* name;
};
const TypeName TypeNames[] = {{1, "bool"}, {2, "int"},  {3, "string"}, {4, "script"},
                              {5, "ip"},   {6, "esa"},  {7, "netport"}};

// The "?" lets show go on listing a block that holds an entry with an unknown type number.
const char* type_name(unsigned type) {
    for (const TypeName& t : TypeNames)
        if (t.type == type) return t.name;
    return "?";
}

// "ip" and "5" both give 5. The comparison is exact, so "IP" and "05" are refused, and *out then
// stays as it was.
bool parse_type(const std::string& text, unsigned* out) {
    for (const TypeName& t : TypeNames)
        if (text == t.name || text == std::to_string(t.type)) {
            *out = t.type;
            return true;
        }
    return false;
}

// Reads the first 8192 bytes and accepts a longer file, such as a partition image. The CRC is not
// judged here: block_show reports it, and set and add store a new one after the edit.
bool load_block(const std::string& file, Block& b, std::string* err) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(BLOCK_SIZE) &&
              read_at(fd, b.data(), BLOCK_SIZE, 0) == BLOCK_SIZE;
    close(fd);
    if (!ok) *err = file + " is not a boot-loader block: it holds fewer than 8192 bytes";
    return ok;
}

// Replaces the file's first 8192 bytes; the rest of it (a partition image)
// stays. Through a temporary file, so a failure leaves the file as it was.
bool save_block(const std::string& file, const Block& b, bool create, std::string* err) {
    std::string rest;
    if (!create) {
        int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            *err = "cannot read " + file + ": " + std::strerror(errno);
            return false;
        }
        char buf[65536];
        uint64_t off = BLOCK_SIZE;
        size_t n;
        while ((n = read_at(in, buf, sizeof buf, off)) > 0) {
            rest.append(buf, n);
            off += n;
        }
        close(in);
    }
    platform::FileWriter w;
    if (w.open(file, {.new_mode = 0644, .unique_temp = true, .create_only = create}) < 0) {
        *err = (errno == EEXIST ? "cannot create " + file : "cannot create a file beside " + file) + ": " +
               std::strerror(errno);
        return false;
    }
    bool ok = w.write(b.data(), BLOCK_SIZE) == 0 && w.write(rest) == 0;
    if (ok && w.commit() < 0) {
        *err = (create && errno == EEXIST ? "cannot create " : "cannot write ") + file + ": " + std::strerror(errno);
        return false;
    }
    if (!ok) *err = "cannot write " + file + ": " + std::strerror(errno);
    return ok;
}

// value_inside is tested before a pointer is formed, since a damaged length could place the value
// outside the block.
std::string show_value(const Block& b, const EntryView& e) {
    if (!e.value_inside) return "(runs past the entry area)";
    const uint8_t* v = b.data() + e.value_offset;
    char text[64];
    switch (e.type) {
        case 1:
            return core::load_be32(v) ? "true" : "false";
        case 2:
            // Shown as signed, so an int stored as 4294967295 is listed as -1; parse_value accepts
            // both spellings and stores the same four bytes.
            std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(core::load_be32(v)));
            return text;
        case 5:
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
            return text;
        case 6:
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
            return text;
        case 3:
        case 4:
        case 7:
            // strnlen stops at value_size, so a text that fills its field without a zero byte is
            // not read past its end.
            return quoted(std::string_view(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v),
                                                                                     e.value_size)));
        default:
            return "-";
    }
}

// The value bytes of a type from its text; false with a message.
bool parse_value(unsigned type, const std::string& text, uint8_t* out, std::string* err) {
    // out must have room for MAX_VALUE_SIZE bytes. Clearing all of them gives a text its
    // terminator and zeroes the unused rest of the field.
    std::memset(out, 0, MAX_VALUE_SIZE);
    switch (type) {
        case 1:
            if (text == "true" || text == "1" || text == "on") core::store_be32(out, 1);
            else if (text == "false" || text == "0" || text == "off") core::store_be32(out, 0);
            else return *err = "a bool is true or false, not " + text, false;
            return true;
        case 2: {
            char* end = nullptr;
            errno = 0;
            long long v = std::strtoll(text.c_str(), &end, 0);
            // The range joins signed and unsigned 32-bit numbers, from -2147483648 to 4294967295;
            // "-2" is stored as 0xFFFFFFFE. The empty text needs its own test because strtoll
            // returns 0 for it without an error.
            if (text.empty() || *end || errno || v < INT32_MIN || v > 0xFFFFFFFFll)
                return *err = "an int is a 32-bit number, not " + text, false;
            core::store_be32(out, static_cast<uint32_t>(v));
            return true;
        }
        case 5: {
            unsigned a[4];
            char tail;
            if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4 || a[0] > 255 ||
                a[1] > 255 || a[2] > 255 || a[3] > 255)
                return *err = "an ip value is A.B.C.D (0-255 each), not " + text, false;
            for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(a[i]);
            return true;
        }
        case 6: {
            unsigned m[6];
            char tail;
            if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) !=
                6)
                return *err = "an esa value is a MAC address aa:bb:cc:dd:ee:ff, not " + text, false;
            for (int i = 0; i < 6; ++i) {
                // %x reads more than two digits, so a group such as 100 (256) arrives here and is
                // refused rather than cut to one byte.
                if (m[i] > 255) return *err = "an esa value is a MAC address aa:bb:cc:dd:ee:ff, not " + text, false;
                out[i] = static_cast<uint8_t>(m[i]);
            }
            return true;
        }
        default:
            // One byte of the field is kept for the terminator: a string of 127 characters passes
            // and one of 128 is refused. A zero byte inside the text would end it early when read
            // back.
            if (text.size() >= config_length(type) || text.find('\0') != std::string::npos)
                return *err = "a " + std::string(type_name(type)) + " value holds at most " +
                              std::to_string(config_length(type) - 1) + " characters",
                       false;
            std::memcpy(out, text.data(), text.size());
            return true;
    }
}

// Lists the block even when its CRC is wrong: the mismatch is printed, but the exit status stays
// 0, so a script has to look at the text.
int block_show(const std::string& file) {
    Block b;
    std::string err;
    if (!load_block(file, b, &err)) return error(err);
    std::printf("%s: boot-loader configuration block\n", file.c_str());
    std::printf("words: 0x%08x 0x%08x, trailer 0x%08x\n", core::load_be32(b.data()), core::load_be32(b.data() + 4),
                core::load_be32(b.data() + ENTRY_AREA_END));
    std::printf("crc: 0x%08x stored, 0x%08x computed: %s\n", stored_crc(b), block_crc(b),
                stored_crc(b) == block_crc(b) ? "ok" : "MISMATCH");
    size_t pos = ENTRY_AREA_START;
    int n = 0;
    // A zero byte where an entry would start ends the list. entry_at decodes the entry at pos and
    // sets next to the position after it.
    while (pos < ENTRY_AREA_END && b[pos] != 0) {
        size_t next = 0;
        EntryView e = entry_at(b, pos, &next);
        std::string enable;
        // Shows the entry's condition: " if key" when enable_sense is set, " if !key" when it is
        // not.
        if (e.enable_key) enable = std::string(" if ") + (e.enable_sense ? "" : "!") + e.enable_key;
        std::printf("%5zu  %u %-7s %s%s = %s\n", pos, e.type, type_name(e.type), e.key ? e.key : "(bad key)",
                    enable.c_str(), show_value(b, e).c_str());
        ++n;
        pos = next;
    }
    // A damaged last entry can carry pos beyond the entry area; min keeps the used count from
    // exceeding the total.
    std::printf("%d entr%s, %zu of %zu bytes of the entry area used\n", n, n == 1 ? "y" : "ies",
                std::min(pos, ENTRY_AREA_END) - ENTRY_AREA_START, ENTRY_AREA_END - ENTRY_AREA_START);
    return 0;
}

int cmd_block(int argc, char** argv) {
    if (argc < 2) return usage_error("block needs new, show, set or add and a file");
    std::string sub = argv[0], file = argv[1];
    std::string err;
    if (sub == "show" && argc == 2) return block_show(file);
    if (sub == "new" && argc == 2) {
        // The zeroed block already is an empty entry list, because the walk stops at a zero first
        // byte. The two leading words and the trailer are filled in before store_crc.
        Block b{};
        core::store_be32(b.data(), BLOCK_SIZE);
        core::store_be32(b.data() + 4, 0x0BADFACE);
        core::store_be32(b.data() + ENTRY_AREA_END, 0xDEADDEAD);
        store_crc(b);
        if (!save_block(file, b, true, &err)) return error(err);
        std::printf("%s: empty block written\n", file.c_str());
        return 0;
    }
    Block b;
    uint8_t value[MAX_VALUE_SIZE];
    if (sub == "set" && argc == 4) {
        if (!load_block(file, b, &err)) return error(err);
        size_t at = 0;
        // config_walk finds the entry and entry_at tells its type, so the new value is parsed by
        // the type already in the block and the user need not give one.
        if (!config_walk(b, argv[2], &at)) return error(std::string("no entry ") + argv[2] + " in " + file);
        size_t next = 0;
        EntryView e = entry_at(b, at, &next);
        if (!parse_value(e.type, argv[3], value, &err)) return error(err);
        if (config_set(b, argv[2], value) < 0) return error(std::string("the entry ") + argv[2] + " is damaged");
    } else if (sub == "add" && argc == 5) {
        if (!load_block(file, b, &err)) return error(err);
        unsigned type = 0;
        if (!parse_type(argv[3], &type)) return usage_error(std::string("unknown type ") + argv[3]);
        if (!parse_value(type, argv[4], value, &err)) return error(err);
        size_t at = 0;
        // A second entry with the same key is refused, as set and the other lookups go by key
        // alone.
        if (config_walk(b, argv[2], &at)) return error(std::string("an entry ") + argv[2] + " exists: use set");
        if (config_add(b, argv[2], type, value) < 0)
            return error(std::string("the entry ") + argv[2] + " does not fit (or its key is over 254 characters)");
    } else {
        return usage_error("block new|show FILE, block set FILE KEY VALUE, block add FILE KEY TYPE VALUE");
    }
    // Reached by set and add alone. Until save_block runs, the edit exists only in memory, so each
    // error return above leaves the file untouched.
    store_crc(b);
    if (!save_block(file, b, false, &err)) return error(err);
    std::printf("%s: %s %s, crc 0x%08x\n", file.c_str(), sub == "set" ? "set" : "added", argv[2], stored_crc(b));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the help goes to standard error with status 2; when asked for, it goes to
    // standard output with status 0.
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        print_usage(stdout);
        return 0;
    }
    // The commands get the arguments after their own name, so index 0 is their first argument.
    if (cmd == "pack") return cmd_pack(argc - 2, argv + 2);
    if (cmd == "inspect") return cmd_inspect(argc - 2, argv + 2);
    if (cmd == "block") return cmd_block(argc - 2, argv + 2);
    return usage_error("unknown command " + cmd);
}
