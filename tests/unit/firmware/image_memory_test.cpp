// Short memory during an upgrade refuses it with its text, and the agent
// lives on: an image whose entry list does not fit (the one place the agent
// catches std::bad_alloc, whatever exception tables the rest of the build
// carries), and a partition's write buffers refused before anything is
// erased. Its own program, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "firmware/fw_image.h"
#include "firmware/product.h"
#include "fw_fixture.h"

namespace {
// entry_lists: a block for four entry records or more is refused (the list's
// growth, never the short texts of the check); flash_buffers: the two work
// buffers of a partition write.
enum class Refuse { nothing, entry_lists, flash_buffers } Refusing = Refuse::nothing;

bool refused(size_t n) {
    constexpr size_t record = sizeof(firmware::EntryRecord);
    if (Refusing == Refuse::entry_lists) return n >= 4 * record && n % record == 0;
    if (Refusing == Refuse::flash_buffers) return n == 2 * firmware::WORK_SIZE;
    return false;
}
}  // namespace

// The replacements pair malloc with free; the compiler, which knows operator
// new and delete by name, takes free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    if (refused(n)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return refused(n) ? nullptr : std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace fwtest {
namespace {

TEST(ImageMemory, AnEntryListThatCannotGrowIsRefusedWithItsText) {
    TestImage img;
    img.products = {firmware::default_product_id()};
    for (uint32_t k = 0; k < 6; ++k) img.entries.push_back({"part" + std::to_string(k), k + 1, random_bytes(40, k), "", {}, {}, {}});
    std::string bytes = build_image(img);
    char path[] = "/tmp/ovek-fwmem.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);

    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "allocation refused" : "enough memory");
        std::string manager;
        firmware::CheckOutput out{[&](const std::string& t) { manager += t; }, [](const std::string&) {}};
        firmware::ImageCheck result;
        int d = open(path, O_RDONLY);
        ASSERT_GE(d, 0);
        Refusing = refuse ? Refuse::entry_lists : Refuse::nothing;
        bool ok = firmware::check_image_fd(d, "/mnt/ramdisk/fw.img", firmware::default_product_id(), out, result);
        Refusing = Refuse::nothing;
        EXPECT_EQ(ok, !refuse) << manager;
        EXPECT_EQ(manager.find("Memory allocate to save file header fail !\n") != std::string::npos, refuse) << manager;
    }
    unlink(path);
}

using ShortMemory = FirmwareTest;

TEST_F(ShortMemory, PartitionBuffersRefusedBeforeTheFirstEraseRefuseTheUpgrade) {
    TestImage img;
    img.entries = {{"kernel", 1, random_bytes(1000, 3), "", {}, {}, {}}, {"user", 3, random_bytes(1000, 4), "", {}, {}, {}}};
    put_file("/mnt/ramdisk/fw.img", build_image(img));
    std::vector<std::string> before = flash();
    Refusing = Refuse::flash_buffers;
    std::vector<std::string> t = texts(start("/mnt/ramdisk/fw.img"));
    Refusing = Refuse::nothing;
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[t.size() - 3], "53 Memory allocate to write MTD device [/dev/mtd1] fail !\n");
    EXPECT_EQ(t.back(), "54 0");
    EXPECT_FALSE(hung_up_);
    EXPECT_TRUE(flash() == before) << "something was written";
}

}  // namespace
}  // namespace fwtest
