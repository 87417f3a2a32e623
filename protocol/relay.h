// The relay between local applications, the local manager and remote
// parties: the envelopes 66 (between agents, and to applications) and 99
// (between the agent and its local manager), the announcements of
// applications to peers (205) and their confirmation (206), and the aliases
// through which replies find their way back.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

// Registers 66, 99, 205 and 206 and the reap step that clears references to
// the entries of a connection that goes; userapp_init calls it.
void userapp_relay_init();

void userapp_forward_local_data(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void userapp_forward_remote_data(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void userapp_register(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void userapp_register_ok(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// Queues a frame on the entry's connection: payload = prefix, one blank, data
// (data alone without a prefix). Returns 0, or -1 when the frame would not
// fit the frame buffer (refused and logged, never cut).
int userapp_send_insert_data(core::UserEntry* e, uint16_t tag, int length, const char* data, const char* prefix);
// Tag 66 "NAME TAG data" on the entry's connection, its name layer naming sender.
int userapp_send_remote_data(core::UserEntry* e, uint16_t tag, int length, const char* data, const char* sender);
// "%s:%s" of this agent's address and the entry's group into buffer (128
// bytes); -1 when it would not fit.
int userapp_local_nick(const core::UserEntry* e, char* buffer);
// The entry's local_nick, looked up when first needed; null when none exists.
core::UserEntry* userapp_find_local_nick(core::UserEntry* e);
// After the local manager's registration: it learns the devices already
// listed, if any, and the announcements start.
void userapp_manager_registered();
// Clears every local_nick that names an entry living on c (which goes).
void userapp_forget_nicks(core::Connection* c);

}  // namespace protocol
