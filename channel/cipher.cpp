/*
 * Runs the key agreement on a connection and then puts encryption under its traffic. One side
 * sends tag 11 from cipher_handshake_start; the other answers 12, the first replies 13, the second
 * sends 14, and each then calls cipher_handshake_end to stack the filters and have the connection
 * accepted. Progress and keys live in c->channel_state, whose hs_state decides which proof may
 * come next. A failed step goes through cipher_handshake_err, while a proof out of turn just
 * closes the connection. cipher_init has to run first, since it registers the handlers and the
 * release of that state.
 */
#include "channel/cipher.h"

#include <cstring>

#include <openssl/crypto.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/text.h"
#include "core/vars.h"
#include "protocol/handler.h"
#include "protocol/login.h"

namespace channel {

using core::destroy_connection;

namespace {

const unsigned char* bytes(const char* payload) { return reinterpret_cast<const unsigned char*>(payload); }

// Makes a state from the primary key, or null on failure, which callers must check. The key copy
// on the stack is wiped with OPENSSL_cleanse because a plain memset before the return could be
// optimized away.
CipherState* fresh_state() {
    unsigned char pk[KEY_LEN];
    cipher_get_primary_key(pk);
    CipherState* st = cipher_state_new(pk);
    OPENSSL_cleanse(pk, sizeof pk);
    return st;
}

// Shares the path of a peer's tag 10; that handler ignores its tag, length and payload, hence the
// fillers.
void fail(Connection* c) { cipher_handshake_err(c, 10, 0, nullptr); }

// Tags 12-14 that are out of turn or malformed are not worth an answer.
bool proof_expected(Connection* c, uint16_t length, int32_t state) {
    // channel_state is null until a tag 11 was sent or received. On false the connection has been
    // destroyed, so the caller must return without using it.
    if (length == HS_PROOF_LEN && c->channel_state && c->channel_state->hs_state == state) return true;
    destroy_connection(c);
    return false;
}

}  // namespace

void cipher_init() {
    protocol::CommandEntry entries[] = {
        {10, cipher_handshake_err, protocol::CLASS_ANY, 0},
        {11, cipher_handshake_1st, protocol::CLASS_ANY, 0},
        {12, cipher_handshake_2nd, protocol::CLASS_ANY, 0},
        {13, cipher_handshake_3rd, protocol::CLASS_ANY, 0},
        {14, cipher_handshake_4th, protocol::CLASS_ANY, 0},
    };
    // The 5 has to match the number of entries above.
    protocol::tcp_handlers_add(0, nullptr, entries, 5, nullptr);
    core::reap_callback_add("cipher", cipher_reap);
    core::Channel_State_Release = cipher_reap;
}

int cipher_handshake_start(Connection* c) {
    CipherState* st = fresh_state();
    if (!st) return 1;
    unsigned char out[HS_11_LEN];
    if (hs_build_11(st, out) != HS_OK) {
        cipher_state_free(st);
        return 1;
    }
    // The old state is replaced only after the new one is built, so a return of 1 leaves the
    // connection as it was.
    cipher_state_free(c->channel_state);
    c->channel_state = st;
    cipher_queue_data(c, 11, HS_11_LEN, out);
    return 0;
}

void cipher_handshake_1st(Connection* c, uint16_t, uint16_t length, char* payload) {
    if (length != HS_11_LEN) return fail(c);
    // A new tag 11 starts over whatever state the connection was in; the old
    // state stays until the new one is complete, so a failure still has keys
    // to send its tag 10 with on a protected connection.
    CipherState* st = fresh_state();
    if (!st) return fail(c);
    unsigned char out[HS_PROOF_LEN];
    if (hs_build_12(st, bytes(payload), out) != HS_OK) {
        cipher_state_free(st);
        return fail(c);
    }
    cipher_state_free(c->channel_state);
    c->channel_state = st;
    cipher_queue_data(c, 12, HS_PROOF_LEN, out);
}

void cipher_handshake_2nd(Connection* c, uint16_t, uint16_t length, char* payload) {
    if (!proof_expected(c, length, HS_AWAIT_12)) return;
    CipherState* st = c->channel_state;
    unsigned char out[HS_PROOF_LEN];
    // The reply is built only if the peer's proof holds, so a wrong proof gets tag 10 and no tag
    // 13.
    if (hs_check_12(st, bytes(payload)) != HS_OK || hs_build_13(st, out) != HS_OK) return fail(c);
    cipher_queue_data(c, 13, HS_PROOF_LEN, out);
}

void cipher_handshake_3rd(Connection* c, uint16_t, uint16_t length, char* payload) {
    if (!proof_expected(c, length, HS_AWAIT_13)) return;
    CipherState* st = c->channel_state;
    unsigned char out[HS_PROOF_LEN];
    if (hs_check_13(st, bytes(payload)) != HS_OK || hs_build_14(st, out) != HS_OK) return fail(c);
    // Queued before the filters exist: tag 14 goes out unprotected.
    cipher_queue_data(c, 14, HS_PROOF_LEN, out);
    cipher_handshake_end(c, 0);
}

void cipher_handshake_4th(Connection* c, uint16_t, uint16_t length, char* payload) {
    if (!proof_expected(c, length, HS_AWAIT_14)) return;
    if (hs_check_14(c->channel_state, bytes(payload)) != HS_OK) return fail(c);
    // The peer's tag 14 still came in clear; what follows passes through the filters in both
    // directions.
    cipher_handshake_end(c, 1);
}

void cipher_handshake_err(Connection* c, uint16_t, uint16_t, char*) {
    core::log_message("cipher_handshake_err");
    // Marked and not freed: cipher_send needs the state to seal the tag 10 on a protected
    // connection, and HS_FAILED makes proof_expected refuse any later proof.
    if (c->channel_state) c->channel_state->hs_state = HS_FAILED;
    cipher_queue_data(c, 10, 0, nullptr);
    destroy_connection(c);
}

int cipher_handshake_end(Connection* c, int initiator) {
    // There is no renegotiation: a second completed handshake on a connection
    // that is already protected would stack the record layer twice.
    if (core::list_find(c->recv_chain, static_cast<core::RecvFilter>(cipher_recv))) {
        destroy_connection(c);
        return -1;
    }
    protocol::recv_callback_add(c, cipher_recv);
    protocol::send_callback_add(c, cipher_send);
    // Without both filters the peer would be accepted on a clear channel.
    core::ListNode<core::RecvFilter>* last = c->recv_chain;
    while (last && last->next) last = last->next;
    // Position counts as well as presence: cipher_recv must be the last receive filter and
    // cipher_send the first send filter.
    if (!last || last->data != cipher_recv || !c->send_chain || c->send_chain->data != cipher_send) {
        destroy_connection(c);
        return -1;
    }
    return protocol::remote_connection_accept(c, initiator);
}

int cipher_send(Connection* c, const unsigned char* frame, int length, unsigned char* out, int room) {
    // Without keys the frame is refused, not passed on unsealed.
    if (!c->channel_state) return -1;
    return record_seal(c->channel_state, frame, length, out, room);
}

int cipher_recv(Connection* c, unsigned char* data, int length, unsigned char** cursor) {
    if (!c->channel_state) return -1;
    int n = record_open(c->channel_state, data, length, cursor);
    switch (n) {
        case RECORD_SHORT:
            core::log_message("cipher_recv: short packet (%d bytes)", length);
            break;
        case RECORD_BAD_DIGEST:
            core::log_message("cipher_recv: Fail hash check");
            break;
        case RECORD_BAD_SEQ:
            core::log_message("cipher_recv: wrong seq #");
            break;
        default:
            break;
    }
    // The reasons differ only in the log; the caller sees -1 for each of them.
    return n < 0 ? -1 : n;
}

void cipher_get_primary_key(unsigned char buffer[KEY_LEN]) { std::memcpy(buffer, core::Primary_Key, KEY_LEN); }

int cipher_queue_data(Connection* c, uint16_t tag, uint16_t length, const void* payload) {
    unsigned char frame[core::BUF_SIZE];
    if (length > core::BUF_SIZE - 4) return -1;
    // Two little-endian 16-bit fields, payload length without the header and then tag. The empty
    // tag 10 frame is 00 00 0a 00.
    core::store_le16(frame, length);
    core::store_le16(frame + 2, tag);
    // An empty frame may come with a null payload, which memcpy must not be given even for zero
    // bytes.
    if (length) std::memcpy(frame + 4, payload, length);
    core::queue_data(c, frame, length + 4);
    return 0;
}

void cipher_reap(Connection* c) {
    cipher_state_free(c->channel_state);
    // Cleared so that the filters find no state and return -1 instead of using freed keys.
    c->channel_state = nullptr;
}

}  // namespace channel
