// Lists of references and the case-insensitive hash table behind Users.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/list.h"

namespace {

using core::ListNode;

// Collects the values through the accumulator pointer that list_foreach hands to the callback, so
// the lambda needs no capture.
std::vector<int> to_vector(ListNode<int>* list) {
    std::vector<int> out;
    core::list_foreach<int, std::vector<int>>(list, [](int v, std::vector<int>* acc) { acc->push_back(v); }, &out);
    return out;
}

ListNode<int>* make_list(std::initializer_list<int> values) {
    ListNode<int>* list = nullptr;
    // The returned head has to be stored: the first append to a null list creates it.
    for (int v : values) list = core::list_append_data(list, v);
    return list;
}

TEST(List, AppendKeepsOrderAndPushPutsInFront) {
    ListNode<int>* list = make_list({1, 2, 3});
    list = core::list_push_data(list, 0);
    list = core::list_append(list, core::list_new(4));
    EXPECT_EQ(to_vector(list), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(core::list_count(list), 5);
    EXPECT_EQ(core::list_count<int>(nullptr), 0);
    core::list_free(list);
}

TEST(List, DeleteRemovesOnlyTheFirstMatchingNode) {
    struct Case {
        const char* name;
        std::initializer_list<int> before;
        int remove;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"head", {1, 2, 3}, 1, {2, 3}},
        {"middle", {1, 2, 3}, 2, {1, 3}},
        {"tail", {1, 2, 3}, 3, {1, 2}},
        {"first of duplicates", {5, 1, 5, 5}, 5, {1, 5, 5}},
        {"absent", {1, 2}, 9, {1, 2}},
        {"only node", {7}, 7, {}},
        {"empty list", {}, 7, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ListNode<int>* list = make_list(k.before);
        // Deleting the head changes the start of the list and deleting the only node gives null,
        // so the old pointer must be replaced by the result.
        list = core::list_delete(list, k.remove);
        EXPECT_EQ(to_vector(list), k.after);
        EXPECT_EQ(core::list_count(list), static_cast<int>(k.after.size()));
        core::list_free(list);
    }
}

TEST(List, FindReturnsTheFirstMatchingNode) {
    ListNode<int>* list = make_list({4, 8, 8, 15});
    ListNode<int>* found = core::list_find(list, 8);
    ASSERT_NE(found, nullptr);
    // The test compares node addresses, because the value 8 occurs twice and could not tell the
    // first match from the second.
    EXPECT_EQ(found, list->next);
    EXPECT_EQ(core::list_find(list, 4), list);
    EXPECT_EQ(core::list_find(list, 16), nullptr);
    EXPECT_EQ(core::list_find<int>(nullptr, 4), nullptr);
    core::list_free(list);
}

// A plain function pointer cannot carry a context, so the callback in the next test records what
// it sees here.
std::vector<int> Freed;

TEST(List, FreeCallsTheOperationOnEveryNodeInOrder) {
    Freed.clear();
    // The unary plus turns the lambda into a function pointer.
    core::list_free(make_list({3, 1, 2}), +[](int v) { Freed.push_back(v); });
    EXPECT_EQ(Freed, (std::vector<int>{3, 1, 2}));
    // A null list makes no calls, so the count stays at the three from before.
    core::list_free<int>(nullptr, +[](int v) { Freed.push_back(v); });
    EXPECT_EQ(Freed.size(), 3u);
}

// ---- hash table -------------------------------------------------------------

struct Item {
    // The key is stored in the item itself, so the pointer that add passes to hash_add stays valid
    // for as long as the item exists.
    std::string key;
    int id;
};
std::vector<int> Destroyed;
// The id is noted before the delete, which lets a test check both which items were destroyed and
// in what order.
void destroy_item(Item* it) {
    Destroyed.push_back(it->id);
    delete it;
}

class Hash : public ::testing::Test {
protected:
    // The record is global and would otherwise still hold the ids of the previous test.
    void SetUp() override { Destroyed.clear(); }
    void TearDown() override {
        // The table may already be null here, after a test that freed it, so free_hash has to
        // accept null.
        core::free_hash(table);
        table = nullptr;
    }
    // The table owns the new item and destroys it through destroy_item. Callers use the returned
    // pointer for comparison and must not delete it.
    Item* add(const char* key, int id) {
        auto* it = new Item{key, id};
        EXPECT_EQ(core::hash_add(table, it->key.c_str(), it), 0);
        return it;
    }
    std::vector<int> visit_order() {
        std::vector<int> ids;
        core::hash_foreach<Item, std::vector<int>>(
            table, [](Item* it, std::vector<int>* acc) { acc->push_back(it->id); }, &ids);
        return ids;
    }
    core::HashTable<Item>* table = nullptr;
};

TEST_F(Hash, ElfHashOfKnownKeys) {
    // Worked by hand:
    //   "MNGR" -> m 0x6d, n: 0x6d0+0x6e = 0x73e, g: 0x73e0+0x67 = 0x7447, r: 0x74470+0x72 = 0x744e2.
    //   "abcdefgh": after "abcdef" h = 0x6789ab6; g: 0x6789ab60+0x67 = 0x6789abc7, top nibble 6:
    //   h ^= 0x60, clear it -> 0x0789aba7; h: 0x789aba70+0x68 = 0x789abad8, top nibble 7:
    //   h ^= 0x70, clear it -> 0x089abaa8.
    struct Case {
        const char* key;
        uint32_t hash;
        unsigned bucket53;
    };
    const Case cases[] = {
        {"", 0x0, 0},
        {"a", 0x61, 44},
        {"A", 0x61, 44},
        {"ab", 0x672, 7},
        {"MNGR", 0x744e2, 22},
        {"mngr", 0x744e2, 22},
        {"MnGr", 0x744e2, 22},
        {"abcdefgh", 0x089abaa8, 48},
        {"ABCDEFGH", 0x089abaa8, 48},
        {"Networking", 0x0e7054f7, 0},
        {"ThisIsALongerKey01", 0x027fa2e1, 17},
    };
    table = core::hash_init<Item>(53, destroy_item);
    ASSERT_NE(table, nullptr);
    // The bucket is the hash modulo the bucket count. For "ab" the hash is 0x610 + 0x62 = 0x672,
    // or 1650, and 1650 = 31 x 53 + 7, so it belongs in bucket 7.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(core::elf_hash_nocase(k.key), k.hash);
        EXPECT_EQ(core::hash_bucket(table, k.key), k.bucket53);
    }
}

TEST_F(Hash, LookupAndRemoveIgnoreCase) {
    table = core::hash_init<Item>(53, destroy_item);
    Item* mngr = add("MNGR", 1);
    Item* dev = add("device-0001", 2);
    for (const char* k : {"MNGR", "mngr", "Mngr", "mNgR"}) EXPECT_EQ(core::hash_lookup(table, k), mngr) << k;
    EXPECT_EQ(core::hash_lookup(table, "DEVICE-0001"), dev);
    // A prefix, a longer key, an empty key and one that differs in the last character all miss, so
    // the whole key has to match.
    for (const char* k : {"MNG", "MNGRX", "", "device-0002"}) EXPECT_EQ(core::hash_lookup(table, k), nullptr) << k;
    EXPECT_EQ(core::hash_lookup(table, nullptr), nullptr);

    // Removal also destroys the value, so mngr dangles from here on. A second removal finds
    // nothing and returns -1 without touching the count.
    EXPECT_EQ(core::hash_remove(table, "mngr"), 0);
    EXPECT_EQ(Destroyed, (std::vector<int>{1}));
    EXPECT_EQ(core::hash_lookup(table, "MNGR"), nullptr);
    EXPECT_EQ(core::hash_remove(table, "MNGR"), -1);
    EXPECT_EQ(table->entry_count, 1);
    EXPECT_EQ(core::hash_lookup(table, "device-0001"), dev);
}

TEST_F(Hash, AddRefusesMissingArgumentsAndDoesNotCheckDuplicates) {
    table = core::hash_init<Item>(7, destroy_item);
    // This item lives on the stack, which works because each add below is refused: had the table
    // accepted it, destroy_item would delete memory that did not come from new.
    Item dummy{"x", 0};
    EXPECT_EQ(core::hash_add(table, nullptr, &dummy), -1);
    EXPECT_EQ(core::hash_add(table, "x", static_cast<Item*>(nullptr)), -1);
    EXPECT_EQ(core::hash_add(static_cast<core::HashTable<Item>*>(nullptr), "x", &dummy), -1);
    EXPECT_EQ(table->entry_count, 0);

    Item* older = add("key", 1);
    Item* newer = add("KEY", 2);
    EXPECT_EQ(table->entry_count, 2);
    // The most recent addition is at the front of the chain: found and removed first.
    EXPECT_EQ(core::hash_lookup(table, "key"), newer);
    // One removal takes one entry, so the older item with the same key becomes visible again.
    EXPECT_EQ(core::hash_remove(table, "key"), 0);
    EXPECT_EQ(Destroyed, (std::vector<int>{2}));
    EXPECT_EQ(core::hash_lookup(table, "key"), older);
}

// In 7 buckets: "b" 98 and "i" 105 fall in bucket 0, "c" 99 in bucket 1,
// "a" 97 and "h" 104 in bucket 6.
TEST_F(Hash, ForeachVisitsBucketZeroFirstAndEachChainFromTheNewest) {
    table = core::hash_init<Item>(7, destroy_item);
    add("a", 1);
    add("B", 2);
    add("c", 3);
    add("h", 4);
    add("I", 5);
    ASSERT_EQ(core::hash_bucket(table, "b"), 0u);
    ASSERT_EQ(core::hash_bucket(table, "i"), 0u);
    ASSERT_EQ(core::hash_bucket(table, "a"), 6u);
    ASSERT_EQ(core::hash_bucket(table, "h"), 6u);
    // Bucket 0 gives I (5) then B (2), bucket 1 gives c (3), and bucket 6 gives h (4) then a (1).
    // Within a bucket the later addition comes first.
    EXPECT_EQ(visit_order(), (std::vector<int>{5, 2, 3, 4, 1}));
}

TEST_F(Hash, ForeachOrderHoldsForManyKeys) {
    table = core::hash_init<Item>(53, destroy_item);
    std::vector<std::string> keys;
    // The id equals the position in keys, so it serves both to find an item's key again and to
    // tell which of two was added later. With 300 keys in 53 buckets, some chain must hold at
    // least 6.
    for (int i = 0; i < 300; ++i) {
        keys.push_back("Dev-" + std::to_string(i * 7919));
        add(keys.back().c_str(), i);
    }
    std::vector<int> order = visit_order();
    ASSERT_EQ(order.size(), keys.size());
    for (size_t k = 1; k < order.size(); ++k) {
        unsigned b0 = core::hash_bucket(table, keys[static_cast<size_t>(order[k - 1])].c_str());
        unsigned b1 = core::hash_bucket(table, keys[static_cast<size_t>(order[k])].c_str());
        // Bucket numbers may repeat but must not fall. Where two neighbours share a bucket, the
        // larger id, being the newer item, has to come first.
        ASSERT_LE(b0, b1) << "bucket order broken at " << k;
        if (b0 == b1) {
            ASSERT_GT(order[k - 1], order[k]) << "chain not newest first at " << k;
        }
    }
}

// The callback receives an item and the accumulator but not the table, so the table is passed
// through this global.
core::HashTable<Item>* Current;
void remove_self(Item* it, std::vector<int>* seen) {
    // The id is stored first, because hash_remove deletes the item. The key given to that call
    // lives inside the same item.
    seen->push_back(it->id);
    ASSERT_EQ(core::hash_remove(Current, it->key.c_str()), 0);
}

TEST_F(Hash, ForeachMayRemoveTheEntryItIsGiven) {
    table = core::hash_init<Item>(7, destroy_item);
    for (auto [k, id] : std::vector<std::pair<const char*, int>>{{"a", 1}, {"b", 2}, {"c", 3}, {"h", 4}, {"i", 5}, {"o", 6}})
        add(k, id);
    // "o" 111 is the third key of bucket 6.
    ASSERT_EQ(core::hash_bucket(table, "o"), 6u);
    Current = table;
    std::vector<int> seen;
    // The visited item is freed during its own callback, so hash_foreach must have the next entry
    // in hand before making the call.
    core::hash_foreach(table, remove_self, &seen);
    // "o" was added last and leads bucket 6, followed by "h" and "a". Removing the front, middle
    // and last entry of a chain are thus all covered.
    EXPECT_EQ(seen, (std::vector<int>{5, 2, 3, 6, 4, 1}));
    EXPECT_EQ(Destroyed, seen);
    EXPECT_EQ(table->entry_count, 0);
    // An emptied bucket must go back to null, or a later lookup would follow a pointer to freed
    // memory.
    for (unsigned b = 0; b < table->bucket_count; ++b) EXPECT_EQ(table->buckets[b], nullptr) << b;
}

TEST_F(Hash, FreeHashDestroysEveryValue) {
    table = core::hash_init<Item>(3, destroy_item);
    // The temporary key string lasts only for the call, which is enough because add copies it into
    // the item. Ten items in 3 buckets force chains of more than one entry.
    for (int i = 0; i < 10; ++i) add(("k" + std::to_string(i)).c_str(), i);
    core::free_hash(table);
    // Keeps TearDown from freeing the same table a second time.
    table = nullptr;
    // The order of destruction depends on the buckets, so it is sorted away; a missing or repeated
    // id would still show.
    std::sort(Destroyed.begin(), Destroyed.end());
    EXPECT_EQ(Destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
