// The manager's readings of the agent's text replies: argument splitting,
// directory rows, transfer numbers and chunks, progress reports, interface
// settings, addresses and path normalisation. Each table holds the shapes the
// agent sends and the malformed ones that must not be taken for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manager/files.h"
#include "manager/network.h"
#include "manager/transfer.h"
#include "manager/wire.h"

namespace manager {
namespace {

// The table pins how the text is cut: blanks and tabs separate arguments, a run of them counts
// once, and quotes keep blanks inside an argument or make an empty one. An unclosed quote gives
// nullopt for the whole text, not the arguments read so far, while empty text is a valid empty
// list.
TEST(SplitArgs, ReadsLikeTheAgent) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> args;
    };
    const Case cases[] = {
        {"", std::vector<std::string>{}},
        {"a b  c", std::vector<std::string>{"a", "b", "c"}},
        {"\"\" \"two words\" x", std::vector<std::string>{"", "two words", "x"}},
        {"  \"a\"\t\"b\"", std::vector<std::string>{"a", "b"}},
        {"1 \"eth1\" \"\" \"\" \"\" 0", std::vector<std::string>{"1", "eth1", "", "", "", "0"}},
        {"\"open", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_args(c.text), c.args);
    }
    // With a limit of 2 the reading stops after "b"; "c d" is dropped, not joined to the last
    // argument.
    EXPECT_EQ(split_args("a b c d", 2), (std::vector<std::string>{"a", "b"}));
}

TEST(DirEntryRow, AttributesSizeNameAndTime) {
    std::optional<DirEntry> e = parse_dir_entry("1 4096 \"sub dir\" \"12/21/2026 11:03 AM\"");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->directory);
    EXPECT_EQ(e->size, 4096u);
    EXPECT_EQ(e->name, "sub dir");
    EXPECT_EQ(e->modified, "12/21/2026 11:03 AM");
    // The time has no quote, so a name with quotes still reads.
    e = parse_dir_entry("0 4294967295 \"a\" \"b\" \"01/02/2026 01:00 PM\"");
    // The size is 4294967295, the largest 32-bit value; the bad rows below hold the next one up,
    // which is refused.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "a\" \"b");
    EXPECT_EQ(e->size, 4294967295u);
    // Empty quotes are valid for both name and time; what may not be missing is the quotes
    // themselves.
    e = parse_dir_entry("0 0 \"\" \"\"");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "");
    // The leading number must be 0 or 1, so 2 and x fail. The last row has two blanks after it:
    // unlike split_args, this reader takes exactly one blank between fields.
    for (const char* bad : {"", "2 1 \"a\" \"t\"", "0 4294967296 \"a\" \"t\"", "0 1 a t", "0 1 \"a\"", "x 1 \"a\" \"t\"",
                            "0  1 \"a\" \"t\""})
        EXPECT_FALSE(parse_dir_entry(bad)) << bad;
}

// The listing's 12-hour clock as ISO 8601: midnight and noon are the cases.
TEST(DirEntryRow, ModifiedAsIso8601) {
    const struct {
        const char* text;
        std::optional<std::string> iso;
    } cases[] = {
        {"12/21/2026 11:03 AM", "2026-12-21T11:03"}, {"12/21/2026 11:03 PM", "2026-12-21T23:03"},
        {"01/02/2026 12:00 AM", "2026-01-02T00:00"}, {"01/02/2026 12:59 PM", "2026-01-02T12:59"},
        {"07/04/1999 01:30 PM", "1999-07-04T13:30"}, {"", std::nullopt},
        {"13/01/2026 01:00 AM", std::nullopt},       {"12/21/2026 00:03 AM", std::nullopt},
        {"12/21/2026 11:60 AM", std::nullopt},       {"12/21/2026 11:03 XM", std::nullopt},
        {"12/21/2026 11:03", std::nullopt},          {"2026-12-21T11:03", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_modified(c.text), c.iso) << c.text;
}

TEST(TransferTexts, NumbersChunksAndProgress) {
    std::optional<Numbered> n = parse_numbered("4242 fail to open file /tmp/x");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->number, 4242u);
    EXPECT_EQ(n->rest, "fail to open file /tmp/x");
    EXPECT_FALSE(parse_numbered(""));
    // 4294967296 is one more than 32 bits hold, so it is refused instead of wrapping to 0.
    EXPECT_FALSE(parse_numbered("4294967296 x"));
    // Digits must run right up to the blank; "12a" is not read as 12.
    EXPECT_FALSE(parse_numbered("12a 1"));

    // The explicit length of 5 keeps both zero bytes; built from the bare literal, the string
    // would stop after "a". The chunk must come back with its zeros and its own blank untouched.
    std::string payload = std::string("7 ") + std::string("a\0b \0", 5);
    std::optional<Chunk> c = parse_chunk(payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->number, 7u);
    EXPECT_EQ(c->data, std::string_view("a\0b \0", 5));
    // The blank ends the number, so "7 " is chunk 7 with no data, while "7" alone is no chunk.
    EXPECT_TRUE(parse_chunk("7 ")->data.empty());
    EXPECT_FALSE(parse_chunk("7"));
    // The prefix of the number and its blank leaves the rest of 1320 bytes.
    EXPECT_EQ(chunk_capacity(1), 1320u - 4 - 2);
    // Ten digits and a blank take 11 bytes, which leaves 1305 for data; the number 1 takes 2 and
    // leaves 1314.
    EXPECT_EQ(chunk_capacity(4294967295u), 1320u - 4 - 11);

    std::optional<AgentProgress> p = parse_agent_progress("127.0.0.5 99 4 1000 500 \"/tmp/a b\"");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "127.0.0.5");
    EXPECT_EQ(p->number, 99u);
    EXPECT_EQ(p->state, 4);
    EXPECT_EQ(p->size, 1000u);
    EXPECT_EQ(p->done, 500u);
    EXPECT_EQ(p->path, "/tmp/a b");
    // In turn: no path, an argument after the path, state 7, and a number that is not one.
    for (const char* bad : {"n 1 4 10 5", "n 1 4 10 5 \"p\" x", "n 1 7 10 5 \"p\"", "n x 4 10 5 \"p\""})
        EXPECT_FALSE(parse_agent_progress(bad)) << bad;
}

TEST(InterfaceSettingsReply, FieldsInOrder) {
    std::optional<InterfaceSettings> i =
        parse_interface_settings("1 \"eth1\" \"10.1.2.3\" \"255.255.0.0\" \"\" 0");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->index, 1);
    EXPECT_EQ(i->name, "eth1");
    EXPECT_EQ(i->address, "10.1.2.3");
    EXPECT_EQ(i->netmask, "255.255.0.0");
    EXPECT_EQ(i->gateway, "");
    EXPECT_EQ(i->dhcp, "0");
    // A store without the flag leaves it out.
    i = parse_interface_settings("0 \"eth0\" \"\" \"\" \"\" ");
    // Five arguments are enough: the blank after the last quotes adds none, and the flag stays
    // empty.
    ASSERT_TRUE(i);
    EXPECT_EQ(i->dhcp, "");
    EXPECT_FALSE(parse_interface_settings("x \"eth0\" \"\" \"\" \"\" 0"));
    // Three arguments are too few, since just the flag may be left out.
    EXPECT_FALSE(parse_interface_settings("0 \"eth0\" \"\""));
}

TEST(Addresses, StrictDottedDecimal) {
    for (const char* good : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "192.168.126.254"})
        EXPECT_TRUE(is_ipv4(good)) << good;
    // A part with a leading zero, such as 01, is refused, as is text after the last part, be it
    // one blank or ";x".
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..3.4", "1.2.3.4;x",
                            "a.b.c.d", "1234.1.1.1", "1.2.3."})
        EXPECT_FALSE(is_ipv4(bad)) << bad;

    // The one bits of a mask must run unbroken from the top, and no ones or 32 ones also count.
    for (const char* good : {"0.0.0.0", "128.0.0.0", "255.255.240.0", "255.255.255.254", "255.255.255.255"})
        EXPECT_TRUE(is_netmask(good)) << good;
    // 253 is 11111101 in binary, so the last part of the second mask has a gap in its ones.
    for (const char* bad : {"255.0.255.0", "255.255.255.253", "0.0.0.1", "127.0.0.0", "255.255.0"})
        EXPECT_FALSE(is_netmask(bad)) << bad;

    InterfaceSettings s{1, "eth1", "10.1.2.3", "255.255.0.0", "", "0"};
    EXPECT_TRUE(check_interface_settings(s).ok());
    s.netmask = "255.0.255.0";
    EXPECT_FALSE(check_interface_settings(s).ok());
    s.netmask = "255.255.0.0";
    s.dhcp = "1";
    // With the flag at "1" empty address and mask pass; the same empty fields fail below once it
    // is "0".
    s.address = s.netmask = "";
    EXPECT_TRUE(check_interface_settings(s).ok()) << "DHCP may leave the address to the server";
    s.dhcp = "0";
    EXPECT_FALSE(check_interface_settings(s).ok());
    // Address, mask and flag are those accepted above for eth1, so the refusal is due to the
    // interface, number 2.
    s = {2, "eth2", "10.1.2.3", "255.255.0.0", "", "0"};
    EXPECT_FALSE(check_interface_settings(s).ok());
    s = {0, "eth0", "10.1.2.3", "255.255.0.0", "10.1.0.1", "yes"};
    EXPECT_FALSE(check_interface_settings(s).ok());

    std::vector<std::string> five = {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"};
    EXPECT_TRUE(check_dns_servers(std::span(five).first(4)).ok());
    EXPECT_FALSE(check_dns_servers(std::vector<std::string>{"1.1.1.1", "0.0.0.0"}).ok());
    EXPECT_FALSE(check_dns_servers(five).ok());
}

TEST(DevicePaths, NormalisedAsTheAgentDoes) {
    EXPECT_EQ(normalize_path("\\tmp\\a\\"), "/tmp/a");
    // The root is a lone trailing slash, so it becomes the empty string.
    EXPECT_EQ(normalize_path("/"), "");
    EXPECT_EQ(normalize_path("/tmp//"), "/tmp/");  // one trailing slash only
    // The cut is at the last slash. The parent of "/b" stays "/" and a bare name has an empty
    // parent.
    EXPECT_EQ(split_path("/a/b"), (std::pair<std::string, std::string>{"/a", "b"}));
    EXPECT_EQ(split_path("/b"), (std::pair<std::string, std::string>{"/", "b"}));
    EXPECT_EQ(split_path("b"), (std::pair<std::string, std::string>{"", "b"}));
    // One slash and 254 letters make 255 bytes, the longest path that passes; 256 are refused
    // below.
    EXPECT_TRUE(path_argument("p", "/" + std::string(254, 'a')).ok());
    EXPECT_TRUE(path_argument("p", "/" + std::string(254, 'a') + "/").ok()) << "the trailing slash is dropped first";
    EXPECT_FALSE(path_argument("p", "/" + std::string(255, 'a')).ok());
    // The result comes back in quotes, so a path with a blank stays one argument for a reader like
    // split_args.
    EXPECT_EQ(*path_argument("p", "/a b"), "\"/a b\"");
}

}  // namespace
}  // namespace manager
