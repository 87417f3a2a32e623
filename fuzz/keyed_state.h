// A channel state keyed from fixed values, so the record target and the seed
// maker agree on the keys: both ends derive the same hash and cipher keys, and
// the receiver expects the sender's first sequence number.
#pragma once

#include <cstring>

#include "channel/record.h"

namespace fuzzsupport {

inline channel::CipherState* keyed_state() {
    unsigned char pk[channel::KEY_LEN];
    for (int i = 0; i < channel::KEY_LEN; ++i) pk[i] = static_cast<unsigned char>(0x10 + i);
    channel::CipherState* st = channel::cipher_state_new(pk);
    if (!st) return nullptr;
    for (int i = 0; i < channel::NONCE_LEN; ++i) {
        st->nonce_i[i] = static_cast<unsigned char>(0xa0 + i);
        st->nonce_r[i] = static_cast<unsigned char>(0x30 + i);
    }
    if (channel::cipher_generate_keys(st) < 0) {
        channel::cipher_state_free(st);
        return nullptr;
    }
    std::memset(st->recv_seq, channel::INITIAL_SEQ_BYTE, channel::BLOCK_LEN);
    st->hs_state = channel::HS_ESTABLISHED;
    return st;
}

}  // namespace fuzzsupport
