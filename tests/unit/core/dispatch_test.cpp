// The command table: sorted registration, binary-search lookup, the function
// menu, and dispatch with its class check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/loop.h"
#include "core_fixture.h"
#include "protocol/handler.h"

namespace {

using core::Connection;
using coretest::Calls;
using coretest::frame_bytes;
using coretest::hex;
using coretest::read_available;
using coretest::record_call;
using protocol::CommandEntry;

// Differs from record_call only by address, so a test can tell which of two registrations for one
// tag survived.
void other_handler(Connection*, uint16_t, uint16_t, char*) {}

class Dispatch : public coretest::CoreFixture {};

std::vector<uint32_t> tags_of(const CommandEntry* table, int size) {
    std::vector<uint32_t> tags;
    for (int i = 0; i < size; ++i) tags.push_back(table[i].tag);
    return tags;
}

// Tags 10 and 500 each appear twice, with another handler and mask the second time. Tags 0 and
// 0xFFFFFFFF pin the order as unsigned: a signed comparison would put 0xFFFFFFFF, read as -1,
// before 0.
TEST_F(Dispatch, HandlersAddKeepsTheTableSortedAndRefusesDuplicates) {
    CommandEntry* table = nullptr;
    int size = 0, capacity = 0;
    CommandEntry entries[] = {
        {500, record_call, 0x10, -1},        {10, record_call, protocol::CLASS_ANY, -1},
        {440, record_call, 0x10, -1},        {10, other_handler, 0x01, -1},
        {99, record_call, 0x06, -1},         {0xFFFFFFFFu, record_call, 0x10, -1},
        {0, record_call, 0x10, -1},          {500, other_handler, 0x02, -1},
    };
    ASSERT_EQ(protocol::handlers_add(entries, 8, table, size, capacity), 0);
    EXPECT_EQ(tags_of(table, size), (std::vector<uint32_t>{0, 10, 99, 440, 500, 0xFFFFFFFFu}));
    std::vector<int> status;
    // The outcome is written back into the caller's array: 0 for an added entry, 99 for a
    // duplicate. Starting from -1 shows that every entry was visited.
    for (const CommandEntry& e : entries) status.push_back(e.status);
    EXPECT_EQ(status, (std::vector<int>{0, 0, 0, 99, 0, 0, 0, 99}));
    // A refused duplicate changes nothing: the first registration's handler and mask stay.
    EXPECT_EQ(table[1].handler, record_call);
    EXPECT_EQ(table[1].class_mask, protocol::CLASS_ANY);
    EXPECT_EQ(table[4].handler, record_call);
    EXPECT_EQ(table[4].class_mask, 0x10u);
    for (int i = 0; i < size; ++i) EXPECT_EQ(table[i].status, 0);
    // Six entries fit in the first block of 32.
    EXPECT_EQ(capacity, 32);
    // The table grew from a null pointer through the reference arguments, so it belongs to this
    // test and not to the core.
    std::free(table);
}

TEST_F(Dispatch, HandlersAddGrowsByThirtyTwo) {
    CommandEntry* table = nullptr;
    int size = 0, capacity = 0;
    // 70 tags in a scrambled order.
    std::vector<CommandEntry> entries;
    // 37 and 70 share no factor, so i * 37 % 70 takes each value from 0 to 69 once. The tags begin
    // 5, 375, 45 and are all distinct, which is why none of the 70 may be refused.
    for (uint32_t i = 0; i < 70; ++i) entries.push_back({(i * 37) % 70 * 10 + 5, record_call, 0x10, -1});
    ASSERT_EQ(protocol::handlers_add(entries.data(), 70, table, size, capacity), 0);
    EXPECT_EQ(size, 70);
    // 70 entries outgrow 32 and 64, so the third block brings the capacity to 96.
    EXPECT_EQ(capacity, 96);
    std::vector<uint32_t> tags = tags_of(table, size);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
    std::free(table);
}

// The reference answer for the binary search: an index, or -1 when absent. The tags are unique, so
// the first match is the sole one.
int linear_find(const std::vector<uint32_t>& tags, uint32_t tag) {
    auto it = std::find(tags.begin(), tags.end(), tag);
    return it == tags.end() ? -1 : static_cast<int>(it - tags.begin());
}

TEST_F(Dispatch, FindHandlerAgreesWithLinearSearchForEverySize) {
    // Two tag layouts: gaps of three, and ones that reach both ends of the unsigned range.
    for (int layout = 0; layout < 2; ++layout) {
        // Covers the empty table, odd and even sizes, and sizes around powers of two, where a
        // midpoint or bound that is off by one would show.
        for (int size = 0; size <= 70; ++size) {
            SCOPED_TRACE("layout " + std::to_string(layout) + ", size " + std::to_string(size));
            std::vector<uint32_t> tags;
            for (int i = 0; i < size; ++i) tags.push_back(static_cast<uint32_t>(3 * i + 5));
            // Replacing only the ends keeps the list ascending, as the search requires. With a
            // single tag, just the 0 is placed.
            if (layout == 1 && size >= 1) tags.front() = 0;
            if (layout == 1 && size >= 2) tags.back() = 0xFFFFFFFFu;
            std::vector<CommandEntry> table;
            for (uint32_t t : tags) table.push_back({t, record_call, 0x10, 0});

            // The fixed probes sit at the ends of the unsigned range and on both sides of the sign
            // bit, where signed arithmetic would go wrong.
            std::vector<uint32_t> probes = {0, 1, 4, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
            // The last regular tag is 3 * size + 2, so this tries every tag, the gaps between them
            // and six values past the end. For size 70 that means tags up to 212 and probes up to
            // 218.
            for (int t = 0; t <= 3 * size + 8; ++t) probes.push_back(static_cast<uint32_t>(t));
            for (uint32_t p : probes)
                ASSERT_EQ(protocol::find_handler_in(table.data(), size, p), linear_find(tags, p)) << "tag " << p;
        }
    }
}

TEST_F(Dispatch, FindHandlerOnTheCommandTable) {
    for (uint32_t t : {0u, 1u, 211u, 0xFFFFFFFFu}) EXPECT_EQ(protocol::find_handler(t), -1) << "empty table, tag " << t;
    // Given out of order on purpose: the expected results below are positions in the sorted table
    // (11, 421, 576), not in this array.
    CommandEntry entries[] = {{421, record_call, 0x10, 0}, {11, record_call, protocol::CLASS_ANY, 0},
                              {576, record_call, 0x10, 0}};
    protocol::tcp_handlers_add(21, "System", entries, 3, nullptr);
    EXPECT_EQ(protocol::find_handler(11), 0);
    EXPECT_EQ(protocol::find_handler(421), 1);
    EXPECT_EQ(protocol::find_handler(576), 2);
    // Apart from the two extremes, these are the direct neighbours of the registered tags, so a
    // search that settles for the nearest entry fails.
    for (uint32_t t : {0u, 10u, 12u, 420u, 422u, 575u, 577u, 0xFFFFFFFFu}) EXPECT_EQ(protocol::find_handler(t), -1) << t;
}

TEST_F(Dispatch, LookupStopsOnceATerminationSignalIsRecorded) {
    std::vector<CommandEntry> table;
    // Tag t lies at index t - 1. The middle of 15 entries is index 7, so tag 8 is met by the first
    // probe, while tag 1 needs several more.
    for (uint32_t t = 1; t <= 15; ++t) table.push_back({t, record_call, 0x10, 0});
    core::SigCaught = 1;
    EXPECT_EQ(protocol::find_handler_in(table.data(), 15, 8), 7) << "the first probe still answers";
    // Tag 1 is in the table, yet -1 comes back because the search gives up between probes. While
    // SigCaught is set, -1 therefore does not prove that a tag is unregistered.
    EXPECT_EQ(protocol::find_handler_in(table.data(), 15, 1), -1);
    core::SigCaught = 0;
    EXPECT_EQ(protocol::find_handler_in(table.data(), 15, 1), 0);
}

TEST_F(Dispatch, TcpHandlersAddAndTheMenu) {
    CommandEntry first[] = {{280, record_call, 0x06, -1}, {283, record_call, 0x06, -1}, {285, record_call, 0x06, -1}};
    // The return value is the negated number of entries added, so 0 means that nothing was new.
    EXPECT_EQ(protocol::tcp_handlers_add(22, "File Manager", first, 3, nullptr), -3);
    EXPECT_EQ(protocol::Protocol_Size, 3);

    // A module whose commands are all present adds no entry and no second menu row.
    CommandEntry again[] = {{283, record_call, 0x06, -1}, {280, record_call, 0x06, -1}};
    EXPECT_EQ(protocol::tcp_handlers_add(22, "File Manager", again, 2, nullptr), 0);
    EXPECT_EQ(again[0].status, 99);
    EXPECT_EQ(again[1].status, 99);

    CommandEntry unnamed[] = {{90, record_call, 0x04, -1}};
    // An unnamed module still registers its commands but must not show up in the menu read below.
    EXPECT_EQ(protocol::tcp_handlers_add(0, nullptr, unnamed, 1, nullptr), -1);

    // One new tag of two is enough for a menu row.
    CommandEntry partly[] = {{285, record_call, 0x06, -1}, {501, record_call, 0x10, -1}};
    EXPECT_EQ(protocol::tcp_handlers_add(1, "Networking", partly, 2, nullptr), -1);
    EXPECT_EQ(partly[0].status, 99);
    EXPECT_EQ(partly[1].status, 0);
    // Three from the first call, one unnamed and one from the partly new module; the refused
    // duplicates do not count.
    EXPECT_EQ(protocol::Protocol_Size, 5);

    int peer;
    Connection* c = connect_pair(&peer);
    protocol::fmenu_query(c, 0, 0, nullptr);
    // Each row is a frame with tag 211 (D3 00), and an empty frame with tag 212 (D4 00) ends the
    // list. The first length is 0x11 because 22, a blank and the quoted name take 17 bytes.
    EXPECT_EQ(read_available(peer), hex("11 00 D3 00") + "22 \"File Manager\"" + hex("0E 00 D3 00") +
                                        "1 \"Networking\"" + hex("00 00 D4 00"));
}

TEST_F(Dispatch, FmenuQueryListsNamedEntriesInRegistrationOrder) {
    // The numbers descend, so a menu sorted by number would fail. The entry numbered 11 has no
    // name and is left out like the one numbered 0: the name decides, not the number.
    protocol::fmenu_add(29, "Controls/Auto Launch", nullptr);
    protocol::fmenu_add(0, nullptr, nullptr);
    protocol::fmenu_add(28, "Serial Port", nullptr);
    protocol::fmenu_add(11, nullptr, nullptr);
    protocol::fmenu_add(21, "System", nullptr);
    int peer;
    Connection* c = connect_pair(&peer);
    protocol::fmenu_query(c, 0, 0, nullptr);
    std::string expected = frame_bytes(211, "29 \"Controls/Auto Launch\"") + frame_bytes(211, "28 \"Serial Port\"") +
                           frame_bytes(211, "21 \"System\"") + frame_bytes(212, "");
    EXPECT_EQ(read_available(peer), expected);
    // Checks frame_bytes itself against a literal header: 25 bytes of text give 19 00. Otherwise
    // an encoding error shared by both sides could pass unnoticed.
    EXPECT_EQ(expected.substr(0, 4), hex("19 00 D3 00"));
}

// Global because release operations are plain function pointers: the unary plus converts a lambda
// to one, which works only without captures.
std::vector<int> Released;

TEST_F(Dispatch, HandlerReleaseCallsReleaseOperationsInMenuOrder) {
    // The fixture does not reset this list, so a repeated run in the same process would otherwise
    // start with old entries.
    Released.clear();
    protocol::fmenu_add(0, nullptr, +[] { Released.push_back(1); });
    // Has no release operation, so the walk must step over a null pointer between 1 and 3.
    protocol::fmenu_add(5, "Five", nullptr);
    protocol::fmenu_add(0, nullptr, +[] { Released.push_back(3); });
    CommandEntry e[] = {{7, record_call, 0x10, -1}};
    protocol::tcp_handlers_add(0, nullptr, e, 1, +[] { Released.push_back(4); });
    protocol::handler_release();
    EXPECT_EQ(Released, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(protocol::Protocol, nullptr);
    EXPECT_EQ(protocol::Protocol_Size, 0);
    // Lookup has to work on the released table too: pointer and size are reset together, so the
    // search finds nothing instead of reading freed memory.
    EXPECT_EQ(protocol::find_handler(7), -1);
    int peer;
    Connection* c = connect_pair(&peer);
    protocol::fmenu_query(c, 0, 0, nullptr);
    EXPECT_EQ(read_available(peer), hex("00 00 D4 00")) << "the menu was not emptied";
}

TEST_F(Dispatch, ClassMaskDecidesWhetherTheHandlerRuns) {
    // Single bits, combinations, the any-class mask and 0, which admits no class at all.
    const uint32_t masks[] = {0x01, 0x02, 0x04, 0x06, 0x08, 0x10, 0x18, 0x1e, protocol::CLASS_ANY, 0};
    std::vector<CommandEntry> entries;
    // The tag encodes the position of the mask, so tag 1003 exercises masks[3], which is 0x06.
    for (uint32_t m = 0; m < std::size(masks); ++m) entries.push_back({1000 + m, record_call, masks[m], -1});
    protocol::tcp_handlers_add(0, nullptr, entries.data(), static_cast<int>(entries.size()), nullptr);

    const uint8_t classes[] = {core::CONN_NEW, core::CONN_USERAPP, core::CONN_PROXY, core::CONN_REMOTE,
                               core::CONN_LOGGED_IN};
    for (uint8_t cls : classes) {
        int peer;
        Connection* c = connect_pair(&peer, cls);
        for (uint32_t m = 0; m < std::size(masks); ++m) {
            Calls.clear();
            char payload[] = "arg";
            protocol::dispatch_command(c, static_cast<uint16_t>(1000 + m), 3, payload);
            // One shared bit is enough: mask 0x06 admits a class of 0x02 or 0x04 and refuses 0x10.
            bool allowed = (cls & masks[m]) != 0;
            EXPECT_EQ(Calls.size(), allowed ? 1u : 0u) << "class " << int(cls) << ", mask " << masks[m];
            EXPECT_STREQ(payload, "arg");
        }
        // record_call sends nothing, so any byte here would come from dispatch itself.
        EXPECT_EQ(read_available(peer), "") << "a refused command is never answered";
        EXPECT_FALSE(c->dead()) << "a refused command keeps the connection";
    }
}

TEST_F(Dispatch, PayloadIsNulTerminatedDuringTheCallAndRestoredAfter) {
    CommandEntry e[] = {{300, record_call, protocol::CLASS_ANY, -1}};
    protocol::tcp_handlers_add(0, nullptr, e, 1, nullptr);
    int peer;
    Connection* c = connect_pair(&peer);

    char buf[] = "helloXYZ";
    // The length stops short of the text, so the terminator has to overwrite the X at index 5 for
    // the call. That byte may be the start of the next frame, hence the check that it is put back.
    protocol::dispatch_command(c, 300, 5, buf);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].text, "hello");
    EXPECT_EQ(Calls[0].length, 5);
    EXPECT_EQ(Calls[0].tag, 300);
    EXPECT_EQ(Calls[0].conn, c);
    EXPECT_EQ(std::string(buf), "helloXYZ");

    // Binary payloads: the length counts, an inner NUL does not end them.
    char bin[] = {'a', '\0', 'b', '!', '\0'};
    protocol::dispatch_command(c, 300, 3, bin);
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[1].bytes, std::string("a\0b", 3));
    EXPECT_EQ(bin[3], '!');

    // With length 0 the terminator lands on the first byte, so even an empty payload needs one
    // writable byte behind it.
    char empty[] = "Q";
    protocol::dispatch_command(c, 300, 0, empty);
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_EQ(Calls[2].text, "");
    EXPECT_EQ(empty[0], 'Q');
}

TEST_F(Dispatch, PayloadsAbove2048AreIgnored) {
    CommandEntry e[] = {{300, record_call, protocol::CLASS_ANY, -1}};
    protocol::tcp_handlers_add(0, nullptr, e, 1, nullptr);
    int peer;
    Connection* c = connect_pair(&peer);
    // Larger than either length and free of NULs, so the text length recorded below can only come
    // from the terminator dispatch places.
    std::vector<char> buf(4000, 'p');
    protocol::dispatch_command(c, 300, 2049, buf.data());
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(buf[2049], 'p') << "an ignored payload must not be touched";
    // The limit is inclusive: 2048 bytes still run, with index 2048 borrowed for the terminator.
    protocol::dispatch_command(c, 300, 2048, buf.data());
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].text.size(), 2048u);
    EXPECT_EQ(buf[2048], 'p');
}

TEST_F(Dispatch, SenderOrTargetAppliesToOneCommand) {
    CommandEntry e[] = {{440, record_call, 0x10, -1}};
    protocol::tcp_handlers_add(0, nullptr, e, 1, nullptr);
    int peer;
    Connection* c = connect_pair(&peer);
    core::change_sender_or_target(c, "dev-7");
    char payload[] = "name";
    protocol::dispatch_command(c, 440, 4, payload);
    ASSERT_EQ(Calls.size(), 1u);
    // The handler still sees the value; dispatch clears it only after the call, so it cannot leak
    // into the next command.
    EXPECT_EQ(Calls[0].sender, "dev-7");
    EXPECT_EQ(c->sender_or_target, nullptr);
}

Connection* Closer;
// Destroys the connection while dispatch_command is still on the stack and has its own cleanup to
// do on it.
void close_own_connection(Connection* c, uint16_t, uint16_t, char*) {
    Closer = c;
    core::destroy_connection(c);
}

TEST_F(Dispatch, HandlerMayCloseItsConnection) {
    CommandEntry e[] = {{404, close_own_connection, 0x10, -1}};
    protocol::tcp_handlers_add(0, nullptr, e, 1, nullptr);
    int peer;
    Connection* c = connect_pair(&peer);
    core::change_sender_or_target(c, "x");
    char payload[] = "1";
    protocol::dispatch_command(c, 404, 1, payload);
    EXPECT_EQ(Closer, c);
    // The record is read after its destruction, so destroy_connection must leave the memory in
    // place at least until dispatch has returned.
    EXPECT_TRUE(c->dead());
    EXPECT_EQ(c->sender_or_target, nullptr);
    // The payload buffer is the caller's, so its borrowed byte is restored even when the
    // connection is gone.
    EXPECT_STREQ(payload, "1");
}

}  // namespace
