// The simulated device's network: interfaces and routes kept in files under
// sim_dir(), and the boot script's actions applied to them. Used by net.cpp.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform::sim {

int interface_query(const std::string& name, InterfaceQuery& out);
// Applies the lines of the script's ACTION [ARG] (command "SCRIPT ACTION [ARG]").
int script_action(const std::string& command);
int seed_network();

}  // namespace platform::sim
