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

struct Context {
    manager::Options options;  // host, port, source, timeouts
    std::string user;          // -u: the account to log in with
    manager::Millis quiet{1000};
    bool json = false;  // --json: one JSON document on standard output
    // The login password once asked, so a command that logs in twice asks once.
    mutable std::optional<std::string> password;
};

struct Command {
    const char* name;
    const char* sub;      // second word ("list" in "net list"), or nullptr
    const char* args;     // shown in the usage line
    const char* summary;  // one line for --help
    const char* help;     // what "ovekctl help NAME [SUB]" adds, or nullptr
    int min_args;         // arguments after the name (and the second word)
    int max_args;
    int (*run)(Context& ctx, std::span<char* const> args);
    // Optional, after run (rows without them still compile):
    const char* example = nullptr;  // one command line for "ovekctl help NAME"
    bool json = false;              // prints one JSON document with --json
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

// Opens a session and logs in as ctx.user.
manager::Result<manager::Session> open_logged_in(const Context& ctx, manager::LoginResult* login = nullptr);

}  // namespace ovekctl
