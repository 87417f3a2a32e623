// Registered names (Users): who may register, and what a registration does
// to its connection.
#include <gtest/gtest.h>

#include <string>

#include "core/loop.h"
#include "core_fixture.h"

namespace {

using core::Connection;
using core::UserEntry;

// Registers names through core::user_new and drops them through core::remove_user or the reaping
// of a connection, then checks the outcome in the returned entry, in the table core::Users and in
// the connection's own user and conn_class fields. The table is shared by all connections, and one
// connection may own several entries while its user field points to just one of them. Entry counts
// are compared as absolute numbers, so a test must start with an empty table.
class Users : public coretest::CoreFixture {};

TEST_F(Users, NamesWithWhiteSpaceOrQuotesAreRefused) {
    int peer;
    Connection* c = connect_pair(&peer, core::CONN_NEW);
    const char* refused[] = {"a b", "a\tb", "a\nb", "a\vb", "a\fb", "a\rb", "a\"b", "\"", " lead", "trail "};
    // The bad character stands in the middle, at the start, at the end or alone, so a check of
    // just one position would not pass.
    for (const char* name : refused) {
        EXPECT_EQ(core::user_new(c, name, nullptr, 0, core::CONN_PROXY), nullptr) << "accepted \"" << name << "\"";
    }
    EXPECT_EQ(core::Users->entry_count, 0);
    EXPECT_EQ(c->user, nullptr);
    EXPECT_EQ(c->conn_class, core::CONN_NEW) << "a refused name must not change the class";
}

TEST_F(Users, DuplicatesAreRefusedWithoutRegardToCase) {
    int peer;
    Connection* c = connect_pair(&peer);
    UserEntry* mngr = core::user_new(c, "mngr", nullptr, 0, core::CONN_PROXY);
    ASSERT_NE(mngr, nullptr);
    for (const char* again : {"mngr", "MNGR", "Mngr"})
        EXPECT_EQ(core::user_new(c, again, nullptr, 0, core::CONN_PROXY), nullptr) << again;
    // Whole names are compared: "mngr2" begins with a taken name but is a name of its own, which
    // brings the count to 2.
    EXPECT_NE(core::user_new(c, "mngr2", nullptr, 0, core::CONN_PROXY), nullptr);
    EXPECT_EQ(core::Users->entry_count, 2);
    EXPECT_EQ(core::hash_lookup(core::Users, "MNGR"), mngr);
}

TEST_F(Users, EntryFields) {
    int peer;
    Connection* c = connect_pair(&peer);
    char name[] = "device-01";
    UserEntry* e = core::user_new(c, name, "lab", 3, core::CONN_REMOTE);
    ASSERT_NE(e, nullptr);
    name[0] = 'X';  // the entry keeps its own copy
    EXPECT_STREQ(e->name, "device-01");
    EXPECT_EQ(core::hash_lookup(core::Users, "DEVICE-01"), e);
    EXPECT_STREQ(e->group, "lab");
    // Compares pointers, not text: the entry must point to the very string that device_group_find
    // returns.
    EXPECT_EQ(e->group, core::device_group_find("lab")) << "entries share their group's string";
    // The announce argument 3 is binary 11, so its lowest bit is set; the 2 passed for device-02
    // is binary 10 and gives false.
    EXPECT_TRUE(e->announce);
    EXPECT_EQ(e->user_class, core::CONN_REMOTE);
    EXPECT_EQ(e->connection, c);
    EXPECT_EQ(e->local_nick, nullptr);

    UserEntry* f = core::user_new(c, "device-02", nullptr, 2, core::CONN_REMOTE);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->announce) << "only the lowest bit of announce counts";
    EXPECT_STREQ(f->group, "MNGR") << "a missing group is the group MNGR";
}

TEST_F(Users, OnlyTheFirstRegistrationSetsTheConnectionsClass) {
    int peer;
    Connection* c = connect_pair(&peer, core::CONN_NEW);
    UserEntry* own = core::user_new(c, "app1", nullptr, 0, core::CONN_USERAPP);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(c->user, own);
    EXPECT_EQ(c->conn_class, core::CONN_USERAPP);

    UserEntry* other = core::user_new(c, "app1-nick", nullptr, 0, core::CONN_PROXY);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->user_class, core::CONN_PROXY);
    EXPECT_EQ(c->user, own);
    EXPECT_EQ(c->conn_class, core::CONN_USERAPP);
}

TEST_F(Users, RemoveUserRemovesOnlyTheConnectionsOwnEntry) {
    int peer;
    Connection* c = connect_pair(&peer);
    core::user_new(c, "Gateway", nullptr, 0, core::CONN_PROXY);
    core::user_new(c, "alias", nullptr, 0, core::CONN_PROXY);
    // The user field still points to "Gateway", the first registration, so that entry goes and
    // "alias" stays, although both came over the same connection.
    core::remove_user(c);
    EXPECT_EQ(c->user, nullptr);
    EXPECT_EQ(core::hash_lookup(core::Users, "gateway"), nullptr);
    ASSERT_NE(core::hash_lookup(core::Users, "alias"), nullptr);
    EXPECT_EQ(core::Users->entry_count, 1);
    core::remove_user(c);  // nothing left of its own: no change
    EXPECT_EQ(core::Users->entry_count, 1);
    // The name is free again.
    EXPECT_NE(core::user_new(c, "GATEWAY", nullptr, 0, core::CONN_PROXY), nullptr);
}

TEST_F(Users, ReapingAConnectionRemovesItsName) {
    int peer;
    Connection* c = connect_pair(&peer);
    core::user_new(c, "dev", nullptr, 0, core::CONN_REMOTE);
    // Destroying takes effect in two steps: the name can still be found after this call, and
    // reap_connections then removes both the entry and the connection.
    core::destroy_connection(c);
    EXPECT_NE(core::hash_lookup(core::Users, "dev"), nullptr) << "the record lives until the end of the pass";
    core::reap_connections();
    EXPECT_EQ(core::hash_lookup(core::Users, "dev"), nullptr);
    EXPECT_EQ(core::global.connection_count, 0);
}

}  // namespace
