// The argument parsers every command handler reads its payload with, and the
// small text helpers beside them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"

namespace {

// Checks the two argument parsers, split_line and next_arg, with tables of texts, then the
// directory, hex and byte-order helpers. Both parsers work in place: they write terminators into
// the caller's text and return pointers into it, so each test gives them a writable copy.
// split_line takes up to a maximum of arguments in one call and rejects an unclosed quote, while
// next_arg takes one argument per call and moves a cursor, which becomes null when the text is
// used up.
struct SplitCase {
    const char* name;
    std::string text;
    int max;
    int result;
    std::vector<std::string> items;
};

// After a closing quote split_line skips one character without looking at it. In "ab""cd" that is
// the second opening quote, so the next argument is unquoted and keeps its last quote: cd". An
// unclosed quote fails the whole call with -1, even after good arguments. Space, tab, carriage
// return and newline end a word; vertical tab and form feed are skipped only between words.
const SplitCase split_cases[] = {
    {"blank, word, quoted pair", " ab  \"cd\" \"ef\"", 8, 3, {"ab", "cd", "ef"}},
    {"adjacent quotes: second opening quote is skipped", "\"ab\"\"cd\"", 8, 2, {"ab", "cd\""}},
    {"character after a closing quote is skipped whatever it is", "\"a b\"x c", 8, 2, {"a b", "c"}},
    {"closing quote then several blanks", "\"ab\"   cd", 8, 2, {"ab", "cd"}},
    {"unclosed quote", "\"abc", 8, -1, {}},
    {"unclosed quote after good arguments", "a b \"c d", 8, -1, {}},
    {"unclosed quote after a closed one", "\"ab\" \"", 8, -1, {}},
    {"quote skipped right after a closing quote is not an opening", "\"ab\"\"", 8, 1, {"ab"}},
    {"max reached", "a b c", 2, 2, {"a", "b"}},
    {"max one of a quoted text", "\"x y\" z", 1, 1, {"x y"}},
    {"max zero", "a b", 0, 0, {}},
    {"empty text", "", 8, 0, {}},
    {"only blanks", " \t\r\n\v\f ", 8, 0, {}},
    {"empty quoted argument at the end", "\"\"", 8, 1, {""}},
    {"empty quoted argument then more", "\"\" x", 8, 2, {"", "x"}},
    {"quote inside an unquoted argument is ordinary", "a\"b c", 8, 2, {"a\"b", "c"}},
    {"tab, carriage return and newline end an argument", "a\tb\rc\nd", 8, 4, {"a", "b", "c", "d"}},
    {"vertical tab and form feed do not end an argument", "a\vb c\fd", 8, 2, {"a\vb", "c\fd"}},
    {"but they are skipped between arguments", "\v\fa \v\f b", 8, 2, {"a", "b"}},
    {"leading and trailing blanks", "  lead and trail  ", 8, 3, {"lead", "and", "trail"}},
    {"quoted argument keeps inner blanks and tabs", "\" a\tb \"", 8, 1, {" a\tb "}},
    {"single word", "word", 8, 1, {"word"}},
};

class SplitLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLine, Splits) {
    const SplitCase& k = GetParam();
    std::vector<char> text(k.text.begin(), k.text.end());
    text.push_back('\0');
    // Sixteen null slots for a max of at most 8, so the slot behind the last item can be checked
    // for a stray write.
    char* items[16] = {};
    int n = core::split_line(items, k.max, text.data());
    ASSERT_EQ(n, k.result);
    // After -1 nothing is expected of the items, so they are not looked at.
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::string(items[i]), k.items[static_cast<size_t>(i)]) << "item " << i;
        // Every item lies in the text itself: it was split in place.
        EXPECT_GE(items[i], text.data());
        // The end itself is allowed, since an empty item may point at a terminator.
        EXPECT_LE(items[i], text.data() + k.text.size());
    }
    EXPECT_EQ(items[n], nullptr) << "wrote past the count";
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitLine, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SplitLineText, NoTextIsRefused) {
    char* items[4];
    EXPECT_EQ(core::split_line(items, 4, nullptr), -1);
}

TEST(SplitLineText, RestIsLeftAsItIsOnceMaxIsReached) {
    char text[] = "a b  c \"d";
    char* items[4];
    ASSERT_EQ(core::split_line(items, 2, text), 2);
    // Only the end of "b" was written; the unclosed quote further on is never looked at.
    EXPECT_STREQ(items[1], "b");
    // Ten bytes are compared, the final terminator included. The blank at index 4 is still there:
    // the scan stopped once "b" was ended at index 3.
    EXPECT_EQ(std::memcmp(text, "a\0b\0 c \"d", 10), 0);
}

// One call to next_arg: the argument it returns and where the cursor is left
// (nullptr: the cursor became none).
struct Step {
    const char* arg;
    const char* rest;
};

struct NextArgCase {
    const char* name;
    std::string text;
    std::vector<Step> steps;
};

// Two results differ from split_line. The character after a closing quote is kept, so "ab"cd gives
// ab and then cd, and an unclosed quote returns the rest of the text instead of failing. The
// cursor is left on the next argument with the blanks before it skipped, or becomes null if only
// blanks remain.
const NextArgCase next_arg_cases[] = {
    {"blank, word, quoted pair", " ab  \"cd\" \"ef\"", {{"ab", "\"cd\" \"ef\""}, {"cd", "\"ef\""}, {"ef", nullptr}}},
    {"unclosed quote returns the rest of the text", "x \"abc def", {{"x", "\"abc def"}, {"abc def", nullptr}}},
    {"character after a closing quote is kept", "\"ab\"cd", {{"ab", "cd"}, {"cd", nullptr}}},
    {"name then the rest of the line", "server_ports  7000 7001", {{"server_ports", "7000 7001"}, {"7000", "7001"}, {"7001", nullptr}}},
    {"trailing blanks end with a none cursor", "a b  ", {{"a", "b  "}, {"b", nullptr}}},
    {"quoted argument with blanks", "\"a b\" c", {{"a b", "c"}, {"c", nullptr}}},
    {"empty quoted argument", "\"\" x", {{"", "x"}, {"x", nullptr}}},
    {"quote inside an unquoted argument", "x\"y\" z", {{"x\"y\"", "z"}, {"z", nullptr}}},
    {"vertical tab does not end an argument", "a\vb c", {{"a\vb", "c"}, {"c", nullptr}}},
    {"tab, carriage return, newline end arguments", "a\tb\rc\nd", {{"a", "b\rc\nd"}, {"b", "c\nd"}, {"c", "d"}, {"d", nullptr}}},
    {"leading white space", " \t\v\fword", {{"word", nullptr}}},
    {"closing quote at the very end", "\"q\"", {{"q", nullptr}}},
};

class NextArg : public ::testing::TestWithParam<NextArgCase> {};

TEST_P(NextArg, TakesArgumentsOneByOne) {
    const NextArgCase& k = GetParam();
    std::vector<char> text(k.text.begin(), k.text.end());
    text.push_back('\0');
    char* cursor = text.data();
    for (size_t i = 0; i < k.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        char* arg = core::next_arg(&cursor);
        ASSERT_NE(arg, nullptr);
        EXPECT_STREQ(arg, k.steps[i].arg);
        // A null rest stands for a null cursor, which a string comparison with an empty text would
        // not express.
        if (k.steps[i].rest)
            EXPECT_STREQ(cursor, k.steps[i].rest);
        else
            EXPECT_EQ(cursor, nullptr);
    }
    // The last step leaves the cursor null, and a further call must accept that and return null
    // again.
    EXPECT_EQ(core::next_arg(&cursor), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextArg, ::testing::ValuesIn(next_arg_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A text of blanks only differs from a text whose last argument was just taken: null is returned,
// but the cursor stays where it was and does not become null. A null cursor and a null pointer to
// the cursor are accepted as well.
TEST(NextArgCursor, NothingLeftReturnsNoneAndLeavesTheCursor) {
    for (const char* blanks : {"", "   ", " \t\r\n\v\f"}) {
        std::string s = blanks;
        std::vector<char> text(s.begin(), s.end());
        text.push_back('\0');
        char* cursor = text.data();
        EXPECT_EQ(core::next_arg(&cursor), nullptr);
        EXPECT_EQ(cursor, text.data()) << "cursor moved on \"" << s << "\"";
    }
    char* none = nullptr;
    EXPECT_EQ(core::next_arg(&none), nullptr);
    EXPECT_EQ(core::next_arg(nullptr), nullptr);
}

TEST(NextArgCursor, RestOfTheLineIsKeptInPlace) {
    // Handlers take a name and keep the rest of the payload as it was written.
    char text[] = "dev1  \"a b\"  tail";
    char* cursor = text;
    EXPECT_STREQ(core::next_arg(&cursor), "dev1");
    // Index 6 is just behind "dev1" and both blanks. The inner double blanks further on are
    // untouched, as the equal text below shows.
    EXPECT_EQ(cursor, text + 6);
    EXPECT_STREQ(cursor, "\"a b\"  tail");
}

// Backslashes become slashes first, then a single trailing slash is dropped, so "/a//" keeps one
// and "/" becomes empty. The return value is the length before the cut: 11 for a text that ends up
// with 10 characters.
TEST(NormalizeDir, BackslashesAndOneTrailingSlash) {
    struct Case {
        const char* in;
        const char* out;
        int length_before;
    };
    const Case cases[] = {
        {"C:\\dir\\sub\\", "C:/dir/sub", 11},
        {"\\home\\user", "/home/user", 10},
        {"/", "", 1},
        {"\\", "", 1},
        {"/a//", "/a/", 4},
        {"/a\\\\", "/a/", 4},
        {"/home/user", "/home/user", 10},
        {"", "", 0},
    };
    for (const Case& k : cases) {
        char buf[64];
        std::strcpy(buf, k.in);
        EXPECT_EQ(core::normalize_dir(buf), k.length_before) << k.in;
        EXPECT_STREQ(buf, k.out) << k.in;
    }
}

// Each byte becomes two digits in the same buffer, so the caller has to provide twice the space.
// Byte i belongs at 2i and 2i + 1; a simple pass from the front would overwrite byte 1 before
// reading it.
TEST(ExpandHex, UpperCaseDigitsOverTheSameBuffer) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* digits;
    };
    const Case cases[] = {
        {{0x1F, 0xA0}, "1FA0"},
        {{0x00}, "00"},
        {{0xFF, 0x00, 0xAB, 0x09, 0x5C}, "FF00AB095C"},
        {{}, ""},
    };
    for (const Case& k : cases) {
        size_t n = k.bytes.size();
        // One extra '#' lies behind the digits as a guard. With no bytes at all the guard is the
        // whole buffer and must survive too.
        std::vector<unsigned char> buf(2 * n + 1, '#');
        std::copy(k.bytes.begin(), k.bytes.end(), buf.begin());
        core::expand_hex(buf.data(), static_cast<int>(n));
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(2 * n)), k.digits);
        EXPECT_EQ(buf[2 * n], '#') << "wrote a terminator or past the digits";
    }
}

TEST(ByteOrder, FieldsAreLowByteFirstOrHighByteFirstAsNamed) {
    unsigned char b[4];
    core::store_le16(b, 0x07FB);
    EXPECT_EQ(b[0], 0xFB);
    EXPECT_EQ(b[1], 0x07);
    EXPECT_EQ(core::load_le16(b), 0x07FB);
    core::store_le32(b, 0x11223344);
    EXPECT_EQ(std::memcmp(b, "\x44\x33\x22\x11", 4), 0);
    EXPECT_EQ(core::load_le32(b), 0x11223344u);
    core::store_be32(b, 0x11223344);
    EXPECT_EQ(std::memcmp(b, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(core::load_be32(b), 0x11223344u);
    // Every byte here is above 0x7F, so a load that went through signed char would smear sign bits
    // over the higher bytes and give a different number.
    const unsigned char high[4] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(core::load_le16(high), 0xFEFF);
    EXPECT_EQ(core::load_le32(high), 0xFCFDFEFFu);
    EXPECT_EQ(core::load_be32(high), 0xFFFEFDFCu);
}

}  // namespace
