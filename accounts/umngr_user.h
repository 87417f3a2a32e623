// The user and group commands (tags 240-250) on the device's /etc/passwd,
// /etc/shadow and /etc/group. Every change replaces a file whole through a
// temporary file beside it; a new account's two lines are written all or
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/conn.h"

namespace accounts {

constexpr size_t USER_NAME_MAX = 16;
constexpr const char* USER_NAME_REFUSED = "-;,!~@$%^&*()=[]{}\"'<>.:";
constexpr int UG_INFO_MAX = 1024;
constexpr size_t UG_TEXT_MAX = 49;

// The new account's shadow entry: last change, minimum, maximum, warning days.
constexpr long NEW_ACCOUNT_LASTCHG = 12341;
constexpr long NEW_ACCOUNT_MIN = 0;
constexpr long NEW_ACCOUNT_MAX = 99999;
constexpr long NEW_ACCOUNT_WARN = 7;

struct UgInfo {
    std::string name;   // at most 49 characters
    std::string group;  // name of the primary group; empty when the id has none
    unsigned uid = 0;
    unsigned gid = 0;
};
// The user list, filled per request.
extern std::vector<UgInfo> Ug_Info;

// Fills Ug_Info from /etc/passwd: every account whose id is 0 or above 99,
// in file order, at most 1024. Returns the count.
int load_ug_info();

// Adds account name with primary group gid: its /etc/passwd line (uid 0,
// "x", comment root, home /root, shell /bin/sh) and its /etc/shadow line with
// its own name as password, both or neither. 0, or -1 with both files as they were.
int user_account_add(const std::string& name, unsigned gid);
// Removes every account named name from /etc/passwd and /etc/shadow, both or
// neither. 0, or -1.
int user_account_delete(const std::string& name);
// Removes every group named name from /etc/group. 0, or -1.
int group_delete(const std::string& name);

void umngr_user_add(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void umngr_user_delete(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void umngr_user_list(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void umngr_group_assign(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void umngr_group_add(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void umngr_group_delete(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void umngr_group_list(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace accounts
