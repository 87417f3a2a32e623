// The agent's side of the secure channel: the handshake tags 10-14 as
// command-table handlers, the record filters stacked on a connection once the
// handshake is done, and the channel state's lifetime (freed by the reap
// callback "cipher").
#pragma once

#include <cstdint>

#include "channel/record.h"
#include "core/conn.h"

namespace channel {

using core::Connection;

// Registers tags 10-14 (any class, no menu entry), then the reap callback "cipher".
void cipher_init();

// Initiator's first step, right after accepting a remote TCP connection:
// sends tag 11. Returns 0, or 1 when no state could be made (the connection
// then stays unclassified until the login idle timeout closes it).
int cipher_handshake_start(Connection* c);

// Command-table handlers of tags 11, 12, 13, 14 and 10.
void cipher_handshake_1st(Connection* c, uint16_t tag, uint16_t length, char* payload);
void cipher_handshake_2nd(Connection* c, uint16_t tag, uint16_t length, char* payload);
void cipher_handshake_3rd(Connection* c, uint16_t tag, uint16_t length, char* payload);
void cipher_handshake_4th(Connection* c, uint16_t tag, uint16_t length, char* payload);
// The failure path, and the handler of a peer's tag 10: sends an empty tag 10
// and closes the connection.
void cipher_handshake_err(Connection* c, uint16_t tag, uint16_t length, char* payload);

// Stacks the record filters (cipher_recv appended to the receive chain,
// cipher_send in front of the send chain) and hands the connection to
// protocol::remote_connection_accept. initiator is 1 when this side accepted
// the TCP connection. Returns its result (0, or -1 after closing).
int cipher_handshake_end(Connection* c, int initiator);

// Send filter: seals the frame into out (room bytes); -1 when it does not fit
// or the connection has no keys.
int cipher_send(Connection* c, const unsigned char* frame, int length, unsigned char* out, int room);
// Receive filter: checks and decrypts the record in place; -1 drops it.
int cipher_recv(Connection* c, unsigned char* data, int length, unsigned char** cursor);

// The 16-byte primary key of this agent (setting primary_key).
void cipher_get_primary_key(unsigned char buffer[KEY_LEN]);

// Queues a frame with a binary payload (header: length, tag). Returns 0, or -1
// when the payload does not fit a frame of the shared buffer size.
int cipher_queue_data(Connection* c, uint16_t tag, uint16_t length, const void* payload);

// Frees the connection's channel state, if any.
void cipher_reap(Connection* c);

}  // namespace channel
