// Receiving into the temporary file: chunks written across several write-back
// steps arrive whole and in order, and only the commit replaces the target.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/qrftp_file.h"
#include "files_fixture.h"

namespace filestest {
namespace {

std::string host_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(FilesTest, ReceiveAcrossWriteBackStepsKeepsEveryByteAndTheOldFileUntilTheCommit) {
    std::filesystem::create_directories(host("/up"));
    put_file("/up/f", "old");
    // 16 MiB and a bit, in chunks of a data frame's size: the write-back starts twice.
    const std::string data = random_bytes((16u << 20) + 777, 9);
    files::ReceiveFile r;
    ASSERT_EQ(files::open_for_receive("/up/f", &r), nullptr);
    for (size_t off = 0; off < data.size(); off += 1312) {
        size_t n = std::min<size_t>(1312, data.size() - off);
        ASSERT_EQ(files::receive_write(&r, data.data() + off, n), 0) << "at " << off;
    }
    EXPECT_EQ(host_bytes(host("/up/f")), "old") << "nothing replaced before the commit";
    ASSERT_EQ(files::commit_receive(&r), 0);
    files::release_receive(&r, true);
    EXPECT_TRUE(host_bytes(host("/up/f")) == data);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(host("/up"))) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "the temporary file is gone";
}

}  // namespace
}  // namespace filestest
