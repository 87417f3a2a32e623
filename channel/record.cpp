#include "channel/record.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace channel {

// The key derivation reads S as one run of S_LEN bytes starting at primary_key. Padding or a moved
// field would feed other bytes into the digests, and the peers would no longer agree on keys.
static_assert(offsetof(CipherState, nonce_i) == offsetof(CipherState, primary_key) + KEY_LEN,
              "S must be contiguous");
static_assert(offsetof(CipherState, nonce_r) == offsetof(CipherState, nonce_i) + NONCE_LEN,
              "S must be contiguous");
// sizeof counts the terminating NUL, hence 17. The derivation passes a literal length of 16, which
// leaves the NUL out.
static_assert(sizeof HASH_LABEL == 17 && sizeof CIPHER_LABEL == 17, "labels are 16 characters");

namespace {

// 16 + 2 * 32 = 80 bytes.
constexpr size_t S_LEN = KEY_LEN + 2 * NONCE_LEN;

// Fetched once: an implicit fetch on every init would cost a lookup per record.
const EVP_CIPHER* aes_128_cbc() {
    // A failed fetch leaves null here for later calls too, so users of this function and of md5()
    // test the result.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

const EVP_MD* md5() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

// A borrowed byte range. Passing a list of them lets digest hash scattered fields as one message
// without first copying them together.
struct Part {
    const void* data;
    size_t len;
};

// Restarts md on each call, so one context serves any number of digests in turn. A null md is
// reported as -1, which is why cipher_hash_process can pass on its new context untested.
int digest(EVP_MD_CTX* md, std::initializer_list<Part> parts, unsigned char out[16]) {
    if (!md || !md5() || EVP_DigestInit_ex2(md, md5(), nullptr) != 1) return -1;
    for (const Part& p : parts)
        if (EVP_DigestUpdate(md, p.data, p.len) != 1) return -1;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, out, &len) != 1 || len != 16) return -1;
    return 0;
}

// Constant time: the digests guard the handshake and every record.
bool digest_matches(EVP_MD_CTX* md, std::initializer_list<Part> parts, const unsigned char* expected, int* error) {
    unsigned char d[16];
    *error = digest(md, parts, d);
    // The comparison runs only if d was really computed. A false result with *error 0 means a
    // mismatch, with *error -1 a libcrypto failure.
    bool ok = *error == 0 && CRYPTO_memcmp(d, expected, 16) == 0;
    // After a mismatch d holds the tag that would have been accepted, so it does not stay on the
    // stack.
    OPENSSL_cleanse(d, sizeof d);
    return ok;
}

int random_bytes(unsigned char* p, int n) { return RAND_bytes(p, n) == 1 ? 0 : -1; }

}  // namespace

CipherState* cipher_state_new(const unsigned char primary_key[KEY_LEN]) {
    // Zeroed memory keeps the pointers null until they are set, so cipher_state_free can take a
    // half-built state, and keeps keys_ready false until the keys are derived.
    auto* st = static_cast<CipherState*>(std::calloc(1, sizeof(CipherState)));
    if (!st) return nullptr;
    st->enc_key = EVP_CIPHER_CTX_new();
    st->dec_key = EVP_CIPHER_CTX_new();
    st->md = EVP_MD_CTX_new();
    if (!st->enc_key || !st->dec_key || !st->md) {
        cipher_state_free(st);
        return nullptr;
    }
    std::memcpy(st->primary_key, primary_key, KEY_LEN);
    st->hs_state = HS_FAILED;
    return st;
}

void cipher_state_free(CipherState* st) {
    if (!st) return;
    // Freeing the contexts wipes the key schedules they hold.
    EVP_CIPHER_CTX_free(st->enc_key);
    EVP_CIPHER_CTX_free(st->dec_key);
    EVP_MD_CTX_free(st->md);
    // Unlike a plain memset, this wipe is not optimised away just because the memory is freed
    // next.
    OPENSSL_cleanse(st, sizeof *st);
    std::free(st);
}

int cipher_generate_keys(CipherState* st) {
    if (!st) return -1;
    // Cleared first: if a step below fails, the record functions and the later handshake steps
    // refuse to run on half-replaced keys.
    st->keys_ready = false;
    unsigned char key[KEY_LEN];
    static const unsigned char zero_iv[BLOCK_LEN] = {};
    int rc = -1;
    // Both digests cover the same S and differ only in the label, which gives two separate keys.
    // Padding is off because record_seal fills up to whole blocks itself; with it on, decryption
    // would hold back the last block and outl would fall short of len.
    if (digest(st->md, {{st->primary_key, S_LEN}, {HASH_LABEL, 16}}, st->hash_key) == 0 &&
        digest(st->md, {{st->primary_key, S_LEN}, {CIPHER_LABEL, 16}}, key) == 0 &&
        random_bytes(st->send_iv, BLOCK_LEN) == 0 && aes_128_cbc() &&
        EVP_EncryptInit_ex2(st->enc_key, aes_128_cbc(), key, st->send_iv, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(st->enc_key, 0) == 1 &&
        EVP_DecryptInit_ex2(st->dec_key, aes_128_cbc(), key, zero_iv, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(st->dec_key, 0) == 1) {
        // From here each chain field mirrors what its context holds. The decryption side starts
        // from zeros because the peer's IV is not known yet; record_open loads it from the first
        // record.
        std::memcpy(st->enc_chain, st->send_iv, BLOCK_LEN);
        std::memcpy(st->dec_chain, zero_iv, BLOCK_LEN);
        // recv_seq is not set here: it arrives from the peer and is stored by hs_check_13 or
        // hs_check_14.
        std::memset(st->send_seq, INITIAL_SEQ_BYTE, BLOCK_LEN);
        st->keys_ready = true;
        rc = 0;
    }
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

// Needs no CipherState, as it makes a context for each call. When verifying, a libcrypto failure
// also gives 0, the same as a mismatch.
int cipher_hash_process(const void* a, size_t a_len, const void* b, size_t b_len, int verify,
                        unsigned char digest_io[16]) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int rc;
    if (verify) {
        int error;
        rc = digest_matches(md, {{a, a_len}, {b, b_len}}, digest_io, &error) ? 1 : 0;
    } else {
        rc = digest(md, {{a, a_len}, {b, b_len}}, digest_io);
    }
    EVP_MD_CTX_free(md);
    return rc;
}

// A byte of 0xff turns to 0 and carries into the next: ff 5a becomes 00 5b. Sixteen bytes of 0xff
// wrap to all zeros.
void cipher_seq_num_advance(unsigned char seq[BLOCK_LEN]) {
    for (int i = 0; i < BLOCK_LEN; ++i) {
        if (seq[i] != 0xff) {
            ++seq[i];
            return;
        }
        seq[i] = 0;
    }
}

int record_seal(CipherState* st, const unsigned char* frame, int n, unsigned char* out, int room) {
    if (!st || !st->keys_ready || n < 0 || n > room || record_size(n) > room) return -1;
    if (n) std::memcpy(out + RECORD_OVERHEAD, frame, static_cast<size_t>(n));
    return record_seal_placed(st, out, n, room);
}

int record_seal_placed(CipherState* st, unsigned char* out, int n, int room) {
    if (!st || !st->keys_ready || n < 0 || n > room) return -1;
    const int padded = record_padded(n);
    const int total = RECORD_OVERHEAD + padded;
    if (total > room) return -1;
    std::memcpy(out + 16, st->send_iv, BLOCK_LEN);
    std::memcpy(out + 32, st->send_seq, BLOCK_LEN);
    std::memset(out + 48 + n, 0, static_cast<size_t>(padded - n));

    // The context already chains on from the last record unless send_iv was
    // changed from outside (or a previous call failed half-way).
    if (std::memcmp(st->enc_chain, st->send_iv, BLOCK_LEN) != 0) {
        if (EVP_EncryptInit_ex2(st->enc_key, nullptr, nullptr, st->send_iv, nullptr) != 1) return -1;
        std::memcpy(st->enc_chain, st->send_iv, BLOCK_LEN);
    }
    // Encryption and digest go piece by piece, the digest one piece behind:
    // CBC encryption waits on each block's result, and the digest of the
    // ciphertext before it has no part in that wait, so the processor runs
    // both at once. The bytes are those of encrypting the whole body first.
    constexpr int PIECE = 64;  // an MD5 block; four cipher blocks
    unsigned char* body = out + 32;
    const int len = BLOCK_LEN + padded;
    auto failed = [st] {
        // The context has chained on; the caller drops this record and the
        // next one re-initialises from the unchanged send_iv.
        st->enc_chain[0] = static_cast<unsigned char>(~st->send_iv[0]);
        return -1;
    };
    if (!md5() || EVP_DigestInit_ex2(st->md, md5(), nullptr) != 1) return failed();
    int done = 0;    // bytes of the body encrypted
    int hashed = 0;  // bytes digested, from out + 16
    while (done < len) {
        const int piece = len - done < PIECE ? len - done : PIECE;
        int outl = 0;
        if (EVP_EncryptUpdate(st->enc_key, body + done, &outl, body + done, piece) != 1 || outl != piece)
            return failed();
        // Whole blocks of what was there before this piece.
        int ready = (16 + done - hashed) / PIECE * PIECE;
        done += piece;
        if (ready > 0 && EVP_DigestUpdate(st->md, out + 16 + hashed, static_cast<size_t>(ready)) != 1)
            return failed();
        hashed += ready;
    }
    unsigned int dlen = 0;
    if (EVP_DigestUpdate(st->md, out + 16 + hashed, static_cast<size_t>(total - 16 - hashed)) != 1 ||
        EVP_DigestUpdate(st->md, st->hash_key, KEY_LEN) != 1 || EVP_DigestFinal_ex(st->md, out, &dlen) != 1 ||
        dlen != 16)
        return failed();
    std::memcpy(st->enc_chain, out + total - BLOCK_LEN, BLOCK_LEN);
    std::memcpy(st->send_iv, st->enc_chain, BLOCK_LEN);
    cipher_seq_num_advance(st->send_seq);
    return total;
}

int record_open(CipherState* st, unsigned char* data, int n, unsigned char** cursor) {
    if (n < RECORD_OVERHEAD) return RECORD_SHORT;
    // n is at least 48 here, so there is always a sequence block to decrypt.
    if ((n - 32) % BLOCK_LEN != 0) return RECORD_NOT_BLOCKS;
    if (!st || !st->keys_ready) return RECORD_ERROR;
    int error = 0;
    if (!digest_matches(st->md, {{data + 16, static_cast<size_t>(n - 16)}, {st->hash_key, KEY_LEN}}, data,
                        &error))
        return error ? RECORD_ERROR : RECORD_BAD_DIGEST;

    const unsigned char* iv = data + 16;
    // In an unbroken stream the IV equals the last ciphertext block of the record before, and the
    // context can simply carry on.
    if (std::memcmp(st->dec_chain, iv, BLOCK_LEN) != 0) {
        if (EVP_DecryptInit_ex2(st->dec_key, nullptr, nullptr, iv, nullptr) != 1) return RECORD_ERROR;
        std::memcpy(st->dec_chain, iv, BLOCK_LEN);
    }
    unsigned char next_chain[BLOCK_LEN];
    std::memcpy(next_chain, data + n - BLOCK_LEN, BLOCK_LEN);  // decryption overwrites it
    unsigned char* body = data + 32;
    int len = n - 32;
    int outl = 0;
    if (EVP_DecryptUpdate(st->dec_key, body, &outl, body, len) != 1 || outl != len) {
        st->dec_chain[0] = static_cast<unsigned char>(~next_chain[0]);
        return RECORD_ERROR;
    }
    // Updated before the sequence check, because the context has moved on even if the record is
    // then dropped.
    std::memcpy(st->dec_chain, next_chain, BLOCK_LEN);
    // Only an exact match passes, so a repeated, skipped or reordered record is dropped.
    if (std::memcmp(body, st->recv_seq, BLOCK_LEN) != 0) return RECORD_BAD_SEQ;
    cipher_seq_num_advance(st->recv_seq);
    *cursor = data + RECORD_OVERHEAD;
    // The length includes the zero padding: a 20-byte frame comes back as 32.
    return n - RECORD_OVERHEAD;
}

int hs_make_nonce(unsigned char nonce[NONCE_LEN]) { return random_bytes(nonce, NONCE_LEN); }

int hs_build_11(CipherState* st, unsigned char out[HS_11_LEN]) {
    if (!st || hs_make_nonce(st->nonce_i) < 0) return HS_ERROR;
    std::memcpy(out, st->nonce_i, NONCE_LEN);
    st->hs_state = HS_AWAIT_12;
    return HS_OK;
}

int hs_build_12(CipherState* st, const unsigned char in[HS_11_LEN], unsigned char out[HS_PROOF_LEN]) {
    if (!st) return HS_ERROR;
    std::memcpy(st->nonce_i, in, NONCE_LEN);
    // The nonce must come first, since S includes it. The digest written after it shows the
    // initiator that this side derived the same keys.
    if (hs_make_nonce(st->nonce_r) < 0 || cipher_generate_keys(st) < 0) return HS_ERROR;
    std::memcpy(out, st->nonce_r, NONCE_LEN);
    if (digest(st->md, {{st->primary_key, S_LEN}, {st->hash_key, KEY_LEN}}, out + NONCE_LEN) < 0) return HS_ERROR;
    st->hs_state = HS_AWAIT_13;
    return HS_OK;
}

int hs_check_12(CipherState* st, const unsigned char in[HS_PROOF_LEN]) {
    if (!st) return HS_ERROR;
    // The nonce has to be stored before the check, as the expected digest depends on it.
    // keys_ready is therefore set even on a mismatch; only the return code tells whether the peer
    // proved the key.
    std::memcpy(st->nonce_r, in, NONCE_LEN);
    if (cipher_generate_keys(st) < 0) return HS_ERROR;
    int error = 0;
    if (!digest_matches(st->md, {{st->primary_key, S_LEN}, {st->hash_key, KEY_LEN}}, in + NONCE_LEN, &error))
        return error ? HS_ERROR : HS_BAD_DIGEST;
    return HS_OK;
}

int hs_build_13(CipherState* st, unsigned char out[HS_PROOF_LEN]) {
    if (!st || !st->keys_ready) return HS_ERROR;
    std::memcpy(out, st->send_seq, BLOCK_LEN);
    std::memcpy(out + 16, st->nonce_i, 16);
    // This proof is bound to nonce_r, the one in tag 14 to nonce_i, so each side answers the nonce
    // the other one chose.
    if (digest(st->md, {{st->primary_key, KEY_LEN}, {st->nonce_r, 16}, {st->hash_key, KEY_LEN}}, out + 32) < 0)
        return HS_ERROR;
    st->hs_state = HS_AWAIT_14;
    return HS_OK;
}

int hs_check_13(CipherState* st, const unsigned char in[HS_PROOF_LEN]) {
    if (!st || !st->keys_ready) return HS_ERROR;
    int error = 0;
    if (!digest_matches(st->md, {{st->primary_key, KEY_LEN}, {st->nonce_r, 16}, {st->hash_key, KEY_LEN}}, in + 32,
                        &error))
        return error ? HS_ERROR : HS_BAD_DIGEST;
    // Stored only after the digest matched, so a rejected message leaves recv_seq as it was.
    std::memcpy(st->recv_seq, in, BLOCK_LEN);
    return HS_OK;
}

int hs_build_14(CipherState* st, unsigned char out[HS_PROOF_LEN]) {
    if (!st || !st->keys_ready) return HS_ERROR;
    std::memcpy(out, st->nonce_r, 16);
    // The sequence number sits at offset 16 here but at 0 in tag 13, and hs_check_14 reads it from
    // there.
    std::memcpy(out + 16, st->send_seq, BLOCK_LEN);
    if (digest(st->md, {{st->primary_key, KEY_LEN}, {st->nonce_i, 16}, {st->hash_key, KEY_LEN}}, out + 32) < 0)
        return HS_ERROR;
    st->hs_state = HS_ESTABLISHED;
    return HS_OK;
}

int hs_check_14(CipherState* st, const unsigned char in[HS_PROOF_LEN]) {
    if (!st || !st->keys_ready) return HS_ERROR;
    int error = 0;
    if (!digest_matches(st->md, {{st->primary_key, KEY_LEN}, {st->nonce_i, 16}, {st->hash_key, KEY_LEN}}, in + 32,
                        &error))
        return error ? HS_ERROR : HS_BAD_DIGEST;
    std::memcpy(st->recv_seq, in + 16, BLOCK_LEN);
    st->hs_state = HS_ESTABLISHED;
    return HS_OK;
}

}  // namespace channel
