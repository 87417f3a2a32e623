// ovekctl entry: password input, and the dispatch of one command from the
// table in ovekctl_commands.cpp after the options (ovekctl_options.cpp).
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <vector>
#include <unistd.h>

#include "manager/address.h"
#include "manager/ovekctl.h"
#include "manager/ovekctl_help.h"
#include "manager/ovekctl_options.h"
#include "ovek_version.h"

namespace ovekctl {

using namespace manager;

int report(const std::string& text) {
    // Most failures carry the device's own text.
    std::fprintf(stderr, "ovekctl: %s\n", manager::printable(text).c_str());
    return 1;
}

int report(const Failure& f) {
    if (f.code == Errc::login_refused) {
        // The agent counts failures per connection and ovekctl opens one per
        // run, so its "Times: 1" would always read 1: left out.
        std::string text = f.text;
        size_t times = text.rfind(" Times: ");
        if (times != std::string::npos) text.resize(times);
        return report("login refused: " + text);
    }
    return report(f.text);
}

namespace {

termios Saved_Tty;
volatile sig_atomic_t Echo_Off = 0;

// A signal while echo is off must not leave the terminal silent.
void restore_tty(int sig) {
    if (Echo_Off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved_Tty);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool read_line(std::string& out) {
    out.clear();
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !out.empty();
        if (c == '\n') return true;
        out.push_back(c);
    }
}

}  // namespace

Result<std::string> read_secret(const char* prompt) {
    std::string line;
    if (!isatty(STDIN_FILENO)) {
        if (!read_line(line))
            return fail(Errc::invalid_argument, "no password: set OVEK_PASSWORD or run on a terminal");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (tcgetattr(STDIN_FILENO, &Saved_Tty) != 0)
        return fail(Errc::io, std::string("cannot read the terminal settings: ") + std::strerror(errno));
    termios quiet = Saved_Tty;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    auto old_int = std::signal(SIGINT, restore_tty);
    auto old_term = std::signal(SIGTERM, restore_tty);
    auto old_hup = std::signal(SIGHUP, restore_tty);
    // Echo goes off before the prompt shows, so nothing typed after it is echoed or flushed.
    Echo_Off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    bool got = read_line(line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved_Tty);
    Echo_Off = 0;
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    std::signal(SIGHUP, old_hup);
    if (!got) return fail(Errc::invalid_argument, "no password given");
    return line;
}

Result<std::string> login_password(const Context& ctx) {
    if (ctx.password) return *ctx.password;
    if (const char* env = std::getenv("OVEK_PASSWORD")) return std::string(env);
    std::string prompt = "Password for " + ctx.user + "@" + ctx.options.host + ": ";
    Result<std::string> r = read_secret(prompt.c_str());
    if (r) ctx.password = *r;
    return r;
}

Result<Session> open_logged_in(const Context& ctx, LoginResult* out) {
    // Asked before connecting, so the agent's login timeout does not run while typing.
    Result<std::string> password = login_password(ctx);
    if (!password) return password.error();
    Result<Session> s = [&]() -> Result<Session> {
        if (ctx.via.empty()) return Session::open(ctx.options);
        Options gateway = ctx.options;
        gateway.host = ctx.via;
        return Session::open_via(gateway, ctx.options.host);
    }();
    if (!s) return s.error();
    Result<LoginResult> login = s->login(ctx.user, *password);
    if (!login) return login.error();
    if (out) *out = std::move(*login);
    return s;
}

}  // namespace ovekctl

namespace {

using namespace ovekctl;

}  // namespace

int main(int argc, char** argv) {
    std::optional<CommandLine> cl = parse_command_line(argc, argv);
    if (!cl) return 1;
    std::vector<char*>& words = cl->words;
    if (cl->version) {
        std::printf("ovekctl %s\n", OVEK_VERSION);
        return 0;
    }
    if (cl->help) return help_command(static_cast<int>(words.size()), words.data());
    if (words.empty()) return report("no command given (see ovekctl --help)");
    if (std::strcmp(words[0], "help") == 0)
        return help_command(static_cast<int>(words.size()) - 1, words.data() + 1);
    if (const Command* hidden = hidden_command(words[0])) {
        // The completion's helpers: quiet, never a prompt.
        // Only the device listing needs the connection settings (the man page is
        // built from __man-commands whatever this user's configuration holds).
        Context ctx;
        bool source_given = false;
        if (std::strcmp(hidden->name, "__complete-path") == 0 && !resolve_context(*cl, ctx, source_given)) return 1;
        return hidden->run(ctx, std::span<char* const>(words.data() + 1, words.size() - 1));
    }
    int used = 0;
    const Command* cmd = find_command(static_cast<int>(words.size()), words.data(), used);
    if (!cmd) return 1;
    std::span<char* const> args(words.data() + used, words.size() - static_cast<size_t>(used));
    if (static_cast<int>(args.size()) < cmd->min_args || static_cast<int>(args.size()) > cmd->max_args)
        return report("usage: ovekctl [options] -u USER " + command_line(*cmd) + " (see ovekctl help " +
                      cmd->name + (cmd->sub ? std::string(" ") + cmd->sub : std::string()) + ")");
    if (cl->json && !cmd->json)
        return report(std::string("--json: ") + cmd->name + (cmd->sub ? std::string(" ") + cmd->sub : "") +
                      " lists or shows nothing, so it has no JSON output");
    Context ctx;
    bool source_given = false;
    if (!resolve_context(*cl, ctx, source_given)) return 1;
    // The gateway's device table needs no login; a device through a gateway does.
    bool gateway_table = std::strcmp(cmd->name, "devices") == 0;
    if (cl->hosts.size() > 1 && !gateway_table)
        return report(std::string("several -H: only devices asks several gateways; ") + cmd->name +
                      " runs on one device");
    if (!ctx.via.empty())
        if (const char* why = via_refusal(cmd->name)) return report(why);
    if (ctx.user.empty() && !gateway_table)
        return report("no user given: -u USER, OVEK_USER or user in " + config_path());
    if (const char* key = std::getenv("OVEK_PRIMARY_KEY")) {
        manager::Result<std::array<unsigned char, 16>> k = manager::parse_primary_key(key);
        if (!k) return report("OVEK_PRIMARY_KEY: " + k.error().text);
        ctx.options.primary_key = *k;
    }
    if (!source_given && ctx.via.empty() && !gateway_table) {
        manager::Result<std::string> src = manager::default_source(ctx.options.host);
        if (!src) return report(src.error());
        ctx.options.source = *src;
    }
    return cmd->run(ctx, args);
}
