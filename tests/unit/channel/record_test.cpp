// Key derivation, handshake proofs and record protection, without connections.
#include "channel/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "hex.h"

namespace {

using namespace channel;
using namespace channel_test;

// Vectors computed with the openssl command line, independently of this code
// (OpenSSL 3.0; "md5" below is `openssl dgst -md5` over the concatenated bytes):
//   PK  = "OVEK-PRIMARY-KEY", NI = 00 01 .. 1f, NR = 80 81 .. 9f, S = PK|NI|NR
//   HK  = md5(S | "OVEK-HASH-LABEL-")           K = md5(S | "OVEK-CIPHER-LABL")
//   D12 = md5(S | HK)   D13 = md5(PK | NR[0..16) | HK)   D14 = md5(PK | NI[0..16) | HK)
//   record for the 16-byte frame M with chaining value IV = a0 a1 .. af and
//   sequence number 16 x 5a:
//     C   = openssl enc -aes-128-cbc -K <K> -iv <IV> -nopad  of  SEQ | M
//     TAG = md5(IV | C | HK);  record = TAG | IV | C
const char* const PK = "4f56454b2d5052494d4152592d4b4559";
// Each nonce is 64 digits, or 32 bytes. The first 16 bytes also appear by themselves in the later
// handshake messages and proofs.
const char* const NI = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const NR = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const char* const HK = "3633c990230977fd806eb380f2c3e136";
// D12 is the responder's first proof, D13 the initiator's and D14 the responder's closing one.
// Each of them hashes HK last, so a side needs its derived keys before it can build or check one.
const char* const D12 = "cdab7649317e9930fa247ff1d333aa2a";
const char* const D13 = "87abb04481b6131f66aeeafc43dafbea";
const char* const D14 = "7d111ede65673713ef57afb949b5dbf5";
// Both directions start from this number, so the tests compare send_seq and recv_seq with the same
// constant.
const char* const SEQ0 = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
const char* const IV = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char* const M = "0c00070068656c6c6f20776f726c6421";  // tag 7, "hello world!"
// The four literals join into 64 bytes: digest at 0, chaining value at 16, encrypted sequence
// number at 32 and encrypted frame at 48. Offsets in the tests below rest on this layout.
const char* const RECORD =
    "6ba1462f86b326e958509be634973df1"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "595960df5317dd6fd74df8a8eaddaaea"
    "79708824e1fe8809a953250398e6d334";

// Lets a unique_ptr release the state through cipher_state_free, so a test that stops early at a
// failed ASSERT still frees it.
struct StateDeleter {
    void operator()(CipherState* st) const { cipher_state_free(st); }
};
using State = std::unique_ptr<CipherState, StateDeleter>;

// The decoded key is a temporary that dies at the end of this statement, so the state must not
// depend on that pointer afterwards.
State new_state(const char* pk_hex = PK) { return State(cipher_state_new(from_hex(pk_hex).data())); }

// A state with the vector's nonces and derived keys.
State vector_state() {
    // Both nonces must be in place before cipher_generate_keys, because they are hashed into the
    // derived keys. The check is an EXPECT since ASSERT cannot be used in a function that returns
    // a value.
    State st = new_state();
    std::memcpy(st->nonce_i, from_hex(NI).data(), NONCE_LEN);
    std::memcpy(st->nonce_r, from_hex(NR).data(), NONCE_LEN);
    EXPECT_EQ(cipher_generate_keys(st.get()), 0);
    return st;
}

// Compares the derived hash key with the openssl result and shows that derivation also sets the
// first send sequence number, while the primary key stays as it was given.
TEST(KnownVectors, KeyDerivationGivesHashKeyAndInitialSequence) {
    State st = vector_state();
    EXPECT_EQ(to_hex(st->hash_key, 16), HK);
    EXPECT_EQ(to_hex(st->send_seq, 16), SEQ0);
    EXPECT_EQ(to_hex(st->primary_key, 16), PK);
}

TEST(KnownVectors, SealedRecordMatchesOpensslAndOpens) {
    State tx = vector_state();
    // Fixing the chaining value makes the sealed bytes repeatable; without it the output could not
    // be compared with a stored vector.
    std::memcpy(tx->send_iv, from_hex(IV).data(), 16);
    Bytes m = from_hex(M);
    unsigned char out[64];
    // The 16-byte sequence number and 16-byte frame encrypt to 32 bytes; with 16 of digest and 16
    // of chaining value the record fills all 64 bytes of out.
    ASSERT_EQ(record_seal(tx.get(), m.data(), 16, out, sizeof out), 64);
    EXPECT_EQ(to_hex(out, 64), RECORD);

    State rx = vector_state();
    // No handshake ran here, so the number that the peer would have announced is set by hand;
    // record_open compares the decrypted sequence block with it.
    std::memcpy(rx->recv_seq, from_hex(SEQ0).data(), 16);
    Bytes rec = from_hex(RECORD);
    unsigned char* cursor = nullptr;
    ASSERT_EQ(record_open(rx.get(), rec.data(), static_cast<int>(rec.size()), &cursor), 16);
    // The cursor points into the record itself, past digest, chaining value and sequence block (3
    // x 16 = 48). The frame is decrypted in place, so rec no longer holds the sealed bytes.
    EXPECT_EQ(cursor, rec.data() + 48);
    EXPECT_EQ(to_hex(cursor, 16), M);
}

// The record of a frame of any length, computed the plain way with libcrypto
// (the whole body encrypted, then the digest over chaining value, ciphertext
// and hash key), is what record_seal gives; the seal interleaves the two.
Bytes reference_record(const Bytes& frame) {
    Bytes s = from_hex(PK);
    Bytes ni = from_hex(NI), nr = from_hex(NR);
    s.insert(s.end(), ni.begin(), ni.end());
    s.insert(s.end(), nr.begin(), nr.end());
    auto md5 = [](std::initializer_list<Bytes> parts) {
        Bytes d(16);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        unsigned int len = 0;
        EVP_DigestInit_ex2(md, EVP_md5(), nullptr);
        for (const Bytes& p : parts) EVP_DigestUpdate(md, p.data(), p.size());
        EVP_DigestFinal_ex(md, d.data(), &len);
        EVP_MD_CTX_free(md);
        return d;
    };
    const std::string label = "OVEK-CIPHER-LABL";
    Bytes key = md5({s, Bytes(label.begin(), label.end())});
    Bytes iv = from_hex(IV);
    Bytes body = from_hex(SEQ0);
    body.insert(body.end(), frame.begin(), frame.end());
    body.resize(16 + static_cast<size_t>(record_padded(static_cast<int>(frame.size()))), 0);
    Bytes c(body.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), key.data(), iv.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, c.data(), &outl, body.data(), static_cast<int>(body.size()));
    EVP_CIPHER_CTX_free(ctx);
    Bytes record = md5({iv, c, from_hex(HK)});
    record.insert(record.end(), iv.begin(), iv.end());
    record.insert(record.end(), c.begin(), c.end());
    return record;
}

TEST(KnownVectors, SealedRecordsOfEveryLengthMatchThePlainComputation) {
    std::vector<int> lengths;
    for (int n = 0; n <= 200; ++n) lengths.push_back(n);
    for (int n : {255, 256, 257, 1315, 1316, 1317, 1327, 1328, 1329, 2032, 2044, 2047, 2048}) lengths.push_back(n);
    for (int n : lengths) {
        Bytes frame(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) frame[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 29 + n);
        State tx = vector_state();
        std::memcpy(tx->send_iv, from_hex(IV).data(), 16);
        Bytes out(static_cast<size_t>(record_size(n)));
        ASSERT_EQ(record_seal(tx.get(), frame.data(), n, out.data(), static_cast<int>(out.size())),
                  static_cast<int>(out.size()));
        ASSERT_EQ(to_hex(out), to_hex(reference_record(frame))) << "frame of " << n << " bytes";
        // Sealed where the producer wrote it: the same record.
        State placed = vector_state();
        std::memcpy(placed->send_iv, from_hex(IV).data(), 16);
        Bytes in_place(out.size(), 0xee);
        if (n) std::memcpy(in_place.data() + RECORD_OVERHEAD, frame.data(), frame.size());
        ASSERT_EQ(record_seal_placed(placed.get(), in_place.data(), n, static_cast<int>(in_place.size())),
                  static_cast<int>(out.size()));
        ASSERT_EQ(to_hex(in_place), to_hex(out)) << "frame of " << n << " bytes, sealed in place";
    }
}

TEST(KnownVectors, HandshakeProofs) {
    // Initiator that sent NI: tag 12 = NR | D12 checks, its tag 13 carries D13.
    State ini = new_state();
    // The responder's nonce is left out on purpose: hs_check_12 takes it from the message and
    // derives the keys from it, which the hash_key check after the call confirms.
    std::memcpy(ini->nonce_i, from_hex(NI).data(), NONCE_LEN);
    // Puts the state where hs_build_11 would leave it, but with the vector's nonce.
    ini->hs_state = HS_AWAIT_12;
    Bytes t12 = cat({from_hex(NR), from_hex(D12)});
    ASSERT_EQ(hs_check_12(ini.get(), t12.data()), HS_OK);
    EXPECT_EQ(to_hex(ini->hash_key, 16), HK);
    unsigned char t13[48];
    ASSERT_EQ(hs_build_13(ini.get(), t13), HS_OK);
    // Tag 13 is the sender's sequence number, the first 16 bytes of NI (32 digits) and the proof.
    // The proof hashes the start of NR, not the NI bytes carried beside it.
    EXPECT_EQ(to_hex(t13, 48), std::string(SEQ0) + std::string(NI).substr(0, 32) + D13);
    EXPECT_EQ(ini->hs_state, HS_AWAIT_14);

    // Responder with the same nonces: accepts that tag 13, answers D14.
    State rsp = vector_state();
    // vector_state has already derived the keys, so setting the step is enough to take the place
    // of hs_build_12.
    rsp->hs_state = HS_AWAIT_13;
    ASSERT_EQ(hs_check_13(rsp.get(), t13), HS_OK);
    // The receive number comes from the first 16 bytes of tag 13, so from here the responder can
    // follow the initiator's records.
    EXPECT_EQ(to_hex(rsp->recv_seq, 16), SEQ0);
    unsigned char t14[48];
    ASSERT_EQ(hs_build_14(rsp.get(), t14), HS_OK);
    // Tag 14 has the two leading fields the other way round from tag 13: nonce echo first, then
    // the sequence number. Reading one with the layout of the other would swap them.
    EXPECT_EQ(to_hex(t14, 48), std::string(NR).substr(0, 32) + SEQ0 + D14);
    EXPECT_EQ(rsp->hs_state, HS_ESTABLISHED);

    // The initiator becomes established one message later than the responder, which already is
    // once it has built tag 14.
    ASSERT_EQ(hs_check_14(ini.get(), t14), HS_OK);
    EXPECT_EQ(ini->hs_state, HS_ESTABLISHED);
}

TEST(KnownVectors, HashProcessComputesAndVerifies) {
    Bytes s = cat({from_hex(PK), from_hex(NI), from_hex(NR)});
    Bytes hk = from_hex(HK);
    unsigned char d[16];
    // With mode 0 the digest is written to d and 0 means success. With mode 1 d is the digest to
    // compare, and the result is 1 for a match and 0 for a mismatch, so 0 has to be read together
    // with the mode.
    ASSERT_EQ(cipher_hash_process(s.data(), s.size(), hk.data(), hk.size(), 0, d), 0);
    EXPECT_EQ(to_hex(d, 16), D12);
    EXPECT_EQ(cipher_hash_process(s.data(), s.size(), hk.data(), hk.size(), 1, d), 1);
    // Changing the last byte shows that the comparison reaches the end of the digest.
    d[15] ^= 1;
    EXPECT_EQ(cipher_hash_process(s.data(), s.size(), hk.data(), hk.size(), 1, d), 0);
}

TEST(SequenceNumber, AdvancesWithByteZeroLeastSignificant) {
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"00000000000000000000000000000000", "01000000000000000000000000000000"},
        {"ff050000000000000000000000000000", "00060000000000000000000000000000"},
        {"ffff0000000000000000000000000077", "00000100000000000000000000000077"},
        {"fffffffffffffffffffffffffffffffe", "000000000000000000000000000000ff"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
        {SEQ0, "5b5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
    };
    // The number is advanced in place, with the carry moving towards higher byte positions. In ff
    // 05 byte 0 wraps to 00 and byte 1 becomes 06; sixteen ff bytes wrap to zero without an error.
    for (const Case& c : cases) {
        Bytes seq = from_hex(c.before);
        cipher_seq_num_advance(seq.data());
        EXPECT_EQ(to_hex(seq), c.after) << "from " << c.before;
    }
}

// Runs the four messages between two states; initiator and responder come
// out established with each other's sequence numbers.
void handshake(CipherState* ini, CipherState* rsp) {
    // Tag 11 is a bare 32-byte nonce; the other three carry 32 bytes of fields and a 16-byte
    // proof. A failed ASSERT here leaves only this helper, so a test that calls it directly goes
    // on running.
    unsigned char t11[32], t12[48], t13[48], t14[48];
    ASSERT_EQ(hs_build_11(ini, t11), HS_OK);
    EXPECT_EQ(ini->hs_state, HS_AWAIT_12);
    // The responder has both nonces at this point and must derive its keys here, since tag 12
    // already ends in a proof made with the hash key. The initiator catches up in hs_check_12.
    ASSERT_EQ(hs_build_12(rsp, t11, t12), HS_OK);
    EXPECT_EQ(rsp->hs_state, HS_AWAIT_13);
    ASSERT_EQ(hs_check_12(ini, t12), HS_OK);
    ASSERT_EQ(hs_build_13(ini, t13), HS_OK);
    ASSERT_EQ(hs_check_13(rsp, t13), HS_OK);
    ASSERT_EQ(hs_build_14(rsp, t14), HS_OK);
    ASSERT_EQ(hs_check_14(ini, t14), HS_OK);
}

// Two established ends of one channel.
class Channel : public ::testing::Test {
protected:
    // Both states use the default primary key; with different keys the handshake would stop at tag
    // 12.
    void SetUp() override {
        a_ = new_state();
        b_ = new_state();
        handshake(a_.get(), b_.get());
    }

    // Seals a frame of n bytes (a header announcing n-4, then a counter pattern).
    Bytes seal(CipherState* st, int n) {
        Bytes m(static_cast<size_t>(n));
        // The counter shifts the pattern by one for each call, so two frames of the same length
        // still differ and a mix-up between records shows.
        for (int i = 0; i < n; ++i) m[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + counter_);
        if (n >= 4) {
            m[0] = static_cast<unsigned char>(n - 4);
            m[1] = static_cast<unsigned char>((n - 4) >> 8);
        }
        ++counter_;
        last_frame_ = m;
        // The 16 spare bytes keep the output room from deciding the result, so the returned length
        // is what record_seal itself chose.
        Bytes out(static_cast<size_t>(record_size(n)) + 16);
        int len = record_seal(st, m.data(), n, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(len, 0);
        // A failed seal returns a negative length; turning it into an empty record avoids a resize
        // to an enormous size after the cast.
        out.resize(static_cast<size_t>(len < 0 ? 0 : len));
        return out;
    }

    // The record is taken by value because record_open decrypts in place. The caller's copy stays
    // sealed, which lets a test present the same record again.
    int open(CipherState* st, Bytes rec, Bytes* inner = nullptr) {
        unsigned char* cursor = nullptr;
        int n = record_open(st, rec.data(), static_cast<int>(rec.size()), &cursor);
        // The cursor points into the local rec, so the bytes are copied out before it is
        // destroyed.
        if (n >= 0 && inner) *inner = Bytes(cursor, cursor + n);
        return n;
    }

    State a_, b_;
    Bytes last_frame_;
    int counter_ = 0;
};

TEST_F(Channel, BothEndsAgreeAndCarryRecordsBothWays) {
    EXPECT_EQ(a_->hs_state, HS_ESTABLISHED);
    EXPECT_EQ(b_->hs_state, HS_ESTABLISHED);
    EXPECT_EQ(to_hex(a_->hash_key, 16), to_hex(b_->hash_key, 16));
    EXPECT_EQ(to_hex(a_->send_seq, 16), SEQ0);
    EXPECT_EQ(to_hex(b_->recv_seq, 16), SEQ0);
    EXPECT_NE(to_hex(a_->nonce_i, 32), to_hex(a_->nonce_r, 32));
    // Each side draws its own chaining value.
    EXPECT_NE(to_hex(a_->send_iv, 16), to_hex(b_->send_iv, 16));
    // Interleaved traffic in both directions.
    for (int round = 0; round < 3; ++round) {
        for (CipherState* from : {a_.get(), b_.get()}) {
            CipherState* to = from == a_.get() ? b_.get() : a_.get();
            Bytes rec = seal(from, 20 + round * 17);
            Bytes inner;
            // record_open returns the padded length, since it does not strip padding: frames of
            // 20, 37 and 54 bytes come back as 32, 48 and 64. The resize below cuts the padding
            // off before comparing.
            ASSERT_EQ(open(to, rec, &inner), record_padded(20 + round * 17));
            inner.resize(last_frame_.size());
            EXPECT_EQ(inner, last_frame_);
        }
    }
}

TEST_F(Channel, RolesSwapped) {
    // Uses a fresh pair, because the fixture's states have already completed a handshake in SetUp.
    State ini = new_state(), rsp = new_state();
    handshake(rsp.get(), ini.get());  // the other state takes the initiator's part
    Bytes rec = seal(ini.get(), 30);
    EXPECT_EQ(open(rsp.get(), rec), 32);
    rec = seal(rsp.get(), 30);
    EXPECT_EQ(open(ini.get(), rec), 32);
}

TEST_F(Channel, RecordSizeIsFramePaddedToBlocksPlus48) {
    struct Case {
        int frame;
        int record;
    } cases[] = {{13, 64}, {16, 64}, {17, 80}, {0, 48}, {4, 64}, {2000, 2048}};
    // A frame of 17 bytes pads to 32 and makes a record of 80. An empty frame still costs 48,
    // because the encrypted sequence number is sent regardless, and opening it returns 0 rather
    // than an error.
    for (const Case& c : cases) {
        Bytes rec = seal(a_.get(), c.frame);
        EXPECT_EQ(static_cast<int>(rec.size()), c.record) << "frame of " << c.frame;
        Bytes inner;
        ASSERT_EQ(open(b_.get(), rec, &inner), c.record - 48) << "frame of " << c.frame;
        EXPECT_EQ(Bytes(inner.begin(), inner.begin() + c.frame), last_frame_);
    }
}

TEST_F(Channel, PaddingNeverCarriesWhatTheOutputBufferHeldBefore) {
    // The send chain's work buffers are shared by all connections: stale bytes
    // there must not travel, even encrypted, to another peer.
    Bytes m(13, 0x41);
    // The 0xee filling stands for stale data. A 13-byte frame needs 3 bytes of padding, and any
    // that were left unwritten would decrypt to ee instead of 00.
    Bytes out(64, 0xee);
    ASSERT_EQ(record_seal(a_.get(), m.data(), 13, out.data(), 64), 64);
    Bytes inner;
    ASSERT_EQ(open(b_.get(), out, &inner), 16);
    EXPECT_EQ(Bytes(inner.begin() + 13, inner.end()), Bytes(3, 0));
}

TEST_F(Channel, SealRefusesTooLittleRoomWithoutAdvancing) {
    Bytes m(17, 0x41);
    unsigned char out[80];
    // Both values are saved before the refused call. If it moved either of them, the next record
    // would no longer continue the stream that the peer expects.
    Bytes seq = bytes_of(a_->send_seq, 16), iv = bytes_of(a_->send_iv, 16);
    // 17 bytes pad to 32 and need 80 bytes of room, so 79 is one too few and 80 below is exactly
    // enough.
    EXPECT_EQ(record_seal(a_.get(), m.data(), 17, out, 79), -1);
    EXPECT_EQ(bytes_of(a_->send_seq, 16), seq);
    EXPECT_EQ(bytes_of(a_->send_iv, 16), iv);
    EXPECT_EQ(record_seal(a_.get(), m.data(), 17, out, 80), 80);
    EXPECT_EQ(record_seal(a_.get(), m.data(), -1, out, 80), -1);
}

TEST_F(Channel, SecondRecordChainsOnTheFirstsLastCiphertextBlock) {
    Bytes iv0 = bytes_of(a_->send_iv, 16);
    Bytes r1 = seal(a_.get(), 13);
    Bytes r2 = seal(a_.get(), 40);
    // Bytes 16 to 31 of a record hold the chaining value in the clear. The first record shows the
    // one drawn at setup, and the second repeats the last 16 bytes of the first.
    EXPECT_EQ(Bytes(r1.begin() + 16, r1.begin() + 32), iv0);
    EXPECT_EQ(Bytes(r2.begin() + 16, r2.begin() + 32), Bytes(r1.end() - 16, r1.end()));
    EXPECT_EQ(bytes_of(a_->send_iv, 16), Bytes(r2.end() - 16, r2.end()));
    EXPECT_EQ(open(b_.get(), r1), 16);
    EXPECT_EQ(open(b_.get(), r2), 48);
}

TEST_F(Channel, ChainingValueIsTakenFromEachRecord) {
    // A sender may start any record from a chaining value of its choice.
    Bytes r1 = seal(a_.get(), 20);
    std::memset(a_->send_iv, 0x33, 16);
    Bytes r2 = seal(a_.get(), 20);
    EXPECT_EQ(Bytes(r2.begin() + 16, r2.begin() + 32), Bytes(16, 0x33));
    // Both records open although the second breaks the chain, so the receiver must not insist on
    // the previous record's last block.
    EXPECT_EQ(open(b_.get(), r1), 32);
    EXPECT_EQ(open(b_.get(), r2), 32);
}

TEST_F(Channel, ReplayedAndAlteredRecordsAreDroppedAndTheNextGenuineOneOpens) {
    Bytes r1 = seal(a_.get(), 30), r2 = seal(a_.get(), 30), r3 = seal(a_.get(), 30);
    ASSERT_EQ(open(b_.get(), r1), 32);
    // This is the number after one accepted record. A rejected record must leave it alone, or r2
    // could no longer open at the end of the test.
    Bytes expected_seq = bytes_of(b_->recv_seq, 16);

    struct Case {
        const char* what;
        Bytes record;
        int result;
    } cases[] = {
        {"replay of the first", r1, RECORD_BAD_SEQ},
        {"ciphertext bit", r2, RECORD_BAD_DIGEST},
        {"sequence block bit", r2, RECORD_BAD_DIGEST},
        {"chaining value bit", r2, RECORD_BAD_DIGEST},
        {"digest bit", r2, RECORD_BAD_DIGEST},
        {"last block cut off", Bytes(r2.begin(), r2.end() - 16), RECORD_BAD_DIGEST},
        {"third before second", r3, RECORD_BAD_SEQ},
    };
    // Each offset falls in a different part of the 80-byte record: 60 in the encrypted frame, 40
    // in the encrypted sequence block, 20 in the chaining value and 0 in the digest. The shortened
    // record is 64 bytes, still a valid length, so it reaches the digest check.
    cases[1].record[60] ^= 0x01;
    cases[2].record[40] ^= 0x80;
    cases[3].record[20] ^= 0x10;
    cases[4].record[0] ^= 0x01;
    // Replayed and early records carry a correct digest and fail on the sequence number instead,
    // which is why their result differs from that of the altered ones.
    for (const Case& c : cases) {
        EXPECT_EQ(open(b_.get(), c.record), c.result) << c.what;
        EXPECT_EQ(bytes_of(b_->recv_seq, 16), expected_seq) << c.what;
    }
    Bytes inner;
    EXPECT_EQ(open(b_.get(), r2, &inner), 32);
    EXPECT_EQ(open(b_.get(), r3), 32);
}

TEST_F(Channel, MalformedLengthsAreRefusedBeforeAnyCrypto) {
    struct Case {
        int length;
        int result;
    } cases[] = {{0, RECORD_SHORT}, {47, RECORD_SHORT}, {49, RECORD_NOT_BLOCKS}, {63, RECORD_NOT_BLOCKS},
                 {72, RECORD_NOT_BLOCKS}};
    for (const Case& c : cases) {
        // The extra byte keeps the data pointer non-null for length 0, so the length alone decides
        // the result. 72 is a multiple of 8 but not of 16, which pins the block size.
        Bytes rec(static_cast<size_t>(c.length) + 1, 0);
        unsigned char* cursor = nullptr;
        EXPECT_EQ(record_open(b_.get(), rec.data(), c.length, &cursor), c.result) << c.length << " bytes";
    }
}

TEST(Handshake, MismatchedPrimaryKeysFailAtTheFirstProof) {
    // Tag 11 contains no proof, so the responder cannot notice the different key and builds tag 12
    // normally. The initiator's own hash over its key then disagrees.
    State ini = new_state(), rsp = new_state("00112233445566778899aabbccddeeff");
    unsigned char t11[32], t12[48];
    ASSERT_EQ(hs_build_11(ini.get(), t11), HS_OK);
    ASSERT_EQ(hs_build_12(rsp.get(), t11, t12), HS_OK);
    EXPECT_EQ(hs_check_12(ini.get(), t12), HS_BAD_DIGEST);
}

TEST(Handshake, AlteredProofsAreRejected) {
    // Each message of a genuine exchange, one byte changed, at the step that checks it.
    for (int step = 12; step <= 14; ++step) {
        // These are the first bytes of both 16-byte fields and the first and last bytes of the
        // proof. In tag 12 the leading 32 bytes are the nonce, which is hashed, so a change there
        // fails as well.
        for (int byte : {0, 16, 32, 47}) {
            // New states are needed for each round, because a check moves the handshake forward or
            // fails, and neither leaves a state that can start again.
            State ini = new_state(), rsp = new_state();
            unsigned char t11[32], t12[48], t13[48], t14[48];
            ASSERT_EQ(hs_build_11(ini.get(), t11), HS_OK);
            ASSERT_EQ(hs_build_12(rsp.get(), t11, t12), HS_OK);
            if (step == 12) {
                t12[byte] ^= 0x04;
                EXPECT_EQ(hs_check_12(ini.get(), t12), HS_BAD_DIGEST) << "tag 12 byte " << byte;
                continue;
            }
            ASSERT_EQ(hs_check_12(ini.get(), t12), HS_OK);
            ASSERT_EQ(hs_build_13(ini.get(), t13), HS_OK);
            if (step == 13) {
                t13[byte] ^= 0x04;
                // Bytes 0-31 are the peer's sequence number and an echo of its
                // nonce: not covered by the proof.
                EXPECT_EQ(hs_check_13(rsp.get(), t13), byte >= 32 ? HS_BAD_DIGEST : HS_OK) << "tag 13 byte " << byte;
                continue;
            }
            ASSERT_EQ(hs_check_13(rsp.get(), t13), HS_OK);
            ASSERT_EQ(hs_build_14(rsp.get(), t14), HS_OK);
            t14[byte] ^= 0x04;
            EXPECT_EQ(hs_check_14(ini.get(), t14), byte >= 32 ? HS_BAD_DIGEST : HS_OK) << "tag 14 byte " << byte;
            // A rejected tag 14 leaves the initiator waiting at the same step instead of
            // established.
            EXPECT_EQ(ini->hs_state, byte >= 32 ? HS_AWAIT_14 : HS_ESTABLISHED);
        }
    }
}

TEST(Handshake, RecordsNeedDerivedKeys) {
    State st = new_state();
    // A well-formed frame with no payload and tag 7, so the refusal comes from the missing keys
    // and not from the input.
    unsigned char frame[4] = {0, 0, 7, 0}, out[64];
    EXPECT_EQ(record_seal(st.get(), frame, 4, out, sizeof out), -1);
    Bytes rec(64, 0);
    unsigned char* cursor = nullptr;
    // 64 bytes passes both length rules (at least 48, whole blocks), so RECORD_ERROR is reported
    // for the state and not for the record.
    EXPECT_EQ(record_open(st.get(), rec.data(), 64, &cursor), RECORD_ERROR);
    EXPECT_EQ(hs_build_13(st.get(), out), HS_ERROR);
}

}  // namespace
