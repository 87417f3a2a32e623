// The agent's "Controls/User Management" function: the device's user
// accounts and groups (tags 240-250). The session must be logged in.
//
// The agent answers most changes without saying whether they happened, so
// each change here is followed by a list request that the agent answers
// after it: notices (tag 100) arriving before that list are the change's
// refusal, and the list shows its effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

// What the agent accepts as a new user name: 1-16 characters, none of
// -;,!~@$%^&*()=[]{}"'<>.: and no control character.
Status check_user_name(std::string_view name);
// A group name one line of /etc/group can hold, that addgroup takes as a name.
Status check_group_name(std::string_view name);

// 242: the users whose primary group is group, in the agent's order.
Result<std::vector<std::string>> group_users(Session& s, std::string_view group);
// 248: the groups with id 0 or above 100, in file order.
Result<std::vector<std::string>> list_groups(Session& s);

// Whether the device's /etc/passwd (/etc/group) has an entry of that name,
// listed or not; read with a file fetch. Through a gateway, which carries no
// file transfer, the device's lists answer instead: a group of id 1-100, and
// a user whose group that is, are then not seen.
Result<bool> user_exists(Session& s, std::string_view name);
Result<bool> group_exists(Session& s, std::string_view name);

// 240. The new account is a superuser (user id 0) whose password is its name.
Status add_user(Session& s, std::string_view name, std::string_view group);
// 241 (the agent never deletes root). A name the device has no account of
// is refused before anything is sent; the account files are read again
// afterwards, and an account still there fails.
Status delete_user(Session& s, std::string_view name);
// 246 and 247; 247 is checked as 241 is.
Status add_group(Session& s, std::string_view name);
Status delete_group(Session& s, std::string_view name);

}  // namespace manager
