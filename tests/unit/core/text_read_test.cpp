// The platform's line and word readers stand in for std::getline and `>>` on
// the simulated device's files: each case is read both ways and must agree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "platform/text_read.h"

namespace {

// A reading script: s = a word, d = a decimal long, i = an int, u = an
// unsigned long, x = a hexadecimal unsigned long. The result lists each
// value read, then "fail" at the first read that fails.
template <typename Reader>
std::vector<std::string> run(Reader& in, const std::string& script) {
    std::vector<std::string> out;
    for (char op : script) {
        bool ok = false;
        std::string value;
        if (op == 's') {
            std::string w;
            ok = static_cast<bool>(in >> w);
            value = w;
        } else if (op == 'd') {
            long v = 0;
            ok = static_cast<bool>(in >> v);
            value = std::to_string(v);
        } else if (op == 'i') {
            int v = 0;
            ok = static_cast<bool>(in >> v);
            value = std::to_string(v);
        } else if (op == 'u') {
            unsigned long v = 0;
            ok = static_cast<bool>(in >> v);
            value = std::to_string(v);
        } else if (op == 'x') {
            unsigned long v = 0;
            if constexpr (std::is_same_v<Reader, platform::Words>) {
                ok = static_cast<bool>(in.hex(v));
            } else {
                ok = static_cast<bool>(in >> std::hex >> v);
                in >> std::dec;
            }
            value = std::to_string(v);
        }
        if (!ok) {
            out.push_back("fail");
            break;
        }
        out.push_back(value);
    }
    return out;
}

struct WordCase {
    const char* text;
    const char* script;
};

TEST(TextRead, WordsReadAsAStreamDoes) {
    const WordCase cases[] = {
        {"eth0 192.168.1.1 255.255.255.0", "sss"},
        {"  leading\tand\ntrailing  ", "sss"},
        {"", "s"},
        {"   ", "s"},
        {"mtd3 131072 erase-fails", "sus"},
        {"mtd3 4096abc", "sus"},        // a number ends where its digits do
        {"mtd3 x4096", "sus"},          // no number: every later read fails
        {"-17 +5 0", "ddd"},
        {"12 -", "dd"},
        {"99999999999999999999", "d"},  // out of range
        {"2147483648 7", "ii"},         // beyond an int
        {"-2147483648", "i"},
        {"iflag 500 cc 3 1c 7f", "sxsxxx"},
        {"0x1f ff zz", "xxx"},
        {"1234 Uid:\t1000\t1001\t1000", "dsuu"},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" read as " + c.script);
        std::istringstream stream(c.text);
        platform::Words words(c.text);
        EXPECT_EQ(run(words, c.script), run(stream, c.script));
    }
}

TEST(TextRead, LinesSplitAsGetlineDoes) {
    const char* texts[] = {"", "one", "one\n", "one\ntwo", "\n\nthree\n", "a:b::c:", ":"};
    for (const char* t : texts)
        for (char delim : {'\n', ':'}) {
            SCOPED_TRACE(std::string("\"") + t + "\" split at '" + delim + "'");
            std::vector<std::string> want, got;
            std::istringstream stream(t);
            for (std::string l; std::getline(stream, l, delim);) want.push_back(l);
            platform::Lines lines(t);
            for (std::string l; lines.next(l, delim);) got.push_back(l);
            EXPECT_EQ(got, want);
        }
}

TEST(TextRead, AFileIsReadWholeOrSaidUnreadable) {
    char dir[] = "/tmp/ovek-textread.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    std::string big(100000, 'x');
    big += "\nlast";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    close(fd);

    std::string text;
    EXPECT_TRUE(platform::read_text(path, text));
    EXPECT_EQ(text, big);
    platform::Lines lines = platform::Lines::of_file(path);
    std::string l;
    EXPECT_TRUE(lines.ok());
    ASSERT_TRUE(lines.next(l));
    EXPECT_EQ(l.size(), 100000u);
    ASSERT_TRUE(lines.next(l));
    EXPECT_EQ(l, "last");
    EXPECT_FALSE(lines.next(l));

    unlink(path.c_str());
    EXPECT_FALSE(platform::read_text(path, text));
    EXPECT_EQ(errno, ENOENT);
    platform::Lines none = platform::Lines::of_file(path);
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.next(l));
    rmdir(dir);
}

}  // namespace
