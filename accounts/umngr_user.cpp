#include "accounts/umngr_user.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <sys/stat.h>

#include "accounts/account_files.h"
#include "accounts/account_names.h"
#include "accounts/group_files.h"
#include "accounts/umngr_auth.h"
#include "core/log.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/vars.h"

namespace accounts {

std::vector<UgInfo> Ug_Info;

namespace {

int copy_line(std::string_view line, FILE* out) {
    return std::fwrite(line.data(), 1, line.size(), out) == line.size() ? 0 : -1;
}

// Copies every line but the entries named name.
LineEdit without_entries(const std::string& name) {
    return [name](std::string_view line, FILE* out) { return entry_name(line) == name ? 0 : copy_line(line, out); };
}

// Copies every line and remembers whether the last one ended its line, so
// that an appended line never runs on from an unterminated one.
struct Appender {
    bool open_line = false;
    LineEdit edit() {
        return [this](std::string_view line, FILE* out) {
            open_line = !line.empty() && line.back() != '\n';
            return copy_line(line, out);
        };
    }
    int append(FILE* out, const std::string& text) {
        if (open_line && std::fputc('\n', out) == EOF) return -1;
        return copy_line(text, out);
    }
};

// Puts /etc/passwd back to old, after its partner change to /etc/shadow failed.
void restore_passwd(const std::string& old) {
    rewrite_account_file(
        "/etc/passwd", "/etc/.passwd.tmp", 0, [](std::string_view, FILE*) { return 0; },
        [&old](FILE* out) { return copy_line(old, out); });
}

// Changes /etc/passwd, then /etc/shadow; when the second fails the first is
// restored, so the two files change together or not at all.
int change_both(const LineEdit& passwd_edit, const EndEdit& passwd_end, const LineEdit& shadow_edit,
                const EndEdit& shadow_end) {
    std::string old;
    LineEdit keep = [&](std::string_view line, FILE* out) {
        old.append(line);
        return passwd_edit(line, out);
    };
    if (rewrite_account_file("/etc/passwd", "/etc/.passwd.tmp", 0, keep, passwd_end) < 0) return -1;
    // Never a shadow file that others may read.
    if (rewrite_account_file("/etc/shadow", "/etc/.shadow.tmp", S_IRWXO, shadow_edit, shadow_end) == 0) return 0;
    restore_passwd(old);
    return -1;
}

// The device's own rules for a new user name.
bool valid_user_name(const char* name) {
    size_t len = std::strlen(name);
    return len > 0 && len <= USER_NAME_MAX && !std::strpbrk(name, USER_NAME_REFUSED);
}

// A superuser is an account with user id 0 (as every account these commands
// add is); name is the last when no account of another name has that id.
bool last_superuser(const std::string& name) {
    std::vector<AccountEntry> accounts;
    if (!read_accounts(accounts)) return false;
    bool is_super = false, other = false;
    for (const AccountEntry& a : accounts) {
        if (a.uid != 0) continue;
        (a.name == name ? is_super : other) = true;
    }
    return is_super && !other;
}

std::string cut(const std::string& s) { return s.size() > UG_TEXT_MAX ? s.substr(0, UG_TEXT_MAX) : s; }

}  // namespace

int load_ug_info() {
    Ug_Info.clear();
    std::vector<AccountEntry> accounts;
    std::vector<GroupEntry> groups;
    read_accounts(accounts);
    read_groups(groups);
    std::map<unsigned, std::string> group_of;
    for (const GroupEntry& g : groups) group_of.emplace(g.gid, g.name);  // the first of an id
    for (const AccountEntry& a : accounts) {
        if (static_cast<int>(Ug_Info.size()) >= UG_INFO_MAX) break;
        if (a.uid >= 1 && a.uid <= 99) continue;
        auto g = group_of.find(a.gid);
        Ug_Info.push_back(UgInfo{cut(a.name), g == group_of.end() ? std::string() : cut(g->second), a.uid, a.gid});
    }
    return static_cast<int>(Ug_Info.size());
}

int user_account_add(const std::string& name, unsigned gid) {
    // The password is the account's own name, hashed with the initial hash's
    // scheme and salt: what changing it from the initial password gives, in
    // one step, so no moment leaves a superuser with the well-known password.
    std::string hash = pw_encrypt(name.c_str(), core::User_Initial_Hash);
    if (hash.empty()) return -1;
    std::string passwd_line = name + ":x:0:" + std::to_string(gid) + ":root:/root:/bin/sh\n";
    std::string shadow_line = name + ":" + hash + ":" + std::to_string(NEW_ACCOUNT_LASTCHG) + ":" +
                              std::to_string(NEW_ACCOUNT_MIN) + ":" + std::to_string(NEW_ACCOUNT_MAX) + ":" +
                              std::to_string(NEW_ACCOUNT_WARN) + ":::\n";
    Appender p, s;
    int r = change_both(
        p.edit(), [&](FILE* out) { return p.append(out, passwd_line); }, s.edit(),
        [&](FILE* out) { return s.append(out, shadow_line); });
    explicit_bzero(shadow_line.data(), shadow_line.size());
    explicit_bzero(hash.data(), hash.size());
    return r;
}

int user_account_delete(const std::string& name) {
    return change_both(without_entries(name), {}, without_entries(name), {});
}

int group_delete(const std::string& name) {
    return rewrite_account_file("/etc/group", "/etc/.group.tmp", 0, without_entries(name));
}

void umngr_user_add(core::Connection* c, uint16_t tag, uint16_t, char* payload) {
    char* args[2];
    int n = core::split_line(args, 2, payload);
    if (n < 1) return;
    const std::string user = args[0];
    if (!valid_user_name(args[0])) {
        core::send_cmd(c, 100, "fail to add user <%s>", args[0]);
        return;
    }
    if (const char* fault = account_name_fault(args[0])) {
        core::send_cmd(c, 100, "fail to add user <%s>: %s", args[0], fault);
        return;
    }
    if (device_getgrnam(user)) {
        core::send_cmd(c, tag, "%s", "");
        core::send_cmd(c, 100, "%s", "Others groups have same name.");
        return;
    }
    if (n > 1 && user == args[1]) {
        core::send_cmd(c, tag, "%s", "");
        core::send_cmd(c, 100, "%s", "Not allow username & groupname same.");
        return;
    }
    if (account_exists(user)) {
        core::send_cmd(c, tag, "%s", "");
        core::send_cmd(c, 100, "%s", "The user is already exit.");
        return;
    }
    // Without a group that exists, or without writable account files, no
    // account is made, not even half of one.
    std::optional<GroupEntry> group = n > 1 ? device_getgrnam(args[1]) : std::nullopt;
    if (!group || user_account_add(user, group->gid) < 0) {
        core::log_message("accounts: adding user %s from %s failed", user.c_str(), core::my_ntoa(c->peer_addr));
        core::send_cmd(c, 100, "fail to add user <%s>", args[0]);
        return;
    }
    core::log_message("accounts: user %s added to group %s from %s", user.c_str(), args[1], core::my_ntoa(c->peer_addr));
    core::send_cmd(c, tag, "%s", "");
}

void umngr_user_delete(core::Connection* c, uint16_t tag, uint16_t, char* payload) {
    char* args[1];
    if (core::split_line(args, 1, payload) < 1) return;
    if (std::strcmp(args[0], "root") == 0) {
        core::send_cmd(c, 100, "%s", "Root user must exit.");
    } else if (last_superuser(args[0])) {
        // Without one the device could no longer be managed.
        core::send_cmd(c, 100, "cannot delete user <%s>: it is the device's last superuser (user id 0)", args[0]);
    } else if (user_account_delete(args[0]) < 0) {
        // The completion reply follows as always; the notice says it did not happen.
        core::log_message("accounts: deleting user %s from %s failed", args[0], core::my_ntoa(c->peer_addr));
        core::send_cmd(c, 100, "fail to delete user <%s>", args[0]);
    } else {
        core::log_message("accounts: user %s deleted from %s", args[0], core::my_ntoa(c->peer_addr));
    }
    core::send_cmd(c, tag, "%s", "");
}

void umngr_user_list(core::Connection* c, uint16_t, uint16_t, char* payload) {
    load_ug_info();
    for (auto it = Ug_Info.rbegin(); it != Ug_Info.rend(); ++it)
        if (it->group == payload) core::send_cmd(c, 243, "\"%s\" \"%s\"", it->group.c_str(), it->name.c_str());
    core::send_cmd(c, 244, "%s", payload);
}

void umngr_group_assign(core::Connection*, uint16_t, uint16_t, char*) {}

}  // namespace accounts
