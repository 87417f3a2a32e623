// The device's account files as lists, read through the C library's
// standard-format readers on the files under the device root (never the
// host's name service): the groups of /etc/group and the accounts of
// /etc/passwd as fgetgrent and fgetpwent see them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace accounts {

struct GroupEntry {
    std::string name;
    gid_t gid = 0;
};

struct AccountEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Every entry in file order; false when the file cannot be opened (the list is then empty).
bool read_groups(std::vector<GroupEntry>& out);
bool read_accounts(std::vector<AccountEntry>& out);

// getgrnam and getgrgid over the device's /etc/group: the first match.
std::optional<GroupEntry> device_getgrnam(const std::string& name);
std::optional<GroupEntry> device_getgrgid(gid_t gid);

// An account of that name in /etc/passwd, as fgetpwent or the login's own
// reader sees it (either suffices: both must refuse a second account).
bool account_exists(const std::string& name);

// The text before the first ':' of an account-file line; the whole line
// (without its newline) when it has none.
std::string entry_name(std::string_view line);

}  // namespace accounts
