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
    "line gives the bytes, the seconds and the rate in MB/s (10^6 bytes).\n"
    "A new LOCAL is readable by its owner only (0600 less the umask; the agent\n"
    "does not tell the device file's mode); an existing LOCAL keeps its mode.\n";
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
    "Naming a file lists that file alone.\n"
    "JSON: {\"path\": \"/etc\", \"entries\": [{\"name\": \"passwd\", \"directory\": false,\n"
    "       \"size\": 120, \"modified\": \"12/21/2026 09:30 AM\"}, ...]}\n";
const char* const NetSetHelp =
    "Changes interface N (0 is eth0, 1 is eth1). Give one or more of\n"
    "  address A.B.C.D   netmask A.B.C.D   gateway A.B.C.D|none   dhcp on|off\n"
    "in any order; the others keep their current values, read from the device\n"
    "first. The agent closes the connection when it takes the change and then\n"
    "applies it (with dhcp on, the interface asks a DHCP server for its address).\n"
    "Changing the address of the interface you reach the device through ends your\n"
    "access at the old address. All values are checked before anything is sent\n"
    "(a netmask's ones must be contiguous). Then set logs in again, reads the\n"
    "interface back and fails, naming them, when values did not take (the agent\n"
    "keeps no gateway outside the interface's network).\n";
const char* const DnsSetHelp =
    "Replaces the device's name servers (/etc/resolv.conf) by one to four IPv4\n"
    "addresses, in the order given, and reads the list back to check it. The\n"
    "device's resolver may use only the first three; set says so when it does.\n"
    "0.0.0.0 is refused: the device would write it but list no server.\n";

const char* const LoginHelp =
    "Runs the key agreement and logs in as USER (-u), then prints the agent's\n"
    "function menu, one \"ID NAME\" per line. A refused login prints the agent's\n"
    "text. It takes no arguments.\n";
const char* const PasswdHelp =
    "ACCOUNT is the device account whose password changes (the one logged in\n"
    "with, or another when USER may change it). ovekctl asks the account's old\n"
    "password and the new one (twice on a terminal); an empty new password is\n"
    "refused before anything is sent. The agent answers a wrong old password\n"
    "and an unknown ACCOUNT alike, so the message names both.\n";
const char* const SendHelp =
    "Logs in, sends one message with the number TAG (0 to 65535) and PAYLOAD\n"
    "(the bytes as given, default empty), and prints each message that arrives\n"
    "as \"TAG TEXT\" (bytes that are not printable as \\xHH) until none came for\n"
    "the quiet period (-q). For trying out the protocol.\n";
const char* const MkdirHelp =
    "DIR is the absolute device path of the directory to create; its parent\n"
    "must exist. A refusal says why when the listings tell: a file or folder of\n"
    "that name exists, or the parent folder is missing.\n";
const char* const RmdirHelp =
    "DIR is the absolute device path of an empty directory to remove. A refusal\n"
    "says why when the listings tell: no such folder, not a folder, not empty.\n";
const char* const RmHelp =
    "FILE is the absolute device path of the file to delete (not a directory:\n"
    "see rmdir). A refusal says why when the listings tell.\n";
const char* const MvHelp =
    "OLD is the absolute device path of a file or directory, NEW its new\n"
    "absolute path; NEW must not exist (the agent never replaces a file), and\n"
    "its folder must.\n";
const char* const NetListHelp =
    "Prints each Ethernet interface of the device as \"N NAME\" (N is what net\n"
    "show and net set take). It takes no arguments.\n"
    "JSON: {\"interfaces\": [{\"index\": 0, \"name\": \"eth0\"}, ...]}\n";
const char* const NetShowHelp =
    "N is the interface: 0 or eth0, 1 or eth1. Prints its address, netmask,\n"
    "gateway and whether it takes its address from DHCP; (none) where the\n"
    "device has none.\n"
    "JSON: {\"index\": 1, \"name\": \"eth1\", \"address\": \"...\", \"netmask\": \"...\",\n"
    "       \"gateway\": \"...\" or null, \"dhcp\": true, false or null}\n";
const char* const DnsShowHelp =
    "Prints the device's name servers, one per line, in the resolver's order.\n"
    "It takes no arguments.\n"
    "JSON: {\"servers\": [\"10.0.0.53\", ...]}\n";

const Command Table[] = {
    {"login", nullptr, "", "log in, print the function menu (id and name per line)", LoginHelp, 0, 0, cmd_login,
     "ovekctl -u admin login"},
    {"passwd", nullptr, "ACCOUNT", "change ACCOUNT's password; asks the old and the new one", PasswdHelp, 1, 1,
     cmd_passwd, "ovekctl -u admin passwd admin"},
    {"send", nullptr, "TAG [PAYLOAD]", "log in, send TAG with PAYLOAD as given, print each reply as \"TAG TEXT\"",
     SendHelp, 1, 2, cmd_send, "ovekctl -u admin -q 500 send 504 0"},
    {"ls", nullptr, "[DIR]", "list a directory of the device", LsHelp, 0, 1, cmd_ls, "ovekctl -u admin ls /etc", true},
    {"mkdir", nullptr, "DIR", "create a directory on the device", MkdirHelp, 1, 1, cmd_mkdir,
     "ovekctl -u admin mkdir /home/logs"},
    {"rmdir", nullptr, "DIR", "remove an empty directory of the device", RmdirHelp, 1, 1, cmd_rmdir,
     "ovekctl -u admin rmdir /home/logs"},
    {"rm", nullptr, "FILE", "delete a file of the device", RmHelp, 1, 1, cmd_rm, "ovekctl -u admin rm /home/old.log"},
    {"mv", nullptr, "OLD NEW", "rename OLD to NEW on the device (NEW must not exist)", MvHelp, 2, 2, cmd_mv,
     "ovekctl -u admin mv /home/a.log /home/b.log"},
    {"get", nullptr, "REMOTE [LOCAL]", "copy a file of the device to this machine", GetHelp, 1, 2, cmd_get,
     "ovekctl -u admin get /etc/ovekagent.conf saved.conf"},
    {"put", nullptr, "LOCAL REMOTE", "copy a file of this machine to the device", PutHelp, 2, 2, cmd_put,
     "ovekctl -u admin put app.bin /home/"},
    {"net", "list", "", "list the Ethernet interfaces (number and name)", NetListHelp, 0, 0, cmd_net_list,
     "ovekctl -u admin net list", true},
    {"net", "show", "N", "show interface N: address, netmask, gateway, DHCP", NetShowHelp, 1, 1, cmd_net_show,
     "ovekctl -u admin --json net show eth1", true},
    {"net", "set", "N SETTING VALUE...", "change interface N (address, netmask, gateway, dhcp)", NetSetHelp, 2, 8,
     cmd_net_set, "ovekctl -u admin net set 1 address 192.168.50.10 netmask 255.255.255.0"},
    {"dns", "show", "", "list the device's name servers", DnsShowHelp, 0, 0, cmd_dns_show, "ovekctl -u admin dns show",
     true},
    {"dns", "set", "SERVER...", "replace the device's name servers (at most 4)", DnsSetHelp, 1, 16, cmd_dns_set,
     "ovekctl -u admin dns set 8.8.8.8 1.1.1.1"},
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
