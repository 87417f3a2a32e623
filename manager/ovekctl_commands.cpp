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
    // Anyone could then log in to the account.
    if (new_pw->empty()) return report("the new password is empty; nothing changed");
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
    if (Status st = s->change_password(account, *old_pw, *new_pw); !st) {
        // The agent gives one answer for a wrong old password and an unknown account.
        if (st.error().text == std::string("invalid password for ") + account)
            return report(st.error().text + ": the old password is wrong or the device has no account " + account);
        return report(st.error());
    }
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

const char* const GetHelp =
    "Copies the device file REMOTE to LOCAL (default: REMOTE's name in the current\n"
    "directory; a directory LOCAL receives REMOTE's name). The data go to a hidden\n"
    "temporary file beside LOCAL, which replaces LOCAL only once every byte has\n"
    "arrived and is on disk: a failed or interrupted get leaves LOCAL as it was.\n"
    "On a terminal a progress bar shows the rate and the time left; at the end one\n"
    "line gives the bytes, the seconds and the rate in MB/s (10^6 bytes).\n";
const char* const PutHelp =
    "Copies the local file LOCAL to the device path REMOTE. When REMOTE ends with a\n"
    "slash or names a directory on the device, the file keeps LOCAL's name there.\n"
    "The device writes a temporary file and replaces REMOTE only when all data have\n"
    "arrived. The agent confirms nothing itself, so put lists REMOTE's directory\n"
    "afterwards and succeeds only when REMOTE is there with LOCAL's size.\n"
    "An empty file cannot be sent (the protocol completes a file with its data),\n"
    "nor a file of 4 GiB or more. Progress and summary as for get.\n";
const char* const LsHelp =
    "Lists DIR on the device (default /): one line per entry with its type (d for\n"
    "a directory, - otherwise), size in bytes, modification time in the device's\n"
    "local time, and name. The agent never lists names that start with a dot.\n"
    "Naming a file lists that file alone.\n";
const char* const NetSetHelp =
    "Changes interface N (0 is eth0, 1 is eth1). Give one or more of\n"
    "  address A.B.C.D   netmask A.B.C.D   gateway A.B.C.D|none   dhcp on|off\n"
    "in any order; the others keep their current values, read from the device\n"
    "first. The agent closes the connection when it takes the change and then\n"
    "applies it (with dhcp on, the interface asks a DHCP server for its address).\n"
    "Changing the address of the interface you reach the device through ends your\n"
    "access at the old address. All values are checked before anything is sent.\n";
const char* const DnsSetHelp =
    "Replaces the device's name servers (/etc/resolv.conf) by one to four IPv4\n"
    "addresses, in the order given, and reads the list back to check it. The\n"
    "device's resolver may use only the first three; set says so when it does.\n";

const Command Table[] = {
    {"login", nullptr, "", "log in, print the function menu (id and name per line)", nullptr, 0, 0, cmd_login},
    {"passwd", nullptr, "ACCOUNT", "change ACCOUNT's password; asks the old and the new one", nullptr, 1, 1,
     cmd_passwd},
    {"send", nullptr, "TAG [PAYLOAD]", "log in, send TAG with PAYLOAD as given, print each reply as \"TAG TEXT\"",
     nullptr, 1, 2, cmd_send},
    {"ls", nullptr, "[DIR]", "list a directory of the device", LsHelp, 0, 1, cmd_ls},
    {"mkdir", nullptr, "DIR", "create a directory on the device", nullptr, 1, 1, cmd_mkdir},
    {"rmdir", nullptr, "DIR", "remove an empty directory of the device", nullptr, 1, 1, cmd_rmdir},
    {"rm", nullptr, "FILE", "delete a file of the device", nullptr, 1, 1, cmd_rm},
    {"mv", nullptr, "OLD NEW", "rename OLD to NEW on the device (NEW must not exist)", nullptr, 2, 2, cmd_mv},
    {"get", nullptr, "REMOTE [LOCAL]", "copy a file of the device to this machine", GetHelp, 1, 2, cmd_get},
    {"put", nullptr, "LOCAL REMOTE", "copy a file of this machine to the device", PutHelp, 2, 2, cmd_put},
    {"net", "list", "", "list the Ethernet interfaces (number and name)", nullptr, 0, 0, cmd_net_list},
    {"net", "show", "N", "show interface N: address, netmask, gateway, DHCP", nullptr, 1, 1, cmd_net_show},
    {"net", "set", "N SETTING VALUE...", "change interface N (address, netmask, gateway, dhcp)", NetSetHelp, 2, 8,
     cmd_net_set},
    {"dns", "show", "", "list the device's name servers", nullptr, 0, 0, cmd_dns_show},
    {"dns", "set", "SERVER...", "replace the device's name servers (at most 4)", DnsSetHelp, 1, 16, cmd_dns_set},
};

}  // namespace

std::span<const Command> commands() { return Table; }

std::string command_line(const Command& c) {
    std::string line = c.name;
    if (c.sub) line += std::string(" ") + c.sub;
    if (*c.args) line += std::string(" ") + c.args;
    return line;
}

}  // namespace ovekctl
