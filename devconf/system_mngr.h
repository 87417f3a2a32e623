// The "System" function: the system information page (421), the host name
// (440) and the restart of the device (424).
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace devconf {

void system_mngr_init(int flag);

void system_mgr_query(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_hostname_set(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void system_mgr_reboot(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// What 440 accepts: letters, digits, hyphens and dots, 1 to 63 characters,
// neither first nor last a hyphen or a dot.
bool valid_host_name(const char* name);

// Tests: drops a pending restart.
void system_mngr_reset();

}  // namespace devconf
