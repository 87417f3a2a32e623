// Record protection and key agreement primitives of the secure channel:
// key derivation, the payloads of the handshake tags 11-14 and their checks,
// and sealing/opening of AES-128-CBC records tagged with a keyed MD5.
//
// Depends only on libcrypto and the OS, so the agent (channel/cipher.h) and the
// manager client library share it. Nothing here logs, allocates per record or
// touches a connection; callers map the result codes to their own reactions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace channel {

constexpr int KEY_LEN = 16;
constexpr int NONCE_LEN = 32;
constexpr int BLOCK_LEN = 16;
// Digest, clear chaining value and encrypted sequence block in front of the frame.
constexpr int RECORD_OVERHEAD = 48;
constexpr int HS_11_LEN = 32;
constexpr int HS_PROOF_LEN = 48;  // payload of tags 12, 13 and 14

// Both peers must use the same three values (never sent on the wire).
inline constexpr char HASH_LABEL[] = "OVEK-HASH-LABEL-";
inline constexpr char CIPHER_LABEL[] = "OVEK-CIPHER-LABL";
constexpr unsigned char INITIAL_SEQ_BYTE = 0x5a;

// hs_state values; there is no state 4.
enum : int32_t {
    HS_FAILED = 0,
    HS_AWAIT_12 = 1,  // initiator: tag 11 sent
    HS_AWAIT_13 = 2,  // responder: tag 12 sent
    HS_AWAIT_14 = 3,  // initiator: tag 13 sent
    HS_ESTABLISHED = 5,
};

// One direction pair of one connection. The fields up to hs_state are those of
// the protocol, in its order; primary_key, nonce_i and nonce_r are adjacent and
// their 80 bytes (S) are the input of the key derivation.
struct CipherState {
    EVP_CIPHER_CTX* enc_key;  // AES-128-CBC encryption, padding off
    EVP_CIPHER_CTX* dec_key;  // AES-128-CBC decryption, padding off
    unsigned char hash_key[KEY_LEN];
    unsigned char send_iv[BLOCK_LEN];
    unsigned char send_seq[BLOCK_LEN];
    unsigned char recv_seq[BLOCK_LEN];
    unsigned char primary_key[KEY_LEN];
    unsigned char nonce_i[NONCE_LEN];
    unsigned char nonce_r[NONCE_LEN];
    int32_t hs_state;

    // Private to record.cpp: the chaining value each cipher context holds, so
    // a record that chains on from the previous one skips re-initialisation.
    EVP_MD_CTX* md;
    unsigned char enc_chain[BLOCK_LEN];
    unsigned char dec_chain[BLOCK_LEN];
    bool keys_ready;
};

// A zeroed state (hs_state HS_FAILED) holding primary_key; none on failure.
CipherState* cipher_state_new(const unsigned char primary_key[KEY_LEN]);
// Wipes every secret and frees the state; none is ignored.
void cipher_state_free(CipherState* st);

// Key derivation, once both nonces are in place: hash_key = MD5(S || hash label),
// cipher key = MD5(S || cipher label) kept only as the two schedules, a fresh
// random send_iv, send_seq = 16 x 0x5a. Returns 0, or -1 (libcrypto or CSPRNG failure).
int cipher_generate_keys(CipherState* st);

// MD5 over a followed by b. verify 0: writes digest, returns 0 (-1 on a libcrypto
// failure). verify 1: returns 1 when the computed digest equals the 16 bytes at
// digest (constant-time compare), 0 otherwise.
int cipher_hash_process(const void* a, size_t a_len, const void* b, size_t b_len, int verify,
                        unsigned char digest[16]);

// Adds one to a 16-byte counter whose byte 0 is the least significant.
void cipher_seq_num_advance(unsigned char seq[BLOCK_LEN]);

// Payload length P of a record for an inner frame of n bytes: n rounded up to 16.
constexpr int record_padded(int n) { return (n + BLOCK_LEN - 1) / BLOCK_LEN * BLOCK_LEN; }
// Size of the record for an inner frame of n bytes.
constexpr int record_size(int n) { return RECORD_OVERHEAD + record_padded(n); }

// Seals the frame (n bytes, header included) into out: digest, send_iv,
// encrypted send_seq, frame, zero padding. Advances send_iv and send_seq.
// Returns 48+P, or -1 when room is below that, n is negative, the keys are not
// derived, or libcrypto fails (nothing advanced then). out must not overlap frame.
int record_seal(CipherState* st, const unsigned char* frame, int n, unsigned char* out, int room);
// The same for a frame that its producer already wrote at out + RECORD_OVERHEAD
// (no copy); the bytes in front of it and the padding after it are filled here.
int record_seal_placed(CipherState* st, unsigned char* out, int n, int room);

// Result codes of record_open: a dropped record leaves recv_seq unchanged.
enum : int {
    RECORD_SHORT = -1,       // fewer than 48 bytes
    RECORD_NOT_BLOCKS = -2,  // ciphertext not whole blocks
    RECORD_BAD_DIGEST = -3,  // MD5 tag does not match
    RECORD_BAD_SEQ = -4,     // decrypted sequence number is not recv_seq
    RECORD_ERROR = -5,       // keys not derived, or libcrypto failure
};
// Checks and decrypts a record of n bytes in place. On success points *cursor
// at byte 48 (the inner frame, padding after it), advances recv_seq and returns
// n-48. The digest is checked before anything is decrypted; after a
// RECORD_BAD_SEQ the bytes from 32 on hold garbage plaintext.
int record_open(CipherState* st, unsigned char* data, int n, unsigned char** cursor);

// 32 bytes from the OS CSPRNG. Returns 0 or -1.
int hs_make_nonce(unsigned char nonce[NONCE_LEN]);

// The handshake, for both roles. Builders write the payload of their tag into
// out and set hs_state to the state after sending it; checkers take the payload
// of their tag (exactly HS_PROOF_LEN bytes: the caller checks the length and
// hs_state first, which decide between closing with or without tag 10).
// Builders return 0 or HS_ERROR; checkers return 0, HS_BAD_DIGEST or HS_ERROR.
enum : int {
    HS_OK = 0,
    HS_BAD_DIGEST = -1,
    HS_ERROR = -2,
};

// Initiator, first message: nonce_i = fresh nonce; out = nonce_i (32 bytes); hs_state = 1.
int hs_build_11(CipherState* st, unsigned char out[HS_11_LEN]);

// Responder, on tag 11 (32 bytes): nonce_i = in; nonce_r = fresh nonce; keys
// derived; out = nonce_r || MD5(S || hash_key); hs_state = 2.
int hs_build_12(CipherState* st, const unsigned char in[HS_11_LEN], unsigned char out[HS_PROOF_LEN]);

// Initiator, on tag 12: nonce_r = in[0..32); keys derived; in[32..48) must be
// MD5(S || hash_key). hs_state unchanged.
int hs_check_12(CipherState* st, const unsigned char in[HS_PROOF_LEN]);

// Initiator: out = send_seq || nonce_i[0..16) || MD5(primary_key || nonce_r[0..16)
// || hash_key); hs_state = 3.
int hs_build_13(CipherState* st, unsigned char out[HS_PROOF_LEN]);

// Responder, on tag 13: in[32..48) must be MD5(primary_key || nonce_r[0..16) ||
// hash_key); then recv_seq = in[0..16) (bytes 16-31 are not examined).
// hs_state unchanged.
int hs_check_13(CipherState* st, const unsigned char in[HS_PROOF_LEN]);

// Responder: out = nonce_r[0..16) || send_seq || MD5(primary_key || nonce_i[0..16)
// || hash_key); hs_state = 5 (the channel is up once this is sent).
int hs_build_14(CipherState* st, unsigned char out[HS_PROOF_LEN]);

// Initiator, on tag 14: in[32..48) must be MD5(primary_key || nonce_i[0..16) ||
// hash_key); then recv_seq = in[16..32) (bytes 0-15 are not examined);
// hs_state = 5.
int hs_check_14(CipherState* st, const unsigned char in[HS_PROOF_LEN]);

}  // namespace channel
