// ovekctl: the command-line manager. main() parses the common options and
// runs one entry of the command table; each command is a function over the
// context, so new commands are one table row and one function.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace ovekctl {

// A gateway devices asks, by the name its rows show in the SITE column.
struct Site {
    std::string name;
    manager::Options options;
};

struct Context {
    manager::Options options;  // host, port, source, timeouts
    std::string user;          // -u: the account to log in with
    std::string via;           // --via: the gateway; options.host then names the device
    manager::Millis quiet{1000};
    // Several gateways for devices (several -H, or the gateway sections of the
    // configuration file); empty: the one gateway of options.
    std::vector<Site> sites;
    bool json = false;  // --json: one JSON document on standard output
    // The login password once asked, so a command that logs in twice asks once.
    mutable std::optional<std::string> password;
};

struct Command {
    const char* name;
    const char* sub;      // second word ("list" in "net list"), or nullptr; a row
                          // without one beside rows with one takes any other words
    const char* args;     // shown in the usage line
    const char* summary;  // one line for --help
    const char* help;     // what "ovekctl help NAME [SUB]" adds, or nullptr
    int min_args;         // arguments after the name (and the second word)
    int max_args;
    int (*run)(Context& ctx, std::span<char* const> args);
    // Optional, after run (rows without them still compile):
    const char* example = nullptr;  // one command line for "ovekctl help NAME"
    bool json = false;              // prints one JSON document with --json
    // Everything after the command's words is its own (another program's
    // command line): no option of ovekctl is looked for there.
    bool raw_args = false;
    // The exit statuses of the command's page when they are not the usual 0 and 1.
    const char* exit_status = nullptr;
};

std::span<const Command> commands();

// "NAME [SUB] ARGS" as in the usage lines.
std::string command_line(const Command& c);

// The commands of ovekctl_files.cpp and ovekctl_net.cpp.
int cmd_ls(Context& ctx, std::span<char* const> args);
int cmd_mkdir(Context& ctx, std::span<char* const> args);
int cmd_rmdir(Context& ctx, std::span<char* const> args);
int cmd_rm(Context& ctx, std::span<char* const> args);
int cmd_mv(Context& ctx, std::span<char* const> args);
int cmd_get(Context& ctx, std::span<char* const> args);
int cmd_put(Context& ctx, std::span<char* const> args);
int cmd_net_list(Context& ctx, std::span<char* const> args);
int cmd_net_show(Context& ctx, std::span<char* const> args);
int cmd_net_set(Context& ctx, std::span<char* const> args);
int cmd_dns_show(Context& ctx, std::span<char* const> args);
int cmd_dns_set(Context& ctx, std::span<char* const> args);
// The commands of ovekctl_programs.cpp and ovekctl_accounts.cpp.
int cmd_ps(Context& ctx, std::span<char* const> args);
int cmd_kill(Context& ctx, std::span<char* const> args);
int cmd_autolaunch_list(Context& ctx, std::span<char* const> args);
int cmd_autolaunch_add(Context& ctx, std::span<char* const> args);
int cmd_autolaunch_set(Context& ctx, std::span<char* const> args);
int cmd_autolaunch_remove(Context& ctx, std::span<char* const> args);
int cmd_autolaunch_clear(Context& ctx, std::span<char* const> args);
int cmd_users(Context& ctx, std::span<char* const> args);
int cmd_users_add(Context& ctx, std::span<char* const> args);
int cmd_users_del(Context& ctx, std::span<char* const> args);
int cmd_groups(Context& ctx, std::span<char* const> args);
int cmd_groups_add(Context& ctx, std::span<char* const> args);
int cmd_groups_del(Context& ctx, std::span<char* const> args);
int cmd_upgrade(Context& ctx, std::span<char* const> args);
// ovekctl_system.cpp
int cmd_serial_show(Context& ctx, std::span<char* const> args);
int cmd_serial_set(Context& ctx, std::span<char* const> args);
int cmd_time(Context& ctx, std::span<char* const> args);
int cmd_rtc(Context& ctx, std::span<char* const> args);
int cmd_tz_list(Context& ctx, std::span<char* const> args);
int cmd_tz_show(Context& ctx, std::span<char* const> args);
int cmd_tz_set(Context& ctx, std::span<char* const> args);
int cmd_hostname(Context& ctx, std::span<char* const> args);
int cmd_sysinfo(Context& ctx, std::span<char* const> args);
int cmd_reboot(Context& ctx, std::span<char* const> args);
int cmd_devices(Context& ctx, std::span<char* const> args);
// ovekctl_rollout.cpp
int cmd_rollout(Context& ctx, std::span<char* const> args);
// Why a command cannot run with --via, or null when it can.
const char* via_refusal(const char* command);
// The commands via_refusal refuses for lack of a way through, "passwd, get, ...".
std::string via_refused_list();

// JSON texts for --json output (ovekctl_json.cpp): a quoted, escaped string,
// and an object or array from members already in JSON.
std::string json_string(std::string_view text);
std::string json_object(std::initializer_list<std::pair<const char*, std::string>> members);
std::string json_array(const std::vector<std::string>& items);
// Prints the document and a newline on standard output; returns 0.
int print_json(const std::string& document);

// Prints "ovekctl: TEXT" on stderr and returns the failure exit status.
int report(const manager::Failure& f);
int report(const std::string& text);

// A secret from the terminal without echo (prompt on stderr), or one line of
// standard input when that is not a terminal.
manager::Result<std::string> read_secret(const char* prompt);
// The login password: OVEK_PASSWORD, else read_secret.
manager::Result<std::string> login_password(const Context& ctx);

// Opens a session and logs in as ctx.user: directly, or with --via through
// the gateway on the device that -H names.
manager::Result<manager::Session> open_logged_in(const Context& ctx, manager::LoginResult* login = nullptr);

}  // namespace ovekctl
