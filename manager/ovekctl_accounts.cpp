// ovekctl's user and group commands. Names are checked before connecting.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "manager/accounts.h"
#include "manager/ovekctl.h"
#include "manager/wire.h"

namespace ovekctl {

using namespace manager;

namespace {

// On a terminal: offers to replace the new account's password (its name) at once.
int offer_password_change(Session& s, const std::string& name) {
    std::fprintf(stderr, "Change %s's password now? [y/N] ", name.c_str());
    std::fflush(stderr);
    std::string answer;
    char ch;
    // Unbuffered, as the password prompts read: nothing typed later is swallowed here.
    while (read(STDIN_FILENO, &ch, 1) == 1 && ch != '\n') answer.push_back(ch);
    // End of input before any character leaves the answer empty, which counts as no. Declining
    // returns 0 because the account itself was added.
    if (answer != "y" && answer != "Y" && answer != "yes") {
        std::printf("change it later with: ovekctl -u USER passwd %s\n", name.c_str());
        return 0;
    }
    Result<std::string> pw = read_secret("New password: ");
    if (!pw) return report(pw.error());
    Result<std::string> again = read_secret("Retype new password: ");
    if (!again) return report(again.error());
    // From here a failure gives exit status 1 although the account was added, so these two
    // refusals say which password still holds.
    if (*again != *pw) return report("the new passwords do not match; " + name + "'s password is still its name");
    if (pw->empty()) return report("an empty password is refused; " + name + "'s password is still its name");
    // The name goes in twice: as the account and as its old password, which for a new account is
    // the name.
    if (Status st = s.change_password(name, name, *pw); !st) return report(st.error());
    std::printf("password of %s changed\n", name.c_str());
    return 0;
}

}  // namespace

// With a group, prints bare names; without one, sends one request per listed group and prints each
// user beside the group. A name returned for two groups is printed twice.
int cmd_users(Context& ctx, std::span<char* const> args) {
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (!args.empty()) {
        Result<std::vector<std::string>> users = group_users(*s, args[0]);
        if (!users) return report(users.error());
        // The agent answers a group that does not exist like an empty one.
        if (users->empty()) {
            // Asked just when the list is empty, so a group with members costs one request. An
            // existing empty group falls through and prints nothing, with status 0.
            Result<bool> known = group_exists(*s, args[0]);
            if (!known) return report(known.error());
            if (!*known)
                return report("the device has no group " + printable(args[0]) +
                              " (ovekctl groups lists its groups; ovekctl users lists every user)");
        }
        for (const std::string& u : *users) std::printf("%s\n", printable(u).c_str());
        return 0;
    }
    Result<std::vector<std::string>> groups = list_groups(*s);
    if (!groups) return report(groups.error());
    for (const std::string& g : *groups) {
        Result<std::vector<std::string>> users = group_users(*s, g);
        if (!users) return report(users.error());
        // Pads to 16, the longest name users add accepts; a longer one is not cut but pushes its
        // group to the right.
        for (const std::string& u : *users) std::printf("%-16s %s\n", printable(u).c_str(), printable(g).c_str());
    }
    return 0;
}

int cmd_users_add(Context& ctx, std::span<char* const> args) {
    std::string name = args[0], group = args[1];
    if (Status st = check_user_name(name); !st) return report(st.error());
    // The quoted text is thrown away; the call is made for its refusal, before a password is asked
    // or a connection opened.
    if (Result<std::string> q = quote_args({{"the group name", group}}); !q) return report(q.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = add_user(*s, name, group); !st) return report(st.error());
    std::printf("user %s added to group %s; it is a superuser (user id 0) and its password is its name, \"%s\"\n",
                name.c_str(), group.c_str(), name.c_str());
    // Brings this line out before the prompt, which goes to stderr.
    std::fflush(stdout);
    // Without a terminal nothing is read here, so a script's remaining input stays unread.
    // Otherwise the status of offer_password_change becomes the command's.
    if (isatty(STDIN_FILENO)) return offer_password_change(*s, name);
    std::printf("change it with: ovekctl -u USER passwd %s\n", name.c_str());
    return 0;
}

int cmd_users_del(Context& ctx, std::span<char* const> args) {
    std::string name = args[0];
    // Tested for quoting alone, not by check_user_name, so this check does not stop an account
    // whose name users add would refuse.
    if (Result<std::string> q = quote_args({{"the user name", name}}); !q) return report(q.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = delete_user(*s, name); !st) return report(st.error());
    std::printf("user %s deleted\n", name.c_str());
    return 0;
}

int cmd_groups(Context& ctx, std::span<char* const>) {
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<std::string>> groups = list_groups(*s);
    if (!groups) return report(groups.error());
    for (const std::string& g : *groups) std::printf("%s\n", printable(g).c_str());
    return 0;
}

int cmd_groups_add(Context& ctx, std::span<char* const> args) {
    std::string name = args[0];
    // Comes before open_logged_in, so a bad name costs neither a password prompt nor a connection.
    if (Status st = check_group_name(name); !st) return report(st.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = add_group(*s, name); !st) return report(st.error());
    std::printf("group %s added\n", name.c_str());
    return 0;
}

int cmd_groups_del(Context& ctx, std::span<char* const> args) {
    std::string name = args[0];
    // An empty name is refused before the login; other names go on to delete_group.
    if (name.empty()) return report("no group name given");
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = delete_group(*s, name); !st) return report(st.error());
    std::printf("group %s deleted\n", name.c_str());
    return 0;
}

}  // namespace ovekctl
