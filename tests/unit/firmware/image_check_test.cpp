// Phase 1 of an upgrade: one image per defect, each refused with its text,
// the generic failure text and 54 "0", and nothing written to any partition.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/text.h"
#include "firmware/product.h"
#include "fw_fixture.h"

namespace fwtest {
namespace {

// Carries the "53 " prefix because it is compared directly with the output of texts().
const std::string Failed =
    "53 Upgrading firmware failed. Please check if the target disk space is enough, and the firmware software is "
    "correct.";
// Has no prefix, since the test adds it to each manager text. In a row it marks how far the check
// came: the image header, product list and file length were accepted, and the fault lies further
// on.
const char* const ToCheck = "To check source firmware file context.\n";

// An image this device accepts, with its product second in the list so that more than the first id
// must be compared. Each call returns a new copy, so a row can spoil one field without touching
// the others.
TestImage good() {
    TestImage img;
    img.products = {0x19010001, firmware::default_product_id()};
    img.entries.push_back({"kernel", 1, random_bytes(1001, 1), "", {}, {}, {}});  // a partial last word
    img.entries.push_back({"user", 3, random_bytes(64, 2), "", {}, {}, {}});
    return img;
}

// Flipping the lowest bit changes a byte by exactly one, so a sum over the bytes cannot stay the
// same.
std::string flip_at(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// The image checksum is the little-endian word at offset 8 of the header. Rows read it from a
// built image to reuse it or to miss it by one.
uint32_t checksum_field(const std::string& image) { return core::load_le32(image.data() + 8); }

// A row states the complete outcome: texts missing from manager or console are as much a failure
// as wrong ones. prepare damages the device instead of the image.
struct Defect {
    const char* name;
    std::function<std::string()> image;
    std::vector<std::string> manager;  // tag-53 texts between the version line and the failure text
    std::string console;
    std::function<void(FirmwareTest&)> prepare = nullptr;
    const char* path = "/mnt/ramdisk/fw.img";
};

// The rows also fix which check speaks first. A changed data byte is reported by its entry's
// checksum, before the image checksum. A changed reserved byte, at 24 + 148 + 2, lies outside the
// entry's data, so only the image checksum notices it.
const std::vector<Defect>& defects() {
    static const std::vector<Defect> rows = {
        {"header length below 16", [] { auto i = good(); i.header_length = 12; return build_image(i); },
         {"The firmware header length is too short !\n"}, ""},
        {"header length negative as a signed number",
         [] { auto i = good(); i.header_length = 0x80000010u; return build_image(i); },
         {"The firmware header length is too short !\n"}, ""},
        {"file of 3 bytes", [] { return std::string("\x10\x00\x00", 3); }, {"Get firmware header length fail !\n"},
         ""},
        {"header cut at 10 bytes", [] { return build_image(good()).substr(0, 10); },
         {"Read firmware header fail !\n"}, ""},
        {"no files", [] { auto i = good(); i.file_count = 0; return build_image(i); }, {},
         "Not any file to upgrade !\n"},
        {"product list without this product", [] { auto i = good(); i.products = {0x19010001, 0x19100001}; return build_image(i); },
         {"An incorrect firmware is detected. Stopping upgrade firmware!\n"}, ""},
        {"product list of a header longer than the file",
         [] { auto i = good(); i.products = {0x19010001}; i.header_length = 0x7FFFFFF0u; return build_image(i); },
         {"An incorrect firmware is detected. Stopping upgrade firmware!\n"}, ""},
        {"one byte longer", [] { auto i = good(); i.trailing = "x"; return build_image(i); },
         {"The firmware file length is wrong !\n"}, ""},
        {"one byte shorter", [] { std::string b = build_image(good()); b.pop_back(); return b; },
         {"The firmware file length is wrong !\n"}, ""},
        {"entries shorter than the body",
         [] {
             // The header counts one file while the body still holds two. The checksum is taken
             // from an image with just that one entry, so it fits what is read and the unread rest
             // of the body is the only defect.
             auto one = good();
             one.entries.pop_back();
             auto i = good();
             i.file_count = 1;
             i.image_checksum = checksum_field(build_image(one));
             return build_image(i);
         },
         {ToCheck, "The firmware file length is wrong !\n"}, ""},
        {"more files than entries", [] { auto i = good(); i.file_count = 3; return build_image(i); },
         {ToCheck, "Get file number [3] header length fail !\n"}, ""},
        {"entry header of 147 bytes",
         [] { auto i = good(); i.entries[0].header_length = 147; return build_image(i); },
         {ToCheck, "The file number [1] header is too short !\n"}, ""},
        {"last entry's fixed header cut",
         [] {
             // Announces a third entry of which only ten bytes exist. The four length bytes can be
             // read, but six bytes are too few for the rest of the fixed header.
             auto i = good();
             i.file_count = 3;
             std::string tail(10, 'z');
             // 148 is the smallest header length accepted, so the row passes the "too short" check
             // that stops 147.
             core::store_le32(tail.data(), 148);
             i.trailing = tail;
             // The body is the good image without its 24-byte header (16 fixed bytes and two
             // product ids of 4), plus the ten added bytes. Counting them keeps the file length
             // check from refusing the image earlier.
             i.body_length = static_cast<uint32_t>(build_image(good()).size() - 24 + 10);
             return build_image(i);
         },
         {ToCheck}, "Read file number [3] header fail !\n"},
        {"entry header longer than the file",
         [] { auto i = good(); i.entries[1].header_length = 5000; return build_image(i); }, {ToCheck},
         "Read file number [2] header fail !\n"},
        {"configuration of 8191 bytes",
         [] {
             // One byte less than the 8192 of a block. The reason goes to the console only; the
             // manager just gets the general failure.
             auto i = good();
             i.entries.push_back({"configuration", 4, std::string(8191, '\0'), "", {}, {}, {}});
             return build_image(i);
         },
         {ToCheck}, "The firmware is include configuration file.\nThe length is bad !\n"},
        {"entry checksum off by one",
         [] { auto i = good(); i.entries[0].checksum = word_sum(i.entries[0].data) + 1; return build_image(i); },
         {ToCheck, "The file number [1] checksum fail !\n"}, ""},
        {"image checksum off by one",
         [] { std::string b = build_image(good()); auto i = good(); i.image_checksum = checksum_field(b) + 1; return build_image(i); },
         {ToCheck}, "The firmware file checksum is bad !\n"},
        {"reserved header byte changed",
         [] { auto i = good(); i.entries[0].reserved = "rsvd"; return flip_at(build_image(i), 24 + 148 + 2); },
         {ToCheck}, "The firmware file checksum is bad !\n"},
        {"data byte of the second entry changed",
         [] { std::string b = build_image(good()); return flip_at(b, b.size() - 1); },
         {ToCheck, "The file number [2] checksum fail !\n"}, ""},
        {"no such image", [] { return build_image(good()); }, {"Open file /mnt/ramdisk/none.img fail !\n"}, "",
         nullptr, "/mnt/ramdisk/none.img"},
        {"no boot-loader partition", [] { return build_image(good()); },
         {ToCheck, "The source firmware file context is OK.\n", "Open the configuration file fail !\n"}, "",
         [](FirmwareTest& t) { unlink((t.host("/dev/mtd4")).c_str()); }},
        {"boot-loader partition shorter than a block", [] { return build_image(good()); },
         {ToCheck, "The source firmware file context is OK.\n", "Read the redboot configuration file fail !\n"}, "",
         [](FirmwareTest& t) { t.put_file("/dev/mtd4", std::string(100, '\xFF')); }},
    };
    return rows;
}

class ImageCheck : public FirmwareTest {};

TEST_F(ImageCheck, EachDefectIsRefusedWithItsTextAndNothingIsWritten) {
    for (const Defect& d : defects()) {
        SCOPED_TRACE(d.name);
        put_file("/mnt/ramdisk/fw.img", d.image());
        if (d.prepare) d.prepare(*this);
        // Taken after prepare, which may remove or shorten mtd4 itself; an earlier copy would
        // blame the upgrade for that change.
        std::vector<std::string> flash_before = flash();
        std::vector<std::string> want = {"53 Firmware upgrading, please wait.",
                                         "53 Upgrade firmware utility version QM-90X.\n"};
        for (const std::string& m : d.manager) want.push_back("53 " + m);
        want.push_back(Failed);
        want.push_back("54 0");
        // Comparing the whole list also proves that no frame follows the 54 "0" and that no other
        // text slips in between.
        EXPECT_EQ(texts(start(std::string("\"") + d.path + "\"")), want);
        EXPECT_EQ(console_, d.console);
        // The connection must survive each refusal, as the next row sends its command over the
        // same one.
        EXPECT_FALSE(hung_up_);
        EXPECT_EQ(flash(), flash_before);
        EXPECT_EQ(command_log(), "");
        // Put the device back for the next row.
        ASSERT_NO_FATAL_FAILURE(reseed_flash());
    }
}

}  // namespace
}  // namespace fwtest
