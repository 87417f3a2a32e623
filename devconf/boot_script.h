// Files generated from the store: the boot script /etc/ovekagent.rc whose
// actions apply the stored settings, /etc/rc.d/rc.local that runs them at
// boot, /etc/clock, and the empty auto-launch file. Each is replaced whole;
// one that cannot be written is skipped without a message.
#pragma once

#include <string>

#include <iniparser/iniparser.h>

namespace devconf {

constexpr const char* RC_PATH = "/etc/ovekagent.rc";
constexpr const char* RC_LOCAL_PATH = "/etc/rc.d/rc.local";
constexpr const char* CLOCK_PATH = "/etc/clock";
constexpr const char* AUTO_CONFIG_PATH = "/etc/ovekagent.boot";

// The script's text for the store d; a missing key renders as "(null)", a
// missing dhcp_enable as 0.
std::string rc_text(const dictionary* d);
// The agent that rc.local starts at boot: the one that writes it.
struct AgentStart {
    std::string program;       // absolute path of its binary
    std::string settings_dir;  // absolute path of its settings folder (-c)
};
// The running agent: its binary's real path and its settings folder made
// absolute; the device's standard install when the binary cannot be found.
AgentStart running_agent();
// rc.local for that agent. The standard install (/home/OVEK/OvekAgent.exe
// with its settings in /etc) gets the device's traditional text; any other
// tests for and starts its own binary with "-c DIR", each path quoted for
// the shell where it needs it.
std::string rc_local_text(const AgentStart& agent);

// Each returns 0, or -1 with errno when the file could not be written (it
// keeps its old content).
// Regenerates /etc/ovekagent.rc from the store (mode 0111); without a store
// the script is left as it is.
int create_rc();
// Writes /etc/rc.d/rc.local for running_agent() (mode 0111).
int register_ovekagent_rc();
// Writes /etc/clock: "TZ=" and clock:timebias in the form libc reads
// (tz_of_bias), no line feed.
int create_clk();
// Writes the empty auto-launch file "#!/bin/sh\n".
int create_auto_config();

}  // namespace devconf
