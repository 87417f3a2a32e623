// Local parties and the relay between local applications, the local manager
// and remote parties.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

void userapp_init();
// Tag 201: a loopback connection registers as the local manager "MNGR" or as an application.
void userapp_login(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// Reap callback: removes every other entry that lives on the connection.
void userapp_remove(core::Connection* c);
// Builds "%s:%s" of the address and name into buffer (128 bytes); -1 when it would not fit.
int userapp_conn_nick(core::Connection* c, const char* name, char* buffer);
// Per-entry step of connection acceptance: announces local applications.
// Tests: replaces the check of who owns a local party's socket; null restores it.
void set_local_party_check(bool (*check)(core::Connection* c));
void userapp_register_info(core::UserEntry* e, core::Connection* c);
void userapp_relay_data_uapp(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void userapp_relay_data_mngr(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace protocol
