// ovekctl: the command-line manager. main() parses the common options and
// runs one entry of the command table; each command is a function over the
// context, so new commands are one table row and one function.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "manager/result.h"
#include "manager/session.h"

namespace ovekctl {

struct Context {
    manager::Options options;  // host, port, source, timeouts
    std::string user;          // -u: the account to log in with
    manager::Millis quiet{1000};
};

struct Command {
    const char* name;
    const char* args;     // shown in the usage line
    const char* summary;  // one line for --help
    int min_args;
    int max_args;
    int (*run)(Context& ctx, std::span<char* const> args);
};

std::span<const Command> commands();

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
