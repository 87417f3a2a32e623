// Byte-level cases of the manager's frame reader, name layer and argument
// quoting: streams are fed a byte at a time and in uneven pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "manager/wire.h"

namespace manager {
namespace {

// Pins the byte layout that the manager library reads and writes, from single frames up to named
// messages and quoted arguments. Two helpers build the input: one turns integers into raw bytes,
// the other encodes a frame and hands back its text. The encoder is first checked against literal
// bytes, because the reader tests then use its output as their input. The name layer puts a sender
// name in front of a whole inner frame, so its cases hold a second header inside the payload. The
// last tests cover the text forms: quoted arguments, menu rows and printable output.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    // The cast keeps the low eight bits, so 0xff becomes one byte even where char is signed. Zeros
    // are kept too, which a plain string literal would lose at the first NUL.
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string frame(uint16_t tag, const std::string& payload) {
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed encoding is
    // recorded and an empty string is returned instead.
    Result<std::string> f = encode_frame(tag, payload);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : std::string();
}

TEST(FrameEncoding, HeaderIsLengthThenTagLowByteFirst) {
    // The payload is 2 bytes long, so the length is 02 00, and tag 0x1234 is sent as 34 12. The
    // length does not count the 4 header bytes.
    EXPECT_EQ(frame(0x1234, "ab"), bytes({0x02, 0x00, 0x34, 0x12, 'a', 'b'}));
    EXPECT_EQ(frame(7, ""), bytes({0x00, 0x00, 0x07, 0x00}));
    // 0x0105 is 261 bytes, enough to need both length bytes: 05 then 01.
    std::string big(0x0105, 'x');
    EXPECT_EQ(frame(251, big).substr(0, 4), bytes({0x05, 0x01, 0xfb, 0x00}));
    // 65536 is one more than a 16-bit length can express, so the encoder must refuse it rather
    // than wrap round to 0.
    Result<std::string> too_big = encode_frame(1, std::string(65536, 'x'));
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().code, Errc::too_long);
}

// A stream of frames cut into pieces of every small size yields the same
// frames, in order, each exactly once.
TEST(FrameReaderTest, PiecesOfAnySizeGiveTheSameFrames) {
    std::vector<Frame> sent = {{7, ""},
                               {25, "\"admin\" \"ovek\""},
                               {0x0102, bytes({0, 1, 2, 0, 0xff})},
                               {212, ""},
                               {98, std::string(300, 'm')}};
    std::string stream;
    for (const Frame& f : sent) stream += frame(f.tag, f.payload);

    // Fed, or received straight into the reader's room (asked for more than
    // comes, as a socket read does) and taken as views without a copy.
    for (bool in_place : {false, true})
    for (size_t piece : {1, 2, 3, 4, 5, 7, 13, 64, 4096}) {
        SCOPED_TRACE("piece size " + std::to_string(piece) + (in_place ? ", in place" : ", fed"));
        FrameReader r;
        std::vector<Frame> got;
        for (size_t i = 0; i < stream.size(); i += piece) {
            size_t n = std::min(piece, stream.size() - i);
            if (in_place) {
                std::memcpy(r.space(n + 100), stream.data() + i, n);
                r.commit(n);
                while (std::optional<FrameReader::View> v = r.next_view())
                    got.push_back({v->tag, std::string(v->payload, v->size)});
            } else {
                r.feed(stream.data() + i, n);
                while (std::optional<Frame> f = r.next()) got.push_back(*f);
            }
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].tag, sent[i].tag);
            EXPECT_EQ(got[i].payload, sent[i].payload);
        }
        EXPECT_EQ(r.buffered(), 0u);
        EXPECT_FALSE(r.failed());
    }
}

// The 9 bytes arrive as 1, 3, 2 and 3. After the second piece the header is complete, yet next()
// must still wait for all 5 payload bytes.
TEST(FrameReaderTest, HeaderInOneAndThreeBytesThenPayloadInTwo) {
    std::string f = frame(300, "hello");
    FrameReader r;
    r.feed(f.data(), 1);
    EXPECT_FALSE(r.next());
    r.feed(f.data() + 1, 3);
    EXPECT_FALSE(r.next());
    r.feed(f.data() + 4, 2);
    EXPECT_FALSE(r.next());
    r.feed(f.data() + 6, 3);
    std::optional<Frame> got = r.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tag, 300);
    EXPECT_EQ(got->payload, "hello");
    EXPECT_FALSE(r.next());
}

// The limit is checked on the header alone, before the payload is awaited.
TEST(FrameReaderTest, OversizedHeaderFailsAtOnceAndStaysFailed) {
    FrameReader r(2048);
    // A payload of exactly the limit is still accepted; the header below goes one byte over it.
    std::string ok = frame(1, std::string(2048, 'a'));
    r.feed(ok.data(), ok.size());
    ASSERT_TRUE(r.next());
    std::string bad = bytes({0x01, 0x08, 0x05, 0x00});  // 2049 bytes announced
    r.feed(bad.data(), bad.size());
    EXPECT_FALSE(r.next());
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.bad_length(), 2049u);
    // This frame is well formed, but after a bad length the reader cannot know where the next
    // frame starts, so it must give out nothing more.
    std::string more = frame(2, "");
    r.feed(more.data(), more.size());
    EXPECT_FALSE(r.next());
}

TEST(NameLayer, WrapWritesNameBlankAndInnerFrame) {
    Result<std::string> w = name_wrap("MNGR", Frame{25, "x"});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, "MNGR " + bytes({0x01, 0x00, 0x19, 0x00, 'x'}));

    // The first blank ends the name, so a name that holds one could not be read back. Empty names
    // and names with a tab are refused as well.
    for (const char* bad : {"", "MY NAME", "tab\tname"}) {
        Result<std::string> r = name_wrap(bad, Frame{1, ""});
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().code, Errc::invalid_argument);
    }
}

// The sender, tag and inner fields are compared only when ok is true. The payload is a std::string
// because the inner header holds zero bytes.
struct UnwrapCase {
    const char* what;
    std::string payload;
    bool ok;
    std::string sender;
    uint16_t tag;
    std::string inner;
};

class NameUnwrap : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(NameUnwrap, Case) {
    const UnwrapCase& c = GetParam();
    Result<Message> m = name_unwrap(c.payload);
    // The error text is read only when there is an error, so a case that succeeds unexpectedly is
    // still reported properly.
    ASSERT_EQ(m.ok(), c.ok) << (m.ok() ? "" : m.error().text);
    if (!c.ok) {
        EXPECT_EQ(m.error().code, Errc::protocol);
        return;
    }
    EXPECT_EQ(m->sender, c.sender);
    EXPECT_EQ(m->tag, c.tag);
    EXPECT_EQ(m->payload, c.inner);
}

// In "a b " the name is just "a", so the inner header starts at "b ": bytes 0x62 0x20 announce
// 8290 bytes where 2 are left, and the payload is refused. Bytes after the announced inner length
// are dropped, as the padding case shows. Test names use the index because the descriptions hold
// blanks, which gtest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameUnwrap,
    ::testing::Values(
        UnwrapCase{"two-letter name, empty inner", "ab " + bytes({0, 0, 7, 0}), true, "ab", 7, ""},
        UnwrapCase{"agent's own name", "MNGR " + bytes({5, 0, 0xd3, 0}) + "hello", true, "MNGR", 211, "hello"},
        // A blank inside the inner header (length 32) is not part of the name.
        UnwrapCase{"blank in inner header", "a " + bytes({0x20, 0, 9, 0}) + std::string(32, 'z'), true, "a", 9,
                   std::string(32, 'z')},
        UnwrapCase{"padding after the inner frame", "x " + bytes({2, 0, 1, 0}) + "hi" + std::string(11, '\0'), true,
                   "x", 1, "hi"},
        UnwrapCase{"name ends at the first blank", "a b " + bytes({0, 0, 1, 0}), false, "", 0, ""},
        UnwrapCase{"empty", "", false, "", 0, ""},
        UnwrapCase{"no blank", "MNGR", false, "", 0, ""},
        UnwrapCase{"short inner header", "MNGR " + bytes({0, 0, 7}), false, "", 0, ""},
        UnwrapCase{"inner payload missing", "MNGR " + bytes({3, 0, 7, 0}) + "ab", false, "", 0, ""}),
    [](const ::testing::TestParamInfo<UnwrapCase>& i) { return "case" + std::to_string(i.index); });

TEST(NameLayer, RoundTripKeepsBinaryPayload) {
    // NUL, blank and quote bytes show that the inner payload is taken by its length and not
    // searched as text.
    std::string payload = bytes({0, ' ', 0xff, '"', 0});
    Result<std::string> w = name_wrap("10.0.0.2:logger", Frame{66, payload});
    ASSERT_TRUE(w.ok());
    Result<Message> m = name_unwrap(*w);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->sender, "10.0.0.2:logger");
    EXPECT_EQ(m->tag, 66);
    EXPECT_EQ(m->payload, payload);
}

// Each pair is a label and a value; only the values are sent. An empty value still yields a pair
// of quotes, so the arguments after it keep their position.
TEST(Quoting, ArgumentsInQuotesSeparatedByOneBlank) {
    Result<std::string> q = quote_args({{"user", "admin"}, {"password", "two words"}, {"empty", ""}});
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(*q, "\"admin\" \"two words\" \"\"");
}

TEST(Quoting, QuoteOrNulInAnArgumentIsRefusedNamingIt) {
    // The length 3 is needed for the NUL case, since the literal alone would stop after "a".
    struct {
        std::string value;
        const char* says;
    } cases[] = {{"pa\"ss", "double quote"}, {"\"", "double quote"}, {std::string("a\0b", 3), "NUL"}};
    for (const auto& c : cases) {
        // The first argument is good, so the error has to name the second one by its label.
        Result<std::string> q = quote_args({{"user", "admin"}, {"the password", c.value}});
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error().code, Errc::invalid_argument);
        EXPECT_NE(q.error().text.find("the password"), std::string::npos) << q.error().text;
        EXPECT_NE(q.error().text.find(c.says), std::string::npos) << q.error().text;
    }
}

TEST(MenuRow, ParsesIdAndQuotedName) {
    struct {
        const char* row;
        bool ok;
        int id;
        const char* name;
    } cases[] = {
        {"29 \"Controls/Auto Launch\"", true, 29, "Controls/Auto Launch"},
        {"1 \"Networking\"", true, 1, "Networking"},
        {"0 \"\"", true, 0, ""},
        {"29", false, 0, ""},
        {"x \"a\"", false, 0, ""},
        {"29 \"a", false, 0, ""},
        {"29 \"", false, 0, ""},
        {"29  \"a\"", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        std::optional<MenuEntry> e = parse_menu_row(c.row);
        ASSERT_EQ(e.has_value(), c.ok) << c.row;
        if (c.ok) {
            EXPECT_EQ(e->id, c.id);
            EXPECT_EQ(e->name, c.name);
        }
    }
}

TEST(Printable, EscapesWhatATerminalWouldNotShow) {
    EXPECT_EQ(printable("Times: 3"), "Times: 3");
    EXPECT_EQ(printable(bytes({'a', 0, 0x1b, 0xff, '\\'})), "a\\x00\\x1b\\xff\\");
    const struct {
        std::string in, out;
    } cases[] = {
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"a\rb\nc\td\x7f", "a\\rb\\nc\\td\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stays
        {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},              // C1 CSI, in UTF-8
        {"\x9b" "31m", "\\x9b" "31m"},                          // and as one byte
        {"\xc0\xaf", "\\xc0\\xaf"},                          // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe2\x82", "\\xe2\\x82"},                          // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.out) << c.out;
        EXPECT_EQ(printable(c.out), c.out) << "once is enough";
    }
}

}  // namespace
}  // namespace manager
