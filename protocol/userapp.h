// Relay between local applications, the local manager and remote parties.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

// Per-entry step of connection acceptance: announces local applications.
void userapp_register_info(core::UserEntry* e, core::Connection* c);
void userapp_relay_data_uapp(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void userapp_relay_data_mngr(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace protocol
