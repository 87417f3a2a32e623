// An image whose entry list does not fit in memory is refused with its text,
// and the agent lives on: the one place the agent catches std::bad_alloc,
// whatever exception tables the rest of the build carries. Its own program,
// since it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "firmware/fw_image.h"
#include "firmware/product.h"
#include "fw_fixture.h"

namespace {
// While set, a block for four entry records or more is refused: the list's
// growth, never the short texts of the check.
bool Refuse_Entry_Lists = false;
}  // namespace

void* operator new(size_t n) {
    constexpr size_t record = sizeof(firmware::EntryRecord);
    if (Refuse_Entry_Lists && n >= 4 * record && n % record == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
        Refuse_Entry_Lists = refuse;
        bool ok = firmware::check_image_fd(d, "/mnt/ramdisk/fw.img", firmware::default_product_id(), out, result);
        Refuse_Entry_Lists = false;
        EXPECT_EQ(ok, !refuse) << manager;
        EXPECT_EQ(manager.find("Memory allocate to save file header fail !\n") != std::string::npos, refuse) << manager;
    }
    unlink(path);
}

}  // namespace
}  // namespace fwtest
