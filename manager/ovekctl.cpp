// ovekctl entry: common options, help, password input, and the dispatch of
// one command from the table in ovekctl_commands.cpp.
#include <getopt.h>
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
#include "ovek_version.h"

namespace ovekctl {

using namespace manager;

int report(const std::string& text) {
    std::fprintf(stderr, "ovekctl: %s\n", text.c_str());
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
    Result<Session> s = Session::open(ctx.options);
    if (!s) return s.error();
    Result<LoginResult> login = s->login(ctx.user, *password);
    if (!login) return login.error();
    if (out) *out = std::move(*login);
    return s;
}

}  // namespace ovekctl

namespace {

using namespace ovekctl;

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: ovekctl [-H HOST] [-p PORT] [-b SOURCE] [-t SECONDS] [-q MS] -u USER COMMAND [ARG...]\n"
                 "\n"
                 "Manages an OvekAgent over its protected channel.\n"
                 "\n"
                 "options:\n"
                 "  -H HOST     agent's host name or IPv4 address (default 127.0.0.1)\n"
                 "  -p PORT     agent's TCP port (default 7000)\n"
                 "  -b SOURCE   local address to connect from; when HOST is this machine and -b is\n"
                 "              not given, a random address in 127.0.0.2-127.255.255.254 is used,\n"
                 "              because the agent takes 127.0.0.1 for a local application and keeps\n"
                 "              one connection per peer address\n"
                 "  -u USER     device account to log in with (required)\n"
                 "  -t SECONDS  longest wait for the connection and for each answer (default 5)\n"
                 "  -q MS       quiet period that ends the replies of send (default 1000)\n"
                 "  -h, --help  print this help\n"
                 "  --version   print the version\n"
                 "\n"
                 "commands:\n");
    for (const Command& c : commands()) {
        std::string head = command_line(c);
        if (head.size() > 22)
            std::fprintf(to, "  %s\n  %-22s %s\n", head.c_str(), "", c.summary);
        else
            std::fprintf(to, "  %-22s %s\n", head.c_str(), c.summary);
    }
    std::fprintf(to, "  %-22s %s\n", "help COMMAND [WORD]", "explain one command");
    std::fprintf(to,
                 "\n"
                 "The login password is taken from the environment variable OVEK_PASSWORD, else\n"
                 "asked on the terminal without echo (or read as one line from standard input\n"
                 "when that is not a terminal); it is never accepted on the command line.\n"
                 "passwd then asks the account's old and new password the same way (on a\n"
                 "terminal the new one twice); from standard input it reads one line each.\n"
                 "send prints every message that arrives until none came for the quiet period,\n"
                 "the agent's periodic clock report (tag 98) included.\n"
                 "Device paths are absolute; the device's root is that of the agent.\n"
                 "OVEK_PRIMARY_KEY (32 hex digits) replaces the default primary key.\n"
                 "Exit status: 0 on success, 1 on any failure, with one line on stderr.\n");
}

void command_help(const Command& c) {
    std::printf("usage: ovekctl [options] -u USER %s\n\n%s\n", command_line(c).c_str(), c.summary);
    if (c.help) std::printf("\n%s", c.help);
}

// The rows of the command called name; those with a second word when it has them.
std::vector<const Command*> rows_named(const char* name) {
    std::vector<const Command*> out;
    for (const Command& c : commands())
        if (std::strcmp(c.name, name) == 0) out.push_back(&c);
    return out;
}

std::string words_of(const std::vector<const Command*>& rows) {
    std::string out;
    for (const Command* c : rows) out += std::string(out.empty() ? "" : ", ") + c->sub;
    return out;
}

// Finds the row for argv-style words (name, maybe its second word); on
// failure prints why and returns none. used counts the words taken.
const Command* find_command(int count, char* const* words, int& used) {
    std::vector<const Command*> rows = rows_named(words[0]);
    if (rows.empty()) {
        report(std::string("unknown command ") + words[0] + " (see ovekctl --help)");
        return nullptr;
    }
    used = 1;
    if (!rows[0]->sub) return rows[0];
    if (count < 2) {
        report(std::string(words[0]) + " needs one of: " + words_of(rows) + " (see ovekctl help " + words[0] + ")");
        return nullptr;
    }
    for (const Command* c : rows)
        if (std::strcmp(c->sub, words[1]) == 0) {
            used = 2;
            return c;
        }
    report(std::string("unknown command ") + words[0] + " " + words[1] + "; " + words[0] + " takes one of: " +
           words_of(rows));
    return nullptr;
}

int help_command(int count, char* const* words) {
    if (count == 0) {
        usage(stdout);
        return 0;
    }
    std::vector<const Command*> rows = rows_named(words[0]);
    if (!rows.empty() && rows[0]->sub && count == 1) {
        for (const Command* c : rows) {
            command_help(*c);
            std::printf("\n");
        }
        return 0;
    }
    int used = 0;
    const Command* c = find_command(count, words, used);
    if (!c) return 1;
    command_help(*c);
    return 0;
}

bool parse_number(const char* text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Context ctx;
    bool source_given = false;
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "+H:p:b:u:t:q:h", long_options, nullptr)) != -1) {
        long v = 0;
        switch (opt) {
        case 'H': ctx.options.host = optarg; break;
        case 'p':
            if (!parse_number(optarg, 1, 65535, v)) return report(std::string("bad port ") + optarg);
            ctx.options.port = static_cast<uint16_t>(v);
            break;
        case 'b':
            ctx.options.source = optarg;
            source_given = true;
            break;
        case 'u': ctx.user = optarg; break;
        case 't':
            if (!parse_number(optarg, 1, 3600, v)) return report(std::string("bad timeout ") + optarg);
            ctx.options.reply_timeout = manager::Millis(v * 1000);
            ctx.options.connect_timeout = manager::Millis(v * 1000);
            break;
        case 'q':
            if (!parse_number(optarg, 1, 3600000, v)) return report(std::string("bad quiet period ") + optarg);
            ctx.quiet = manager::Millis(v);
            break;
        case 'h': usage(stdout); return 0;
        case 'V': std::printf("ovekctl %s\n", OVEK_VERSION); return 0;
        default:
            if (optopt && optopt != '?')
                return report(std::string("option -") + static_cast<char>(optopt) +
                              (std::strchr("Hpbutq", optopt) ? " needs an argument" : " is unknown") +
                              " (see ovekctl --help)");
            return report(std::string("unknown option ") + argv[optind - 1] + " (see ovekctl --help)");
        }
    }
    if (optind >= argc) return report("no command given (see ovekctl --help)");
    if (std::strcmp(argv[optind], "help") == 0) return help_command(argc - optind - 1, argv + optind + 1);
    int used = 0;
    const Command* cmd = find_command(argc - optind, argv + optind, used);
    if (!cmd) return 1;
    std::span<char* const> args(argv + optind + used, static_cast<size_t>(argc - optind - used));
    if (!args.empty() && std::strcmp(args[0], "--help") == 0) {
        command_help(*cmd);
        return 0;
    }
    if (static_cast<int>(args.size()) < cmd->min_args || static_cast<int>(args.size()) > cmd->max_args)
        return report("usage: ovekctl [options] -u USER " + command_line(*cmd) + " (see ovekctl help " +
                      cmd->name + (cmd->sub ? std::string(" ") + cmd->sub : std::string()) + ")");
    if (ctx.user.empty()) return report("no user given: -u USER is required");
    if (const char* key = std::getenv("OVEK_PRIMARY_KEY")) {
        manager::Result<std::array<unsigned char, 16>> k = manager::parse_primary_key(key);
        if (!k) return report("OVEK_PRIMARY_KEY: " + k.error().text);
        ctx.options.primary_key = *k;
    }
    if (!source_given) {
        manager::Result<std::string> src = manager::default_source(ctx.options.host);
        if (!src) return report(src.error());
        ctx.options.source = *src;
    }
    return cmd->run(ctx, args);
}
