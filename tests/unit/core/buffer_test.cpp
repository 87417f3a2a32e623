// The output queue's chain of 4096-byte nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"

namespace {

// Byte i depends on i + seed, so seed s continues the pattern of seed 0 from offset s. It repeats
// every 251 bytes, and 4096 is not a multiple of that, so a node out of place changes the text.
std::string pattern(size_t n, size_t seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) * 131 % 251);
    return s;
}

// Reports the bytes stored in each node, including those already consumed; contents below skips
// the consumed part.
std::vector<int> node_sizes(const core::Buffer* chain) {
    std::vector<int> sizes;
    for (; chain; chain = chain->next) sizes.push_back(chain->used);
    return sizes;
}

std::string contents(const core::Buffer* chain) {
    std::string s;
    for (; chain; chain = chain->next)
        s.append(reinterpret_cast<const char*>(chain->data) + chain->consumed,
                 static_cast<size_t>(chain->used - chain->consumed));
    return s;
}

TEST(BufferChain, NewNodeIsEmpty) {
    core::Buffer* b = core::buffer_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096);
    EXPECT_EQ(b->used, 0);
    EXPECT_EQ(b->consumed, 0);
    EXPECT_EQ(b->next, nullptr);
    core::buffer_free(b);
}

TEST(BufferChain, QueueFillsTheLastNodeBeforeAddingOne) {
    struct Case {
        const char* name;
        std::vector<int> pieces;
        std::vector<int> nodes;
    };
    const Case cases[] = {
        {"one piece across three nodes", {10000}, {4096, 4096, 1808}},
        {"pieces that straddle node boundaries", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
         {4096, 4096, 1808}},
        {"exactly one node", {4096}, {4096}},
        {"one byte more than a node", {4096, 1}, {4096, 1}},
        {"frames of a full reply", {2047, 2047, 2047}, {4096, 2045}},
        {"nothing", {0}, {}},
    };
    // In the full reply case two pieces take 4094 bytes, the third puts 2 more in the first node
    // and its remaining 2045 in a new one. Queueing zero bytes on a null chain leaves it null.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        core::Buffer* chain = nullptr;
        std::string all;
        for (int n : k.pieces) {
            // Seeding with the bytes queued so far makes the pieces one continuous pattern.
            std::string bytes = pattern(static_cast<size_t>(n), all.size());
            chain = core::buffer_queue(chain, bytes.data(), n);
            all += bytes;
        }
        EXPECT_EQ(node_sizes(chain), k.nodes);
        EXPECT_EQ(core::buffer_pending(chain), all.size());
        EXPECT_EQ(contents(chain), all);
        core::buffer_free(chain);
    }
}

TEST(BufferChain, ConsumeFreesEachNodeOnceItIsWritten) {
    std::string all = pattern(10000);
    core::Buffer* chain = core::buffer_queue(nullptr, all.data(), 10000);
    ASSERT_NE(chain, nullptr);
    // Kept so that the test can tell the existing node moving up from a copy of it.
    core::Buffer* second = chain->next;

    chain = core::buffer_consume(chain, 100);
    EXPECT_EQ(chain->consumed, 100);
    EXPECT_EQ(core::buffer_pending(chain), 9900u);
    EXPECT_EQ(contents(chain), all.substr(100));

    // The rest of the first node: it is freed and the second becomes the chain.
    chain = core::buffer_consume(chain, 3996);
    EXPECT_EQ(chain, second);
    EXPECT_EQ(core::buffer_pending(chain), 10000u - 4096u);
    EXPECT_EQ(contents(chain), all.substr(4096));

    // New bytes go to the last node even while the first is being drained.
    std::string more = pattern(3000, 7);
    chain = core::buffer_queue(chain, more.data(), 3000);
    // After the first node is freed, 4096 and 1808 bytes remain. The 3000 new ones fill the second
    // node with 2288 and leave 712 for a third.
    EXPECT_EQ(node_sizes(chain), (std::vector<int>{4096, 4096, 712}));
    EXPECT_EQ(contents(chain), all.substr(4096) + more);

    chain = core::buffer_consume(chain, 4096);
    chain = core::buffer_consume(chain, 4096);
    // The third node holds 712 bytes, so 12 stay pending. Consuming those frees the last node, and
    // the null result is the empty chain.
    chain = core::buffer_consume(chain, 700);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(core::buffer_pending(chain), 12u);
    chain = core::buffer_consume(chain, 12);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(core::buffer_pending(chain), 0u);
    EXPECT_EQ(core::buffer_consume(nullptr, 5), nullptr);
}

}  // namespace

namespace {

// A producer that writes in place: reserve room, write, commit what it wrote.
// Each step is (room asked for, bytes then committed, at most the room); 0
// committed is a producer that gave up. Nodes are of 8192 bytes.
TEST(BufferChain, ReservedRoomIsOnePieceAndOnlyCommittedBytesCount) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> steps;
        std::vector<int> nodes;  // used bytes of each node afterwards
    };
    const Case cases[] = {
        {"into an empty chain", {{2304, 1384}}, {1384}},
        {"the tail's room when it is large enough", {{2304, 1384}, {2304, 1384}, {2304, 100}}, {2868}},
        {"a new node when it is not", {{2304, 1384}, {7000, 7000}, {2304, 1384}}, {1384, 7000, 1384}},
        {"a node of its own size for more than a node", {{9000, 9000}, {100, 100}}, {9000, 100}},
        {"a gave-up reservation into an empty chain leaves none", {{2304, 0}}, {}},
        {"a gave-up reservation drops only the node it added", {{8000, 8000}, {2304, 0}}, {8000}},
        {"a gave-up reservation in the tail's room changes nothing", {{2304, 100}, {2304, 0}, {2304, 50}}, {150}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        core::Buffer* chain = nullptr;
        std::string all;
        for (auto [room, wrote] : k.steps) {
            unsigned char* p = core::buffer_reserve(&chain, room, 8192);
            ASSERT_NE(p, nullptr);
            std::string bytes = pattern(static_cast<size_t>(wrote), all.size());
            std::memcpy(p, bytes.data(), bytes.size());
            chain = core::buffer_commit(chain, wrote);
            all += bytes;
        }
        EXPECT_EQ(node_sizes(chain), k.nodes);
        EXPECT_EQ(core::buffer_pending(chain), all.size());
        EXPECT_EQ(contents(chain), all);
        // Plain appends go on behind the committed bytes.
        chain = core::buffer_queue(chain, "tail", 4);
        EXPECT_EQ(contents(chain), all + "tail");
        core::buffer_free(chain);
    }
}

}  // namespace
