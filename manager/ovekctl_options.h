// ovekctl's command line and client configuration: options anywhere on the
// line ("--" ends them), the configuration file of named devices, and the
// environment, merged into one Context.
//
// An option is one row of the table in ovekctl_options.cpp; a key of the
// configuration file is one row of its key table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "manager/ovekctl.h"

namespace ovekctl {

// What the command line gave; nullopt where it gave nothing.
struct CommandLine {
    std::optional<std::string> host, port, source, user, timeout, quiet, device, via;
    // Every -H in order: devices asks each of several gateways (HOST or HOST:PORT).
    std::vector<std::string> hosts;
    bool json = false;
    bool help = false;
    bool version = false;
    std::vector<char*> words;  // the command, its second word and its arguments
};

// One option for the usage text: "-H HOST" and its explanation.
struct OptionHelp {
    std::string flags;
    std::string text;
};
std::vector<OptionHelp> option_help();

// Splits argv into options and words. On a bad option it prints why and returns none.
std::optional<CommandLine> parse_command_line(int argc, char** argv);

// The configuration file: $XDG_CONFIG_HOME/ovekctl/config, else
// $HOME/.config/ovekctl/config.
std::string config_path();

// One device's settings (or the defaults before any [NAME] line).
struct DeviceConfig {
    std::optional<std::string> host, port, user, source;
    // "yes": the section is a site's gateway, which devices lists without -H or -d.
    std::optional<std::string> gateway;
};
struct ClientConfig {
    DeviceConfig defaults;
    std::vector<std::pair<std::string, DeviceConfig>> devices;  // in file order
};
// Reads path (a missing file is an empty configuration); on an error it
// prints FILE:LINE: why and returns none.
std::optional<ClientConfig> read_client_config(const std::string& path);

// Fills ctx from, in this order of precedence: the command line, the
// environment (OVEK_HOST, OVEK_PORT, OVEK_USER, OVEK_DEVICE), the chosen
// device of the configuration file, its defaults. Prints why and returns
// false on a bad value or an unknown device.
bool resolve_context(const CommandLine& cl, Context& ctx, bool& source_given);

}  // namespace ovekctl
