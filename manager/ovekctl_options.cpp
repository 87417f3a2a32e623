// ovekctl's options, the client configuration file and the environment.
#include "manager/ovekctl_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ovekctl {

namespace {

// The options, in the order the usage text shows them. A new option is a row.
struct OptionRow {
    // The 0 never matches in the parser, because a lone "-" is taken as a word before the short
    // names are compared.
    char short_name;  // 0: long form only
    const char* long_name;
    // Also decides the parsing: with nullptr the option takes no argument, and "--json=x" is
    // refused.
    const char* value;  // name of the value in the usage text, or nullptr
    const char* help;
    // Gets a non-null value exactly when the row names one; parse_command_line ensures this, so
    // the setters can assign it to a string without a test.
    void (*set)(CommandLine& cl, const char* value);
};

const OptionRow Options[] = {
    {'H', "host", "HOST", "agent's host name or IPv4 address (default 127.0.0.1)",
     [](CommandLine& cl, const char* v) {
         cl.host = v;
         cl.hosts.push_back(v);
     }},
    {'p', "port", "PORT", "agent's TCP port (default 7000)", [](CommandLine& cl, const char* v) { cl.port = v; }},
    {'b', "bind", "SOURCE",
     "local address to connect from; when HOST is this\n"
     "machine and -b is not given, a random address in\n"
     "127.0.0.2-127.255.255.254 is used, because the agent\n"
     "takes 127.0.0.1 for a local application and keeps one\n"
     "connection per peer address",
     [](CommandLine& cl, const char* v) { cl.source = v; }},
    {'u', "user", "USER", "device account to log in with (required: here, in\nOVEK_USER or in the configuration file)",
     [](CommandLine& cl, const char* v) { cl.user = v; }},
    {'d', "device", "NAME", "take host, port, user and bind address from the\ndevice NAME of the configuration file",
     [](CommandLine& cl, const char* v) { cl.device = v; }},
    {0, "via", "GATEWAY",
     "run the command on a device through the gateway agent\n"
     "on GATEWAY (this machine: it registers there as the\n"
     "local manager over loopback); -H then names the device\n"
     "as the gateway lists it (see devices) and -p is the\n"
     "gateway's port. The login (-u) is the device's own.\n"
     "devices and rollout read the gateway's list itself;\n"
     "rollout then reaches each device directly.\n"
     "Not for ",
     [](CommandLine& cl, const char* v) { cl.via = v; }},
    {'t', "timeout", "SECONDS", "longest wait for the connection and for each\nanswer (default 5)",
     [](CommandLine& cl, const char* v) { cl.timeout = v; }},
    {'q', "quiet", "MS", "quiet period that ends the replies of send\n(default 1000)",
     [](CommandLine& cl, const char* v) { cl.quiet = v; }},
    {0, "json", nullptr, "print one JSON document on standard output\n(commands that list or show)",
     [](CommandLine& cl, const char*) { cl.json = true; }},
    {'h', "help", nullptr, "print this help, or the page of the command given",
     [](CommandLine& cl, const char*) { cl.help = true; }},
    {0, "version", nullptr, "print the version", [](CommandLine& cl, const char*) { cl.version = true; }},
};

int bad(const std::string& text) { return report(text + " (see ovekctl --help)"); }

// The entire text must be a decimal number within min and max, both included: "70x" stops at the x
// and fails. out is written only on success.
bool parse_number(const std::string& text, long min, long max, long& out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so a leftover value would reject a good
    // number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < min || v > max) return false;
    out = v;
    return true;
}

// Stripping '\r' as well lets a configuration file with CRLF line ends read like any other.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    // A line of blanks only has no first character to keep; without this return, substr would get
    // npos as its start and throw.
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The configuration file's keys. A new key is a row.
struct KeyRow {
    const char* name;
    // A pointer to member, so one row can address the same field in the defaults or in whichever
    // device is being read.
    std::optional<std::string> DeviceConfig::*field;
};
const KeyRow Keys[] = {
    {"host", &DeviceConfig::host},
    {"port", &DeviceConfig::port},
    {"user", &DeviceConfig::user},
    {"bind", &DeviceConfig::source},
    {"gateway", &DeviceConfig::gateway},
};

// A variable set to an empty string counts as unset, so "OVEK_HOST=" falls through to the
// configuration file.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::vector<OptionHelp> option_help() {
    std::vector<OptionHelp> out;
    for (const OptionRow& o : Options) {
        std::string flags = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
        flags += std::string("--") + o.long_name;
        if (o.value) flags += std::string(" ") + o.value;
        std::string text = o.help;
        // The list comes from the refusals themselves, so that it stays true.
        if (std::strcmp(o.long_name, "via") == 0) text += via_refused_list();
        out.push_back({flags, text});
    }
    return out;
}

namespace {
// Once the words name a command whose arguments are its own, the rest of the
// line is taken as it stands.
bool raw_from_here(const std::vector<char*>& words) {
    // The size test comes first and guards words[0] and words[1]. It also makes the match happen
    // just when the name is complete: after one word for a plain command, after two for one with a
    // second word.
    for (const Command& c : commands())
        if (c.raw_args && words.size() == (c.sub ? 2u : 1u) && std::strcmp(words[0], c.name) == 0 &&
            (!c.sub || std::strcmp(words[1], c.sub) == 0))
            return true;
    return false;
}
}  // namespace

std::optional<CommandLine> parse_command_line(int argc, char** argv) {
    CommandLine cl;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        // A lone "-" is a word, not an option; the auto-launch list reader uses it for standard
        // input. Once options_end is set, every argument lands here whatever it starts with.
        if (options_end || a[0] != '-' || a[1] == '\0') {
            cl.words.push_back(a);
            // Must follow the push, since raw_from_here counts the word just added. After "NAME"
            // of a raw command, a later "-p" belongs to that command and no longer sets the port.
            if (!options_end && raw_from_here(cl.words)) options_end = true;
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_end = true;
            continue;
        }
        const OptionRow* row = nullptr;
        const char* value = nullptr;
        std::string shown;
        if (a[1] == '-') {
            std::string name = a + 2;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                // Points into argv rather than into name, so it outlives this pass. "--port=7000"
                // gives "7000"; "--port=" gives an empty but non-null value, so the next argument
                // is not taken in its place.
                value = a + 2 + eq + 1;
                name.resize(eq);
            }
            for (const OptionRow& o : Options)
                if (name == o.long_name) row = &o;
            shown = std::string("--") + name;
            if (!row && !cl.words.empty()) {
                // A flag of the command's own (reboot --yes, devices --watch): it decides.
                cl.words.push_back(a);
                // Only the flag itself is passed on, with any "=value" still attached; the
                // argument after it is examined afresh by the loop.
                continue;
            }
            if (!row) {
                bad(std::string("unknown option ") + a);
                return std::nullopt;
            }
            if (!row->value && value) {
                bad("option " + shown + " takes no value");
                return std::nullopt;
            }
        } else {
            for (const OptionRow& o : Options)
                if (o.short_name == a[1]) row = &o;
            shown = std::string("-") + a[1];
            // After the command's name an unknown short option is left to the command, so "-5" can
            // be an argument. Before the name it is an error.
            if (!row && !cl.words.empty()) {
                cl.words.push_back(a);
                continue;
            }
            if (!row) {
                bad("option " + shown + " is unknown");
                return std::nullopt;
            }
            // The rest of the argument is the value: "-p7000" gives "7000". For a flag such as -h,
            // extra letters are refused, not read as more flags.
            if (a[2]) {
                // "-uadmin"; flags without a value do not cluster.
                if (!row->value) {
                    bad(std::string("unknown option ") + a);
                    return std::nullopt;
                }
                value = a + 2;
            }
        }
        if (row->value && !value) {
            if (i + 1 >= argc) {
                bad("option " + shown + " needs an argument");
                return std::nullopt;
            }
            // The next argument is taken as it stands, even if it starts with '-', and the
            // increment keeps the loop from reading it again.
            value = argv[++i];
        }
        row->set(cl, value);
    }
    return cl;
}

std::string config_path() {
    if (const char* x = env("XDG_CONFIG_HOME")) return std::string(x) + "/ovekctl/config";
    if (const char* h = env("HOME")) return std::string(h) + "/.config/ovekctl/config";
    // An empty path means there is no place to look; read_client_config turns it into an empty
    // configuration.
    return "";
}

std::optional<ClientConfig> read_client_config(const std::string& path) {
    ClientConfig c;
    if (path.empty()) return c;
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT || errno == ENOTDIR) return c;
        report("cannot read " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    DeviceConfig* current = &c.defaults;
    int lineno = 0;
    auto error = [&](const std::string& why) {
        report(path + ":" + std::to_string(lineno) + ": " + why);
        return std::nullopt;
    };
    for (std::string line; std::getline(in, line);) {
        ++lineno;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3) return error("a device line is [NAME]");
            std::string name = trim(line.substr(1, line.size() - 2));
            for (const auto& d : c.devices)
                if (d.first == name) return error("device " + name + " given twice");
            c.devices.push_back({name, DeviceConfig{}});
            current = &c.devices.back().second;
            continue;
        }
        size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
        if (key == "password")
            return error("passwords are never kept in this file; use OVEK_PASSWORD or the prompt");
        const KeyRow* row = nullptr;
        for (const KeyRow& k : Keys)
            if (key == k.name) row = &k;
        if (!row) return error("unknown key " + key + " (host, port, user, bind or gateway)");
        if (value.empty()) return error(key + " has no value");
        if (key == "gateway" && value != "yes" && value != "no") return error("gateway is yes or no");
        current->*(row->field) = value;
    }
    return c;
}

namespace {

// The gateways devices asks: each -H of several (HOST[:PORT], the site being
// what was written), else, without -H or -d, every section marked gateway yes
// (the site being its name). One -H, -d, OVEK_HOST or OVEK_DEVICE, or no
// section marked, leaves ctx.sites empty: the single table of ctx.options.
bool resolve_sites(const CommandLine& cl, const ClientConfig& file, bool device_chosen, Context& ctx) {
    ctx.sites.clear();
    if (cl.hosts.size() > 1) {
        for (const std::string& h : cl.hosts) {
            Site site{h, ctx.options};
            size_t colon = h.rfind(':');
            site.options.host = h.substr(0, colon);
            long port = 0;
            if (colon != std::string::npos) {
                if (!parse_number(h.substr(colon + 1), 1, 65535, port) || colon == 0) {
                    report("-H " + h + ": not HOST or HOST:PORT");
                    return false;
                }
                site.options.port = static_cast<uint16_t>(port);
            }
            ctx.sites.push_back(site);
        }
        return true;
    }
    if (!cl.hosts.empty() || device_chosen || env("OVEK_HOST") || env("OVEK_DEVICE")) return true;
    for (const auto& [name, d] : file.devices) {
        if (d.gateway.value_or("no") != "yes") continue;
        Site site{name, ctx.options};
        if (d.host) site.options.host = *d.host;
        long port = 0;
        if (d.port) {
            if (!parse_number(*d.port, 1, 65535, port)) {
                report("bad port " + *d.port + " of " + name + " in " + config_path());
                return false;
            }
            site.options.port = static_cast<uint16_t>(port);
        }
        ctx.sites.push_back(site);
    }
    return true;
}

}  // namespace

bool resolve_context(const CommandLine& cl, Context& ctx, bool& source_given) {
    std::optional<ClientConfig> file = read_client_config(config_path());
    if (!file) return false;
    std::optional<std::string> device = cl.device;
    if (!device && env("OVEK_DEVICE")) device = std::string(env("OVEK_DEVICE"));
    const DeviceConfig* chosen = nullptr;
    if (device) {
        for (const auto& d : file->devices)
            if (d.first == *device) chosen = &d.second;
        if (!chosen) {
            report("no device " + *device + " in " + config_path());
            return false;
        }
    }
    // The first of: command line, environment, the device, the defaults.
    auto pick = [&](const std::optional<std::string>& given, const char* env_name,
                    std::optional<std::string> DeviceConfig::*field) -> std::optional<std::string> {
        if (given) return given;
        if (env_name && env(env_name)) return std::string(env(env_name));
        if (chosen && chosen->*field) return chosen->*field;
        return file->defaults.*field;
    };
    if (std::optional<std::string> h = pick(cl.host, "OVEK_HOST", &DeviceConfig::host)) ctx.options.host = *h;
    if (std::optional<std::string> u = pick(cl.user, "OVEK_USER", &DeviceConfig::user)) ctx.user = *u;
    if (std::optional<std::string> b = pick(cl.source, nullptr, &DeviceConfig::source)) {
        ctx.options.source = *b;
        source_given = true;
    }
    if (cl.via) ctx.via = *cl.via;
    long v = 0;
    if (std::optional<std::string> p = pick(cl.port, "OVEK_PORT", &DeviceConfig::port)) {
        if (!parse_number(*p, 1, 65535, v)) {
            report("bad port " + *p);
            return false;
        }
        ctx.options.port = static_cast<uint16_t>(v);
    }
    if (cl.timeout) {
        if (!parse_number(*cl.timeout, 1, 3600, v)) {
            report("bad timeout " + *cl.timeout);
            return false;
        }
        ctx.options.reply_timeout = manager::Millis(v * 1000);
        ctx.options.connect_timeout = manager::Millis(v * 1000);
    }
    if (cl.quiet) {
        if (!parse_number(*cl.quiet, 1, 3600000, v)) {
            report("bad quiet period " + *cl.quiet);
            return false;
        }
        ctx.quiet = manager::Millis(v);
    }
    ctx.json = cl.json;
    return resolve_sites(cl, *file, chosen != nullptr, ctx);
}

}  // namespace ovekctl
