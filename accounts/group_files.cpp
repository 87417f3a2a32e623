/*
 * Reads the device's group and passwd files into lists and answers name and id lookups from them.
 * Both loaders share one template, which owns the file handle and line buffer and passes each
 * parsed record to a lambda. The lambda copies the name out, because the record points into a
 * buffer that the next read overwrites. Nothing is cached: each lookup reads its file again.
 */
#include "accounts/group_files.h"

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <string_view>

#include "accounts/account_files.h"
#include "platform/platform.h"

namespace accounts {

namespace {

// Runs each entry of an account file through fgetXXent_r, growing the buffer
// for long lines; false when the file cannot be opened.
template <class Record, class Reader, class Take>
bool each_entry(const char* device_path, Reader reader, Take take) {
    FILE* f = std::fopen(platform::path(device_path).c_str(), "re");
    if (!f) return false;
    std::vector<char> buf(1024);
    for (;;) {
        Record rec{};
        Record* result = nullptr;
        long pos = std::ftell(f);
        int r = reader(f, &rec, buf.data(), buf.size(), &result);
        // A line too long for the buffer is read again from its start with twice the room: 3000
        // bytes fail at 1024 and 2048 and fit at 4096. Growth stops at 1 MiB.
        if (r == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            std::fseek(f, pos, SEEK_SET);
            continue;
        }
        if (r != 0 || !result) break;
        take(*result);
    }
    std::fclose(f);
    return true;
}

}  // namespace

bool read_groups(std::vector<GroupEntry>& out) {
    out.clear();
    return each_entry<struct group>("/etc/group", fgetgrent_r, [&](const struct group& g) {
        out.push_back(GroupEntry{g.gr_name ? g.gr_name : "", g.gr_gid});
    });
}

bool read_accounts(std::vector<AccountEntry>& out) {
    out.clear();
    return each_entry<struct passwd>("/etc/passwd", fgetpwent_r, [&](const struct passwd& p) {
        out.push_back(AccountEntry{p.pw_name ? p.pw_name : "", p.pw_uid, p.pw_gid});
    });
}

std::optional<GroupEntry> device_getgrnam(const std::string& name) {
    std::vector<GroupEntry> groups;
    // A file that cannot be opened leaves the list empty, so the caller gets the same answer as
    // for no match.
    read_groups(groups);
    for (const GroupEntry& g : groups)
        if (g.name == name) return g;
    return std::nullopt;
}

std::optional<GroupEntry> device_getgrgid(gid_t gid) {
    std::vector<GroupEntry> groups;
    read_groups(groups);
    for (const GroupEntry& g : groups)
        if (g.gid == gid) return g;
    return std::nullopt;
}

bool account_exists(const std::string& name) {
    if (name.empty()) return false;
    std::vector<AccountEntry> accounts;
    read_accounts(accounts);
    for (const AccountEntry& a : accounts)
        if (a.name == name) return true;
    return tlg_getpwnam(name.c_str()) != nullptr;
}

std::string entry_name(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Without a colon, find gives npos and substr takes the whole line.
    return std::string(line.substr(0, line.find(':')));
}

}  // namespace accounts
