// The layer beside iniparser 4.1: each case here is one where the library on
// its own behaves otherwise (rejects the whole file, keeps an empty key,
// joins lines, dumps extra empty lines, reads octal, prints to stderr).
#include <gtest/gtest.h>

#include "devconf/ini_layer.h"
#include "devconf_fixture.h"

namespace {

using devtest::DeviceRootTest;

class IniLayerTest : public DeviceRootTest {
protected:
    dictionary* load(const std::string& text) {
        std::string p = dev("/etc/test.ini");
        devtest::write_file(p, text);
        d_ = devconf::store_load(p);
        return d_;
    }
    std::string dump(const dictionary* d) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        devconf::store_dump_ini(d, f);
        std::fclose(f);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }
    void TearDown() override {
        if (d_) iniparser_freedict(d_);
        DeviceRootTest::TearDown();
    }
    dictionary* d_ = nullptr;
};

struct LineCase {
    const char* line;
    const char* value;  // null: the key is absent
};

TEST_F(IniLayerTest, EachLineFormStoresWhatTheStoreExpects) {
    const LineCase cases[] = {
        {"k = v", "v"},
        {"  K=v", "v"},
        {"k = \"  padded ; # \"", "  padded ; # "},
        {"k = 'single'   ; comment", "single"},
        {"k = a b ; comment", "a b"},
        {"k = a # comment", "a"},
        {"k = \"\"", ""},
        {"k = ''", ""},
        {"k = \"unclosed", "unclosed"},
        {"k = x\"y'z", "x\"y'z"},
        {"k =", nullptr},            // the library keeps an empty key
        {"k = ; only a comment", nullptr},
        {"k", nullptr},               // the library rejects the whole file
        {"= v", nullptr},
        {"[unclosed", nullptr},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        if (d_) iniparser_freedict(d_);
        ASSERT_NE(load(std::string("[S]\nbefore = 1\n") + c.line + "\nafter = 2\n"), nullptr);
        const char* got = iniparser_getstring(d_, "s:k", nullptr);
        if (c.value) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.value);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        EXPECT_STREQ(iniparser_getstring(d_, "s:before", "-"), "1");
        EXPECT_STREQ(iniparser_getstring(d_, "s:after", "-"), "2");
    }
}

TEST_F(IniLayerTest, SectionLinesAndLineEnds) {
    // A trailing backslash does not join the next line; text after ']' is a
    // comment; CR LF line ends are blanks.
    ASSERT_NE(load("[One] ; first\r\npath = c:\\dir\\\r\nnext = 1\r\n[ TWO ]\nk = 2\n"), nullptr);
    EXPECT_STREQ(iniparser_getstring(d_, "one:path", "-"), "c:\\dir\\");
    EXPECT_STREQ(iniparser_getstring(d_, "one:next", "-"), "1");
    EXPECT_STREQ(iniparser_getstring(d_, "two:k", "-"), "2");
}

TEST_F(IniLayerTest, MissingFileIsNoDictionaryAndNoMessage) {
    devtest::Captured out =
        devtest::capture_output([&] { EXPECT_EQ(devconf::store_load(dev("/etc/absent.ini")), nullptr); });
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, "");
}

TEST_F(IniLayerTest, DumpWritesSectionsWithoutTrailingEmptyLines) {
    ASSERT_NE(load("[a]\nx = 1\nempty = \"\"\n[b]\ny = two words\n"), nullptr);
    EXPECT_EQ(dump(d_),
              "\n[a]\n"
              "x                              = 1\n"
              "empty                          = \n"
              "\n[b]\n"
              "y                              = two words\n"
              "\n");
}

TEST_F(IniLayerTest, SetReplacesInPlaceAppendsNewKeysAndSkipsUnknownSections) {
    ASSERT_NE(load("[a]\nx = 1\ny = 2\n"), nullptr);
    iniparser_set(d_, "A:X", "10");
    iniparser_set(d_, "a:z", "3");
    iniparser_set(d_, "gone:k", "v");  // no such section: kept in memory, not dumped
    EXPECT_EQ(dump(d_),
              "\n[a]\n"
              "x                              = 10\n"
              "y                              = 2\n"
              "z                              = 3\n"
              "\n");
    EXPECT_STREQ(iniparser_getstring(d_, "gone:k", "-"), "v");
}

TEST_F(IniLayerTest, IntegersAreDecimal) {
    ASSERT_NE(load("[n]\noctal = 010\nhex = 0x10\nneg = -3\nword = abc\n"), nullptr);
    struct {
        const char* key;
        int want;
    } cases[] = {{"n:octal", 10}, {"n:hex", 0}, {"n:neg", -3}, {"n:word", 0}, {"n:absent", -9}, {"n", -9}};
    for (const auto& c : cases) EXPECT_EQ(devconf::store_getint(d_, c.key, -9), c.want) << c.key;
}

}  // namespace
