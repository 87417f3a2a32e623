// The rules of the one file writer that a crash test cannot see: a planted
// link or file at the temporary name, a full disk, a name that appears before
// a create-only commit, and renames that must never replace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_writer.h"

namespace {

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ovek-writer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        platform::set_write_fault(0);
        platform::set_noreplace_unsupported(false);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    size_t entries() const {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(dir_); it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    }
    std::string dir_;
};

// A link planted at the fixed temporary name is removed, never written through.
TEST_F(FileWriterTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    put(at("victim"), "not to be touched");
    put(at("target"), "old");
    ASSERT_EQ(symlink(at("victim").c_str(), at(".target.new").c_str()), 0);
    ASSERT_EQ(platform::replace_file(at("target"), "new"), 0);
    EXPECT_EQ(read(at("target")), "new");
    EXPECT_EQ(read(at("victim")), "not to be touched");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at(".target.new"))));
}

TEST_F(FileWriterTest, FullDiskLeavesTheTargetAndNoTemporaryFile) {
    put(at("target"), "old content");
    ASSERT_EQ(chmod(at("target").c_str(), 0640), 0);
    struct Case {
        const char* name;
        platform::WriteOptions options;
        size_t bytes;
    };
    const Case cases[] = {
        {"unbuffered", {}, 100},
        {"buffered, failing at the commit", {.buffer = 64 * 1024}, 100},
        {"buffered, failing on the way", {.buffer = 4096}, 100000},
        {"unique temporary name", {.unique_temp = true}, 10},
    };
    platform::set_write_fault(ENOSPC);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileWriter w;
        ASSERT_EQ(w.open(at("target"), c.options), 0);
        std::string data(c.bytes, 'x');
        int rc = w.write(data);
        if (rc == 0) rc = w.commit();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(w.commit(), -1) << "a failed write is never committed";
        EXPECT_EQ(read(at("target")), "old content");
        EXPECT_EQ(entries(), 1u) << "the temporary file is removed";
    }
    platform::set_write_fault(0);
    ASSERT_EQ(platform::replace_file(at("target"), "new content"), 0);
    EXPECT_EQ(read(at("target")), "new content");
    struct stat st {};
    ASSERT_EQ(stat(at("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode is kept";
}

TEST_F(FileWriterTest, StreamWritesGoThroughTheCheckedPath) {
    put(at("target"), "old");
    platform::FileWriter w;
    ASSERT_EQ(w.open(at("target"), {.temp_name = ".target.tmp"}), 0);
    FILE* out = w.stream();
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "line %d\n", 1);
    EXPECT_EQ(read(at(".target.tmp")), "") << "held in the stream until the commit";
    platform::set_write_fault(EIO);
    EXPECT_EQ(w.commit(), -1);
    EXPECT_EQ(read(at("target")), "old");
    EXPECT_FALSE(std::filesystem::exists(at(".target.tmp")));
}

// Create-only: a name that appeared after the open is never replaced, with
// the kernel's RENAME_NOREPLACE and with the link-and-unlink fallback.
TEST_F(FileWriterTest, CreateOnlyNeverReplacesANameThatAppeared) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "link and unlink" : "RENAME_NOREPLACE");
        platform::set_noreplace_unsupported(fallback);
        std::filesystem::remove(at("made"));
        EXPECT_EQ(platform::replace_file(at("made"), "first", {.create_only = true}), 0);
        EXPECT_EQ(platform::replace_file(at("made"), "second", {.create_only = true}), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(at("made")), "first");

        std::filesystem::remove(at("made"));
        platform::FileWriter w;
        ASSERT_EQ(w.open(at("made"), {.create_only = true}), 0);
        ASSERT_EQ(w.write("late"), 0);
        put(at("made"), "someone else's");
        EXPECT_EQ(w.commit(), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(at("made")), "someone else's");
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(FileWriterTest, RenameNoReplaceMovesOnlyToAFreeName) {
    int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "link and unlink" : "RENAME_NOREPLACE");
        platform::set_noreplace_unsupported(fallback);
        put(at("a"), "A");
        put(at("b"), "B");
        EXPECT_EQ(platform::rename_noreplace(dir, "a", dir, "b"), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(at("a")), "A");
        EXPECT_EQ(read(at("b")), "B");
        std::filesystem::remove(at("b"));
        EXPECT_EQ(platform::rename_noreplace(dir, "a", dir, "b"), 0);
        EXPECT_FALSE(std::filesystem::exists(at("a")));
        EXPECT_EQ(read(at("b")), "A");
        std::filesystem::remove(at("b"));
    }
    close(dir);
}

}  // namespace
