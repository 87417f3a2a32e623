// The commands of ovekctl, one function each, and their table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "manager/ovekctl.h"
#include "manager/wire.h"

namespace ovekctl {

using namespace manager;

namespace {

int cmd_login(Context& ctx, std::span<char* const>) {
    LoginResult login;
    Result<Session> s = open_logged_in(ctx, &login);
    if (!s) return report(s.error());
    for (const MenuEntry& e : login.menu) std::printf("%d %s\n", e.id, e.name.c_str());
    return 0;
}

int cmd_passwd(Context& ctx, std::span<char* const> args) {
    const char* account = args[0];
    Result<std::string> password = login_password(ctx);
    if (!password) return report(password.error());
    Result<std::string> old_pw = read_secret("Old password: ");
    if (!old_pw) return report(old_pw.error());
    Result<std::string> new_pw = read_secret("New password: ");
    if (!new_pw) return report(new_pw.error());
    if (isatty(STDIN_FILENO)) {
        Result<std::string> again = read_secret("Retype new password: ");
        if (!again) return report(again.error());
        if (*again != *new_pw) return report("the new passwords do not match; nothing changed");
    }
    // Refuse what cannot be sent before connecting at all.
    if (Result<std::string> q = quote_args({{"the old password", *old_pw}, {"the new password", *new_pw}}); !q)
        return report(q.error());

    Result<Session> s = Session::open(ctx.options);
    if (!s) return report(s.error());
    Result<LoginResult> login = s->login(ctx.user, *password);
    if (!login) return report(login.error());
    if (Status st = s->change_password(account, *old_pw, *new_pw); !st) return report(st.error());
    std::printf("password of %s changed\n", account);
    return 0;
}

int cmd_send(Context& ctx, std::span<char* const> args) {
    char* end = nullptr;
    errno = 0;
    unsigned long tag = std::strtoul(args[0], &end, 10);
    if (!*args[0] || *end || errno || tag > 0xffff) return report(std::string("bad tag ") + args[0] + " (0 to 65535)");
    std::string payload = args.size() > 1 ? args[1] : "";
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Collect how;
    how.quiet = ctx.quiet;
    how.limit = Millis(24L * 3600 * 1000);  // the quiet period ends it
    Replies r = s->command(static_cast<uint16_t>(tag), payload, how);
    for (const Message& m : r.messages) std::printf("%u %s\n", m.tag, printable(m.payload).c_str());
    std::fflush(stdout);
    if (r.end == Replies::End::closed || r.end == Replies::End::failed) return report(r.status.error());
    return 0;
}

const Command Table[] = {
    {"login", "", "log in, print the function menu (id and name per line)", 0, 0, cmd_login},
    {"passwd", "ACCOUNT", "change ACCOUNT's password; asks the old and the new one", 1, 1, cmd_passwd},
    {"send", "TAG [PAYLOAD]", "log in, send TAG with PAYLOAD as given, print each reply as \"TAG TEXT\"", 1, 2,
     cmd_send},
};

}  // namespace

std::span<const Command> commands() { return Table; }

}  // namespace ovekctl
