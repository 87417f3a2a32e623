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

// The menu is part of the login's result, so this command sends nothing after open_logged_in,
// which fills in login once the agent has accepted the user.
int cmd_login(Context& ctx, std::span<char* const>) {
    LoginResult login;
    Result<Session> s = open_logged_in(ctx, &login);
    if (!s) return report(s.error());
    for (const MenuEntry& e : login.menu) std::printf("%d %s\n", e.id, printable(e.name).c_str());
    return 0;
}

// Everything is asked and checked first and the session opened last, so a typing mistake leaves
// the device untouched and the agent's login timeout does not run during the prompts.
int cmd_passwd(Context& ctx, std::span<char* const> args) {
    const char* account = args[0];
    // This is the password of ctx.user, who logs in; the one asked next belongs to account. They
    // are asked apart even when both are the same account.
    Result<std::string> password = login_password(ctx);
    if (!password) return report(password.error());
    // Off a terminal each read_secret takes one line of standard input. Without OVEK_PASSWORD or a
    // password already in ctx, three lines are read in order: login, old, new; with OVEK_PASSWORD,
    // two.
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

    // Session::open rather than open_logged_in, so ctx.via plays no part here; main asks
    // via_refusal before it runs a command with --via. The login uses the password fetched above,
    // so nothing is prompted while connected.
    Result<Session> s = Session::open(ctx.options);
    if (!s) return report(s.error());
    Result<LoginResult> login = s->login(ctx.user, *password);
    if (!login) return report(login.error());
    if (Status st = s->change_password(account, *old_pw, *new_pw); !st) {
        // The agent gives one answer for a wrong old password and an unknown account.
        if (st.error().text == std::string("invalid password for ") + account)
            return report(st.error().text + ": the old password is wrong or the device has no account " + account);
        // Other refusals pass through in the agent's words. The test above needs the exact text:
        // for account ops, "invalid password for ops" and nothing after it.
        return report(st.error());
    }
    std::printf("password of %s changed\n", account);
    return 0;
}

// Sends the tag and the bytes as typed, without quoting them or checking that the agent knows the
// tag.
int cmd_send(Context& ctx, std::span<char* const> args) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an older value would make a good
    // tag look bad.
    errno = 0;
    unsigned long tag = std::strtoul(args[0], &end, 10);
    // The first test catches an empty argument, which strtoul would turn into 0 with end on the
    // terminating zero. "12x" fails on *end, "-1" wraps to a huge number and fails the range,
    // 65535 passes and 65536 does not.
    if (!*args[0] || *end || errno || tag > 0xffff) return report(std::string("bad tag ") + args[0] + " (0 to 65535)");
    std::string payload = args.size() > 1 ? args[1] : "";
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Collect how;
    how.quiet = ctx.quiet;
    // 86,400,000 ms, one day. It must stay longer than the quiet period, or it would end the wait
    // first.
    how.limit = Millis(24L * 3600 * 1000);  // the quiet period ends it
    Replies r = s->command(static_cast<uint16_t>(tag), payload, how);
    // Printed before r.end is looked at, so messages that arrived ahead of a lost connection are
    // still shown.
    for (const Message& m : r.messages) std::printf("%u %s\n", m.tag, printable(m.payload).c_str());
    // Puts the replies ahead of the error line on stderr when both go to one place.
    std::fflush(stdout);
    // A closed or failed connection gives status 1; other endings give 0, even when no message
    // came.
    if (r.end == Replies::End::closed || r.end == Replies::End::failed) return report(r.status.error());
    return 0;
}

// These texts are the help field of the rows in Table. They promise behaviour that lives in the
// command functions, so a change there needs one here. For the rate: 20,000,000 bytes in 4 s is 5
// MB/s, with 10^6 and not 2^20 bytes to the megabyte.
const char* const GetHelp =
    "Copies the device file REMOTE to LOCAL (default: REMOTE's name in the current\n"
    "directory; a directory LOCAL receives REMOTE's name). The data go to a hidden\n"
    "temporary file beside LOCAL, which replaces LOCAL only once every byte has\n"
    "arrived and is on disk: a failed or interrupted get leaves LOCAL as it was.\n"
    "On a terminal a progress bar shows the rate and the time left; at the end one\n"
    "line gives the bytes, the seconds and the rate in MB/s (10^6 bytes).\n"
    "A new LOCAL is readable by its owner only (0600 less the umask; the agent\n"
    "does not tell the device file's mode); an existing LOCAL keeps its mode.\n";
// The size limits exclude both ends: 1 byte can be sent, and 4,294,967,295 bytes, one less than 4
// GiB, is the largest file. With REMOTE /home/, a LOCAL of out/app.bin arrives as /home/app.bin.
const char* const PutHelp =
    "Copies the local file LOCAL to the device path REMOTE. When REMOTE ends with a\n"
    "slash or names a directory on the device, the file keeps LOCAL's name there.\n"
    "The device writes a temporary file and replaces REMOTE only when all data have\n"
    "arrived. The agent confirms nothing itself, so put lists REMOTE's directory\n"
    "afterwards and succeeds only when REMOTE is there with LOCAL's size.\n"
    "An empty file cannot be sent (the protocol completes a file with its data),\n"
    "nor a file of 4 GiB or more. Progress and summary as for get.\n";
// Byte order puts capitals before small letters: "Zeta" comes before "alpha". A script has to test
// modified for null before parsing it.
const char* const LsHelp =
    "Lists DIR on the device (default /), sorted by name (byte order, as ls in the\n"
    "C locale): one line per entry with its type (d for a directory, - otherwise),\n"
    "size in bytes, modification time in the device's local time, and name. The\n"
    "agent never lists names that start with a dot. Naming a file lists that file\n"
    "alone.\n"
    "JSON: {\"path\": \"/etc\", \"entries\": [{\"name\": \"passwd\", \"directory\": false,\n"
    "       \"size\": 120, \"modified\": \"2026-12-21T09:30\"}, ...]}\n"
    "modified is ISO 8601, the device's local time to the minute (the device tells\n"
    "no zone), or null when the device's text cannot be read as a time.\n";
// Tag 506 carries an interface's whole settings, so "net set 1 gateway none" has to read address,
// netmask and dhcp first and send them back unchanged. A closing connection says that the agent
// took the change, not that every value holds, hence the second login and the comparison.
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
// Reading back a shorter list can still be success: of A B C D sent, A B C returned passes because
// it is the start of the list, while A C fails. The row in Table admits up to 16 words, so the
// limit of four does not come from the argument count.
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
// PAYLOAD is not unescaped: pasting a printed \xHH back sends those four characters, not the byte.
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
// NEW is the full new path, not a folder to move into: for /home/a.log to land in /var, NEW is
// /var/a.log, since /var itself exists and would be refused. put differs here and does accept a
// directory.
const char* const MvHelp =
    "OLD is the absolute device path of a file or directory, NEW its new\n"
    "absolute path; NEW must not exist (the agent never replaces a file), and\n"
    "its folder must.\n";
const char* const NetListHelp =
    "Prints each Ethernet interface of the device as \"N NAME\" (N is what net\n"
    "show and net set take). It takes no arguments.\n"
    "JSON: {\"interfaces\": [{\"index\": 0, \"name\": \"eth0\"}, ...]}\n";
// dhcp has three values in JSON, so a reader that treats it as a plain boolean must decide what
// null means.
const char* const NetShowHelp =
    "N is the interface: 0 or eth0, 1 or eth1. Prints its address, netmask,\n"
    "gateway and whether it takes its address from DHCP; (none) where the\n"
    "device has none.\n"
    "JSON: {\"index\": 1, \"name\": \"eth1\", \"address\": \"...\", \"netmask\": \"...\",\n"
    "       \"gateway\": \"...\" or null, \"dhcp\": true, false or null}\n";
const char* const DnsShowHelp =
    "Prints the device's name servers, one per line, in the resolver's order, or\n"
    "\"no name servers\" when the device has none. It takes no arguments.\n"
    "JSON: {\"servers\": [\"10.0.0.53\", ...]}\n";

// The limit counts lines of output, so a PID missing from the list may still belong to a running
// process further down. That is the last of the failures KillHelp names.
const char* const PsHelp =
    "Prints one line per process: its id, its state and its command word (a kernel\n"
    "thread's name in brackets). The device lists only the processes of the first\n"
    "100 lines of its \"ps -aux\" output, or of its process table where its ps\n"
    "refuses -aux (BusyBox). --json prints an array of objects with the keys\n"
    "line, pid, state and command instead.\n";
// The device's answer proves nothing, so success rests on the process list: PID has to be there
// before and gone, or a zombie, afterwards. A zombie counts because it has already ended and waits
// for its parent to collect it.
const char* const KillHelp =
    "Asks the device to send SIGKILL to process PID, then reads the process list\n"
    "until PID has left it (or is a zombie). The device answers whether or not it\n"
    "killed the process, so kill exits 1, saying why, when PID is not in the list\n"
    "(nothing is sent), when it is still running afterwards, or when it lies past\n"
    "the 100 lines of ps the device lists (sent, but not seen to end). A simulated\n"
    "device kills only the agent's own descendants (processes it started, and\n"
    "theirs) and never process 1, the agent or its parent.\n";
// One rule for add, set and remove: the device rewrites its list into nine slots.
const char* const AutolaunchAddHelp =
    "Appends the line \"PATH ARG...\" to the device's boot programs and lists them.\n"
    "The device runs each line as a shell command line at boot, in the background.\n"
    "PATH may not hold a blank or a double quote; no argument may hold a line break.\n"
    "The device keeps at most nine boot programs (every rewrite of its list holds\n"
    "nine), so add refuses a tenth; the list is read back and the new program must\n"
    "be its last line.\n";
// Skipped lines do not count towards the nine: a FILE of 12 lines with 3 comments and 9 programs
// fits, one with 10 programs does not. Since the whole list is replaced, a program left out of
// FILE no longer starts at boot.
const char* const AutolaunchSetHelp =
    "FILE lists at most nine programs (the most the device keeps), one\n"
    "\"PATH [ARG...]\" per line; empty lines and lines starting with # are skipped.\n"
    "The device's list is replaced whole (an empty FILE empties it) and read back;\n"
    "a list that differs fails (another manager's pending changes join the same\n"
    "update).\n";
// Numbers shift after each removal: from A, B, C, removing 2 leaves A as 1 and C as 2. To remove
// both B and C, remove 3 first or list again in between.
const char* const AutolaunchRemoveHelp =
    "N is a number of autolaunch list. The device's list is rewritten without that\n"
    "program (the others keep their order and are numbered from 1 again) and read\n"
    "back, as set does.\n";
// Two rows of Table share this text, users and users list, so it has to hold for both. The hidden
// ranges differ by one: id 100 lies outside the range for users but inside the one for groups.
const char* const UsersHelp =
    "Without GROUP, prints \"USER GROUP\" for the users of every group that groups\n"
    "lists; members of groups it does not list (ids 1 to 100) are not shown then.\n"
    "Accounts with user ids 1 to 99 are never listed. A GROUP the device does not\n"
    "have is an error (exit 1); one without members prints nothing. users list is\n"
    "users; to list a group named add, del or list, use: ovekctl users list NAME.\n";
// The rule for NAME is the one cmd_users_add has check_user_name apply before connecting, so text
// and check must change together. GROUP is tested there just for quoting; whether it exists is
// found out after the login.
const char* const UsersAddHelp =
    "NAME has 1 to 16 characters of printable ASCII, none of -;,!~@$%^&*()=[]{}\"'<>.:\n"
    "/ or a blank, and does not start with + or #; GROUP must exist. The device makes every new account a superuser\n"
    "(user id 0, home /root, shell /bin/sh) whose password is its own name. On a\n"
    "terminal, add offers to change that password at once; otherwise change it with\n"
    "passwd NAME.\n";
// Success is judged by reading the file again, not by the device's answer. Through a gateway an
// account in group 50 looks missing, so nothing is sent for it even though it exists.
const char* const UsersDelHelp =
    "Reads the device's /etc/passwd first: a NAME it has no account of is an error\n"
    "and nothing is sent. After the deletion it reads the file again and fails\n"
    "when the account is still there, with the device's reason when it gave one.\n"
    "Through a gateway, which carries no file, the lists stand in for the file:\n"
    "an account whose group has an id of 1 to 100 is then not found.\n";
const char* const GroupsDelHelp =
    "Reads the device's /etc/group first (groups of every id, listed or not): a\n"
    "NAME it has no group of is an error and nothing is sent. After the deletion\n"
    "it reads the file again and fails when the group is still there. Through a\n"
    "gateway, which carries no file, the group list stands in for the file: a group\n"
    "of id 1 to 100 is then not found.\n";
const char* const GroupsAddHelp =
    "NAME is printable ASCII without blanks, ':', ',' or '/', and does not start with\n"
    "-, + or #; letters, digits, '_', '.' and '-' make a name every system accepts.\n";
const char* const UpgradeHelp =
    "Installs the firmware image IMAGE (made with ovekfw pack): asks the device for\n"
    "its upload directory, uploads IMAGE there (progress bar on a terminal), tells\n"
    "the device to install it and prints each line the device reports. The device\n"
    "checks the whole image (product, lengths, checksums) before it writes anything;\n"
    "a refused image exits with status 1 and the device's reason, nothing written.\n"
    "Once flashing begins the device closes the connection, writes its partitions\n"
    "and the boot-loader block, and restarts; upgrade waits (up to 300 s) until it\n"
    "accepts a login again and prints its version from the block (kernel_ver's\n"
    "first two numbers, as the device reports it). Not through a gateway (--via):\n"
    "the image travels by file transfer, which a gateway does not carry.\n";
// N plus all eight settings makes nine arguments, the maximum in this command's row, so a further
// setting needs that number raised. With "0 baud=9600" the seven others are read first and kept.
const char* const SerialSetHelp =
    "Changes serial port N (0 to 15). Give one or more of\n"
    "  baud=RATE  databits=5|6|7|8  parity=none|even|odd  stopbits=1|2\n"
    "  flow=none|hw|sw|both  mode=0-99  dtr=on|off  rts=on|off\n"
    "(hw is RTS/CTS, sw is XON/XOFF; mode is the driver's interface mode number).\n"
    "The others keep their current values, read from the device first. RATE is\n"
    "one of 50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400\n"
    "57600 115200 230400 460800 921600. The device applies the change at once,\n"
    "stores it and applies it again at every boot; set prints the port as the\n"
    "device then reports it. A port whose driver has no interface modes (a plain\n"
    "16550) reports mode 0 and takes no other: a change asking for one is refused\n"
    "whole, the device's reason is printed and the exit status is 1.\n";
// show, set and sync-rtc are arguments of the single time row, not second words with rows of their
// own; "set" and its time make up the row's maximum of two.
const char* const TimeHelp =
    "time or time show prints the device's system clock in its local time.\n"
    "time set YYYY-MM-DDTHH:MM:SS sets it (taken as the device's local time) and\n"
    "prints the clock as the device then reads it. time sync-rtc copies the\n"
    "system clock to the hardware clock and prints the hardware clock.\n";
const char* const HostnameHelp =
    "Without NAME prints the host name of the device's configuration store, the\n"
    "name the device gives itself at boot. With NAME renames the device at once\n"
    "and stores the name: letters, digits, '-' and '.', at most 63 characters,\n"
    "not starting or ending with '-' or '.'.\n"
    "Through a gateway (--via), which carries no file transfer, it prints the name\n"
    "the device runs with, as it last reported it to the gateway (when it\n"
    "connected and on each change; the gateway keeps 31 characters). The two\n"
    "agree once a name has been set.\n";
// Silence by itself is ambiguous, so one more request decides: no answer counts as restarting, an
// answer gives status 1. The wait is shorter than the 300 s of upgrade, where the device also has
// partitions to write.
const char* const RebootHelp =
    "Restarts the device. On a terminal it asks first; --yes skips the question\n"
    "(and is needed when standard input is not a terminal). The device answers,\n"
    "restarts three seconds later, and reboot waits until it accepts a login\n"
    "again (at most 120 s). A session that falls silent instead of closing (a\n"
    "restarting kernel may send nothing) counts as the restart once one more\n"
    "request on it goes unanswered; a device that still answers did not restart\n"
    "(status 1). Through a gateway (--via) the restart is the device leaving the\n"
    "gateway's list, and reboot asks the gateway to announce itself until the\n"
    "device has connected to it again and accepts the login.\n";
// A port given with a host wins over -p: "-H a -H b:7010 -p 7000" asks a on 7000 and b on 7010.
// main recognises this command by the name "devices" and lets it run without a user and with
// several -H, so a new name needs main changed too.
const char* const DevicesHelp =
    "Registers at the gateway agent on HOST (-H, this machine) as its local manager\n"
    "and prints the devices connected to it: address, model, firmware version, host\n"
    "name, MAC address, groups (the device's and those of its applications) and the\n"
    "last clock and memory report (devices report every 5 seconds; devices waits up\n"
    "to one round for them). Registering makes the gateway announce itself at once,\n"
    "so devices in its gateways file or on its UDP port connect. -u is not needed.\n"
    "With --watch the table is printed again on every change and report, until\n"
    "interrupted. Only one local manager can be registered at a gateway at a time.\n"
    "\n"
    "Several sites: give -H once per gateway (HOST or HOST:PORT; -p is the port of\n"
    "those without one), or mark each site's section of the configuration file\n"
    "with \"gateway yes\" and give neither -H nor -d. Every gateway is asked at once\n"
    "and the table gets a SITE column (what -H said, or the section's name). A\n"
    "gateway that cannot be reached is named on standard error as \"gateway\n"
    "unreachable\" with the reason, the other sites' devices are printed all the\n"
    "same, and the status is 1. --watch follows one gateway.\n";

// With 25 devices the defaults give a first wave of 1, then 8 waves of 3 (2.5 rounded up), and 1
// tolerated failure (1.25 rounded down), so the second stops the rollout. --success can be the
// tighter limit: in a wave of 3, one failed device leaves 67%, below 95%, and no further wave
// starts. A wave needs 20 devices before one failure still passes, 19 of 20 being 95%.
const char* const RolloutHelp =
    "Installs IMAGE on many devices, in waves, each device directly (as upgrade\n"
    "does: upload, install, wait for the restart) and judged by the version it\n"
    "reports once back, compared with the image's kernel_ver.\n"
    "Devices: --via GATEWAY (the devices its registry lists; -p is the gateway's\n"
    "port, --device-port [ADDRESS=]PORT where they take logins, default 7000),\n"
    "--target HOST[:PORT] (repeatable) or --devices FILE (one HOST[:PORT] a line,\n"
    "then optional site=, model=, version=, hostname=, group=A,B columns).\n"
    "  --select KEY=PAT[,PAT]  only devices whose KEY matches a shell pattern;\n"
    "                      keys site (the gateway, or the file's site=), model,\n"
    "                      version, group, address, hostname, id; repeatable, all\n"
    "                      must match\n"
    "  --canary N          the first wave: N devices (default 1; 0 for none)\n"
    "  --wave N|P%         every later wave: N devices or P% of all, rounded up\n"
    "                      (default 10%)\n"
    "  --success P%        a wave's share that must be upgraded before the next\n"
    "                      wave starts; a wave that ends below it stops the\n"
    "                      rollout (default 95%)\n"
    "  --max-fail N|P%     failed devices tolerated over the rollout, P% of all\n"
    "                      rounded down; one more stops it (default 5%)\n"
    "  --parallel K        devices upgrading at once (default 8)\n"
    "  --retries R         further attempts for a failed device (default 1)\n"
    "  --dry-run           print the waves and the skipped devices, send nothing\n"
    "  --state DIR         the data folder (default $XDG_STATE_HOME/ovekctl, else\n"
    "                      ~/.local/state/ovekctl): DIR/rollouts.db\n"
    "  --verbose           every device's steps and upgrade lines\n"
    "A device whose model the image does not list is skipped before anything is\n"
    "sent (a model known only after the login is checked then); one that already\n"
    "runs the image's version is counted upgraded without flashing. A stopping\n"
    "rollout starts no more devices and lets those in flight end.\n"
    "The password is asked once (OVEK_PASSWORD answers) and kept in memory only,\n"
    "never in the data folder. --resume ID [IMAGE] takes up a rollout that was\n"
    "interrupted or killed, asking the password again; the image must be the same\n"
    "bytes. A device it left flashing is checked by reading its version, never\n"
    "flashed again blindly. --list lists the rollouts, --show ID one's devices.\n";
// Takes the place of the usual 0 and 1 through the exit_status field. A script can tell a finished
// run with failures (3) from a stopped one (4) and from one that --resume can take up (5).
const char* const RolloutExit =
    "exit status: 0 on success: every device upgraded (or skipped); 3 the rollout\n"
    "ran to its end but devices failed (within --max-fail); 4 stopped by a\n"
    "threshold; 5 aborted (interrupted; --resume ID goes on); 1 any other\n"
    "failure, with one line on standard error.\n";

// Rows are filled by position in the order of Command's members, and fields left off the end keep
// their defaults: a row that sets raw_args must spell out example and json first, as autolaunch
// add does. main checks min_args and max_args before it calls run, which is what lets cmd_passwd
// read args[0] without a test. Setting json to true commits the function to printing one document,
// because main then lets --json through. via_refusal is asked by name, so renaming a row can
// change whether --via is refused.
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
    {"ps", nullptr, "[--json]", "list the device's processes (PID, state, command)", PsHelp, 0, 1, cmd_ps,
     "ovekctl -u admin ps --json", true},
    {"kill", nullptr, "PID", "kill a process of the device (SIGKILL)", KillHelp, 1, 1, cmd_kill},
    {"autolaunch", "list", "", "list the programs the device starts at boot", nullptr, 0, 0, cmd_autolaunch_list},
    {"autolaunch", "add", "PATH [ARG...]", "add a program to start at boot", AutolaunchAddHelp, 1, 64,
     cmd_autolaunch_add, "ovekctl -u admin autolaunch add /usr/bin/logger -t boot started", false, true},
    {"autolaunch", "set", "FILE", "replace the boot programs by those listed in FILE (- for stdin)",
     AutolaunchSetHelp, 1, 1, cmd_autolaunch_set},
    {"autolaunch", "remove", "N", "stop starting program N of autolaunch list at boot", AutolaunchRemoveHelp, 1, 1,
     cmd_autolaunch_remove, "ovekctl -u admin autolaunch remove 2"},
    {"autolaunch", "clear", "", "start no program at boot", nullptr, 0, 0, cmd_autolaunch_clear},
    {"users", nullptr, "[GROUP]", "list the users of GROUP, or of every listed group", UsersHelp, 0, 1, cmd_users},
    {"users", "list", "[GROUP]", "the same as users [GROUP]", UsersHelp, 0, 1, cmd_users},
    {"users", "add", "NAME GROUP", "add a superuser account NAME whose password is NAME", UsersAddHelp, 2, 2,
     cmd_users_add},
    {"users", "del", "NAME", "delete the account NAME (never root, never the last superuser)", UsersDelHelp, 1, 1,
     cmd_users_del},
    {"groups", nullptr, "", "list the groups (id 0 and above 100)", nullptr, 0, 0, cmd_groups},
    {"groups", "add", "NAME", "add a group (the device's addgroup picks its id)", GroupsAddHelp, 1, 1,
     cmd_groups_add},
    {"groups", "del", "NAME", "delete a group (its members keep their group id)", GroupsDelHelp, 1, 1,
     cmd_groups_del},
    {"upgrade", nullptr, "IMAGE", "install a firmware image and wait for the device to restart", UpgradeHelp, 1, 1,
     cmd_upgrade},
    {"serial", "show", "[N]", "list the serial ports' settings, or port N's", nullptr, 0, 1, cmd_serial_show},
    {"serial", "set", "N NAME=VALUE...", "change serial port N (baud, databits, parity, stopbits, flow, mode, dtr, rts)",
     SerialSetHelp, 2, 9, cmd_serial_set},
    {"time", nullptr, "[show|set YYYY-MM-DDTHH:MM:SS|sync-rtc]", "show or set the device's clock", TimeHelp, 0, 2,
     cmd_time},
    {"rtc", nullptr, "[show]", "show the device's hardware clock", nullptr, 0, 1, cmd_rtc},
    {"tz", "list", "", "list the device's time zones (* marks the current one)", nullptr, 0, 0, cmd_tz_list},
    {"tz", "show", "", "show the device's time zone", nullptr, 0, 0, cmd_tz_show},
    {"tz", "set", "N", "choose time zone N of tz list", nullptr, 1, 1, cmd_tz_set},
    {"hostname", nullptr, "[NAME]", "show or set the device's host name", HostnameHelp, 0, 1, cmd_hostname},
    {"sysinfo", nullptr, "", "show the device's system page (version, CPU, memory)", nullptr, 0, 0, cmd_sysinfo},
    {"reboot", nullptr, "[--yes]", "restart the device and wait until it is back", RebootHelp, 0, 1, cmd_reboot},
    {"rollout", nullptr, "IMAGE [OPTIONS] | --resume ID | --list | --show ID",
     "install IMAGE on many devices in waves, stopping when too many fail", RolloutHelp, 0, 64, cmd_rollout,
     "ovekctl -u admin --via 127.0.0.10 -p 7010 rollout fw.img --canary 2 --wave 10% --max-fail 5% --parallel 32",
     false, false, RolloutExit},
    {"devices", nullptr, "[--watch]", "the devices connected to the gateway on HOST (or several sites' gateways), as its local manager", DevicesHelp,
     0, 1, cmd_devices},
};

}  // namespace

// Table has static storage, so the span stays valid for the whole run; its length comes from the
// array, so a new row needs no count.
std::span<const Command> commands() { return Table; }

// main puts this in the usage line after a wrong number of arguments: "net", "show" and "N" give
// "net show N".
std::string command_line(const Command& c) {
    std::string line = c.name;
    if (c.sub) line += std::string(" ") + c.sub;
    // args must not be null, since its first character is read here; "" adds no trailing blank, so
    // login stays "login". sub, by contrast, may be null.
    if (*c.args) line += std::string(" ") + c.args;
    return line;
}

}  // namespace ovekctl
