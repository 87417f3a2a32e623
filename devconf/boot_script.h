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
std::string rc_local_text();

// Each returns 0, or -1 with errno when the file could not be written (it
// keeps its old content).
// Regenerates /etc/ovekagent.rc from the store (mode 0111); without a store
// the script is left as it is.
int create_rc();
// Writes /etc/rc.d/rc.local (mode 0111).
int register_ovekagent_rc();
// Writes /etc/clock: "TZ=" and clock:timebias, no line feed.
int create_clk();
// Writes the empty auto-launch file "#!/bin/sh\n".
int create_auto_config();

}  // namespace devconf
