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

// Both ends move a file in 64 KiB blocks, not in the 4 KiB that stdio keeps
// when it is asked for a larger buffer without being given one. Seen from
// outside: bytes changed on disk after the first read are not read while the
// block that holds them is buffered, and received bytes reach the file only
// once 64 KiB have come.
TEST_F(FilesTest, TransfersMoveTheFileIn64KiBBlocks) {
    std::filesystem::create_directories(host("/up"));
    const std::string data = random_bytes(200000, 4);
    put_file("/up/send", data);
    FILE* f = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(files::open_for_send("/up/send", &f, &size), nullptr);
    ASSERT_EQ(size, data.size());
    char chunk[1316];
    ASSERT_EQ(std::fread(chunk, 1, sizeof chunk, f), sizeof chunk);
    {
        std::fstream later(host("/up/send"), std::ios::binary | std::ios::in | std::ios::out);
        later.seekp(60000);
        later.write("CHANGED", 7);
    }
    std::string rest(200000 - sizeof chunk, '\0');
    ASSERT_EQ(std::fread(rest.data(), 1, rest.size(), f), rest.size());
    std::fclose(f);
    EXPECT_EQ(rest.substr(60000 - sizeof chunk, 7), data.substr(60000, 7)) << "read before the change, in one block";

    files::ReceiveFile r;
    ASSERT_EQ(files::open_for_receive("/up/recv", &r), nullptr);
    for (int k = 0; k < 40; ++k) ASSERT_EQ(files::receive_write(&r, data.data() + k * 1312, 1312), 0);
    uintmax_t on_disk = 0;
    for (auto& e : std::filesystem::directory_iterator(host("/up")))
        if (e.path().filename().string().rfind(".recv.", 0) == 0) on_disk = e.file_size();
    EXPECT_EQ(on_disk, 0u) << "52480 bytes are still in the buffer";
    ASSERT_EQ(files::commit_receive(&r), 0);
    files::release_receive(&r, true);
    EXPECT_EQ(get_file("/up/recv"), data.substr(0, 40 * 1312));
}

}  // namespace
}  // namespace filestest
