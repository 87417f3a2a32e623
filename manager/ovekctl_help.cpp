// ovekctl's help pages and the hidden helpers of the shell completion.
#include "manager/ovekctl_help.h"

#include <cstring>
#include <string>
#include <vector>

#include "manager/address.h"
#include "manager/files.h"
#include "manager/ovekctl_options.h"

namespace ovekctl {

using namespace manager;

namespace {

// The common ending of the command pages, kept free of details that differ between commands.
const char* const ExitStatus =
    "exit status: 0 on success; 1 on any failure, with one line on standard error.\n";

const char* const HelpHelp =
    "Without COMMAND, prints the list of commands and options (as --help).\n"
    "With COMMAND (and its second word, as in \"help net set\"), prints that\n"
    "command's page: its arguments, an example and its exit status. A command\n"
    "with second words prints the page of each. \"ovekctl COMMAND --help\" is\n"
    "the same as \"ovekctl help COMMAND\".\n";

// Kept apart from commands(), so each place that lists or looks up commands adds help by itself.
// Its function pointer is null because help_command handles it directly, and command_page takes
// that null as the sign that no user is needed.
const Command HelpRow = {"help", nullptr, "[COMMAND [WORD]]", "explain ovekctl or one command", HelpHelp, 0, 2,
                         nullptr, "ovekctl help net set"};

// The rows of the command called name.
std::vector<const Command*> rows_named(const char* name) {
    // The result points into the table behind commands(), which must outlive it, and keeps the
    // table's order. It is empty for an unknown name and has several rows for a command with
    // second words.
    std::vector<const Command*> out;
    for (const Command& c : commands())
        if (std::strcmp(c.name, name) == 0) out.push_back(&c);
    return out;
}

// Rows without a second word are skipped, so words "show" and "set" give "show, set" and a plain
// command gives "".
std::string words_of(const std::vector<const Command*>& rows) {
    std::string out;
    for (const Command* c : rows)
        if (c->sub) out += std::string(out.empty() ? "" : ", ") + c->sub;
    return out;
}

void command_page(const Command& c) {
    std::printf("usage: ovekctl [options] %s%s\n\n%s\n", c.run ? "-u USER " : "", command_line(c).c_str(),
                c.summary);
    if (c.help) std::printf("\n%s", c.help);
    std::string example = c.example ? c.example : "ovekctl -u admin " + command_line(c);
    std::printf("\nexample:\n  %s\n", example.c_str());
    if (c.json) std::printf("\nWith --json the same information is one JSON document on standard output.\n");
    std::printf("\n%s", c.exit_status ? c.exit_status : ExitStatus);
}

// Roff text: backslashes escaped, no line read as a request.
std::string roff(const std::string& text) {
    // ".x" becomes "\&.x", where \& prints nothing but keeps the dot from starting a request;
    // "a-b" becomes "a\-b", which prints a plain minus that can be copied into a shell.
    std::string out;
    // Starts true because the caller may place the text at the start of a line; where it does not,
    // the extra \& is invisible.
    bool line_start = true;
    for (char ch : text) {
        if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out.push_back(ch);
        line_start = ch == '\n';
    }
    return out;
}

int man_commands(Context&, std::span<char* const>) {
    std::vector<const Command*> rows;
    for (const Command& c : commands()) rows.push_back(&c);
    rows.push_back(&HelpRow);
    for (const Command* c : rows) {
        std::printf(".TP\n.B %s\n%s.\n", roff(command_line(*c)).c_str(), roff(c->summary).c_str());
        if (c->help) std::printf(".IP\n.nf\n%s.fi\n", roff(c->help).c_str());
        if (c->json) std::printf(".IP\nTakes \\fB\\-\\-json\\fR.\n");
        if (c->exit_status) std::printf(".IP\n.nf\n%s.fi\n", roff(c->exit_status).c_str());
        std::string example = c->example ? c->example : "ovekctl -u admin " + command_line(*c);
        std::printf(".IP\nExample: \\fB%s\\fR\n", roff(example).c_str());
    }
    return 0;
}

// "NAME<TAB>SUB<TAB>ARGS" per row ("-" for no second word).
int list_commands(Context&, std::span<char* const>) {
    // The args text is printed unchecked, so a row without arguments needs "" there and not a null
    // pointer.
    for (const Command& c : commands()) std::printf("%s\t%s\t%s\n", c.name, c.sub ? c.sub : "-", c.args);
    std::printf("help\t-\tCOMMAND\n");
    return 0;
}

int list_devices(Context&, std::span<char* const>) {
    std::optional<ClientConfig> c = read_client_config(config_path());
    // With no configuration there are no names to offer; the status tells the completion script
    // so.
    if (!c) return 1;
    for (const auto& d : c->devices) std::printf("%s\n", d.first.c_str());
    return 0;
}

// The device paths that start with PREFIX, directories with a slash. Logs in
// with OVEK_PASSWORD only: a completion never prompts.
int complete_path(Context& ctx, std::span<char* const> args) {
    std::string prefix = args.empty() ? "" : args[0];
    // Both are needed for a login without questions. This and the other early exits print nothing
    // here, since text would disturb the line being typed.
    if (ctx.user.empty() || !std::getenv("OVEK_PASSWORD")) return 1;
    if (prefix.empty()) prefix = "/";
    // Device paths are absolute, so another prefix cannot match. It also guarantees that the
    // search for a slash below finds one.
    if (prefix[0] != '/') return 1;
    size_t slash = prefix.rfind('/');
    // "/logs/ap" splits into the folder "/logs/", which is listed, and "ap", which filters its
    // names. "/logs/" leaves the filter empty, so that every listed name matches.
    std::string dir = prefix.substr(0, slash + 1), start = prefix.substr(slash + 1);
    if (const char* key = std::getenv("OVEK_PRIMARY_KEY")) {
        Result<std::array<unsigned char, 16>> k = parse_primary_key(key);
        // A malformed key ends the completion instead of falling back to the default key.
        if (!k) return 1;
        ctx.options.primary_key = *k;
    }
    // A source that is already set is kept; otherwise one is derived from the host before the
    // session is opened.
    if (ctx.options.source.empty()) {
        Result<std::string> src = default_source(ctx.options.host);
        if (!src) return 1;
        ctx.options.source = *src;
    }
    Result<Session> s = open_logged_in(ctx);
    if (!s) return 1;
    // The slash at the end is dropped for the listing, but the root "/" must keep its only
    // character.
    Result<Listing> l = list_dir(*s, dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir);
    if (!l) return 1;
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test. The whole path is printed, "/logs/app.txt" and not "app.txt", because it
    // replaces the whole word typed.
    for (const DirEntry& e : l->entries)
        if (e.name.rfind(start, 0) == 0) std::printf("%s%s%s\n", dir.c_str(), e.name.c_str(), e.directory ? "/" : "");
    return 0;
}

// These rows stay out of commands(), so the usage text, the manual and the completion lists do not
// show them; hidden_command is the way to find them.
const Command Hidden[] = {
    {"__commands", nullptr, "", "", nullptr, 0, 0, list_commands},
    {"__devices", nullptr, "", "", nullptr, 0, 0, list_devices},
    {"__complete-path", nullptr, "PREFIX", "", nullptr, 0, 1, complete_path},
    {"__man-commands", nullptr, "", "", nullptr, 0, 0, man_commands},
};

}  // namespace

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: ovekctl [options] COMMAND [ARG...]\n"
                 "\n"
                 "Manages an OvekAgent over its protected channel. Options may come anywhere\n"
                 "on the line; \"--\" ends them (for an argument that starts with \"-\"). After\n"
                 "the command, a word starting with \"-\" that is no option below is the\n"
                 "command's own (reboot --yes), and autolaunch add takes the rest as it stands.\n"
                 "\n"
                 "options:\n");
    for (const OptionHelp& o : option_help()) {
        std::string text = o.text;
        std::string pad(std::string(24, ' '));
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1 + pad.size()))
            text.insert(at + 1, pad);
        if (o.flags.size() > 21)
            std::fprintf(to, "  %s\n  %-21s %s\n", o.flags.c_str(), "", text.c_str());
        else
            std::fprintf(to, "  %-21s %s\n", o.flags.c_str(), text.c_str());
    }
    std::fprintf(to, "\ncommands:\n");
    for (const Command& c : commands()) {
        std::string head = command_line(c);
        if (head.size() > 22)
            std::fprintf(to, "  %s\n  %-22s %s\n", head.c_str(), "", c.summary);
        else
            std::fprintf(to, "  %-22s %s\n", head.c_str(), c.summary);
    }
    std::fprintf(to, "  %-22s %s\n", "help [COMMAND [WORD]]", "explain one command (\"help help\" too)");
    std::fprintf(to,
                 "\n"
                 "The login password is taken from the environment variable OVEK_PASSWORD, else\n"
                 "asked on the terminal without echo (or read as one line from standard input\n"
                 "when that is not a terminal); it is never accepted on the command line, nor\n"
                 "read from the configuration file. passwd then asks the account's old and new\n"
                 "password the same way (on a terminal the new one twice); from standard input\n"
                 "it reads one line each.\n"
                 "Host, port, user and bind address may also come from OVEK_HOST, OVEK_PORT and\n"
                 "OVEK_USER, and from the configuration file %s\n"
                 "(\"key value\" lines; [NAME] starts the settings of a device chosen with -d NAME\n"
                 "or OVEK_DEVICE); the command line wins, then the environment, then the device,\n"
                 "then the lines before the first [NAME].\n"
                 "send prints every message that arrives until none came for the quiet period,\n"
                 "the agent's periodic clock report (tag 98) included.\n"
                 "Device paths are absolute; the device's root is that of the agent.\n"
                 "OVEK_PRIMARY_KEY (32 hex digits) replaces the default primary key.\n"
                 "Exit status: 0 on success, 1 on any failure, with one line on stderr\n"
                 "(rollout tells more: see ovekctl help rollout).\n",
                 config_path().empty() ? "$XDG_CONFIG_HOME/ovekctl/config" : config_path().c_str());
}

// Expects at least one word. On success used tells how many words named the command, so the caller
// can treat the rest as arguments: 2 for "net set", 1 for a plain command. On failure the error is
// already printed and the result is null, so callers only have to stop.
const Command* find_command(int count, char* const* words, int& used) {
    std::vector<const Command*> rows = rows_named(words[0]);
    if (rows.empty()) {
        report(std::string("unknown command ") + words[0] + " (see ovekctl --help)");
        return nullptr;
    }
    used = 1;
    const Command* plain = nullptr;  // the row without a second word, when there is one
    for (const Command* c : rows)
        if (!c->sub) plain = c;
    // A matching second word goes before the plain row, so a command that has both forms takes the
    // more specific one.
    if (count >= 2)
        for (const Command* c : rows)
            if (c->sub && std::strcmp(c->sub, words[1]) == 0) {
                used = 2;
                return c;
            }
    // Here the second word, if there is one, named no row, so it is left as the first argument of
    // the plain command.
    if (plain) return plain;
    if (count < 2) {
        report(std::string(words[0]) + " needs one of: " + words_of(rows) + " (see ovekctl help " + words[0] + ")");
        return nullptr;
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
    // Answered before the table is searched, since rows_named would not find help there.
    if (std::strcmp(words[0], "help") == 0) {
        command_page(HelpRow);
        return 0;
    }
    std::vector<const Command*> rows = rows_named(words[0]);
    // A group of second words named alone prints all its pages, where find_command would complain
    // about the missing word. The first row stands for the group: if it has no second word, the
    // lookup below picks the plain row.
    if (!rows.empty() && rows[0]->sub && count == 1) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i) std::printf("\n");
            command_page(*rows[i]);
        }
        return 0;
    }
    int used = 0;
    // The same lookup as for running a command, so help reports unknown words with the same
    // messages. Words beyond those used are ignored.
    const Command* c = find_command(count, words, used);
    if (!c) return 1;
    command_page(*c);
    return 0;
}

// Null means that the name is no hidden helper; nothing is reported, so the caller can go on with
// the ordinary lookup.
const Command* hidden_command(const char* name) {
    for (const Command& c : Hidden)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

}  // namespace ovekctl
