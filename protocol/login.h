// Connection roles: acceptance of a secured peer, login acceptance, the name
// layer's two filters, and the login reset tags 20 and 21.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

void login_init();
// The secure channel is up; initiator is 1 when this side accepted the TCP
// connection. Returns 0, or -1 after closing the connection.
int remote_connection_accept(core::Connection* c, int initiator);
// The account check of a login succeeded.
void remote_login_accept(core::Connection* c);
int xxx_send(core::Connection* c, const unsigned char* frame, int length, unsigned char* out, int room);
int xxx_recv(core::Connection* c, unsigned char* data, int length, unsigned char** cursor);
void proxy_login_info_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void proxy_login_info(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace protocol
