// Throughput of the record layer for 1316-byte data frames, one direction,
// next to what libcrypto itself reaches for the same work through raw EVP
// calls in the same run: AES-128-CBC over the bytes a record encrypts, then
// MD5 over the bytes it authenticates. Bytes per second count the frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "channel/record.h"

namespace {

using namespace channel;

constexpr int FRAME = 1316;
constexpr int RECORD = record_size(FRAME);      // 1376
// 1344 bytes: a 16-byte sequence block, the 1316 of the frame and 12 of padding, 84 whole cipher
// blocks. RawCrypto turns padding off, so this must stay a multiple of 16.
constexpr int ENCRYPTED = RECORD - 32;          // sequence block, frame, padding
// 16 + 1344 + 16 = 1376, the same number as RECORD, but not the same bytes: the hash key is
// counted here where the record has its digest.
constexpr int AUTHENTICATED = RECORD - 16 + 16;  // chaining value, ciphertext, hash key

struct Link {
    CipherState* tx;
    CipherState* rx;
    // Runs the whole handshake in memory with tx as initiator and rx as responder. Both must start
    // from the same primary key, and the calls must keep this order, as each side answers the
    // message before. Only the last result is checked; it aborts so that no benchmark runs on a
    // pair that did not establish.
    Link() {
        unsigned char pk[16] = "OVEK-PRIMARY-KE";
        tx = cipher_state_new(pk);
        rx = cipher_state_new(pk);
        unsigned char t11[32], t12[48], t13[48], t14[48];
        hs_build_11(tx, t11);
        hs_build_12(rx, t11, t12);
        hs_check_12(tx, t12);
        hs_build_13(tx, t13);
        hs_check_13(rx, t13);
        hs_build_14(rx, t14);
        if (hs_check_14(tx, t14) != HS_OK) std::abort();
    }
    ~Link() {
        cipher_state_free(tx);
        cipher_state_free(rx);
    }
};

std::vector<unsigned char> data_frame() {
    std::vector<unsigned char> f(FRAME);
    for (int i = 0; i < FRAME; ++i) f[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 31);
    // 1312 payload bytes are 0x0520, low byte first: 0x20, then 0x05. The tag below follows the
    // same order, 83 + 1 * 256 = 339. These four bytes replace the filler written above.
    f[0] = (FRAME - 4) & 0xff;
    f[1] = (FRAME - 4) >> 8;
    f[2] = 83;  // tag 339, a transfer data block
    f[3] = 1;
    return f;
}

void Seal(benchmark::State& state) {
    Link link;
    std::vector<unsigned char> frame = data_frame();
    std::vector<unsigned char> out(RECORD);
    for (auto _ : state) {
        int n = record_seal(link.tx, frame.data(), FRAME, out.data(), RECORD);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}

void SealOpen(benchmark::State& state) {
    Link link;
    std::vector<unsigned char> frame = data_frame();
    std::vector<unsigned char> rec(RECORD);
    for (auto _ : state) {
        record_seal(link.tx, frame.data(), FRAME, rec.data(), RECORD);
        unsigned char* cursor = nullptr;
        int n = record_open(link.rx, rec.data(), RECORD, &cursor);
        if (n != RECORD - RECORD_OVERHEAD) {
            state.SkipWithError("record did not open");
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }
        benchmark::DoNotOptimize(cursor);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}

// Opening only, the receiving end's limit: records sealed ahead in batches
// (outside the timing), since each opens once, in order.
void Open(benchmark::State& state) {
    Link link;
    std::vector<unsigned char> frame = data_frame();
    constexpr int BATCH = 1024;
    std::vector<unsigned char> recs(static_cast<size_t>(RECORD) * BATCH);
    // Starting at BATCH makes the first iteration fill the buffer.
    int next = BATCH;
    for (auto _ : state) {
        if (next == BATCH) {
            state.PauseTiming();
            // Sealed in the order they are opened below, so the sequence numbers of tx and rx stay
            // in step from batch to batch. The buffer takes 1024 * 1376 bytes, about 1.4 MB.
            for (int i = 0; i < BATCH; ++i)
                record_seal(link.tx, frame.data(), FRAME, recs.data() + static_cast<size_t>(i) * RECORD, RECORD);
            next = 0;
            state.ResumeTiming();
        }
        unsigned char* cursor = nullptr;
        int n = record_open(link.rx, recs.data() + static_cast<size_t>(next++) * RECORD, RECORD, &cursor);
        if (n != RECORD - RECORD_OVERHEAD) {
            state.SkipWithError("record did not open");
            break;
        }
        benchmark::DoNotOptimize(cursor);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}

// Raw libcrypto, same sizes, contexts reused, no framing work.
struct RawCrypto {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {};
    std::vector<unsigned char> buf = std::vector<unsigned char>(AUTHENTICATED, 0x5a);
    RawCrypto() {
        EVP_EncryptInit_ex2(enc, aes, key, iv, nullptr);
        // Without this, decryption would hold back its last block until a final call, which the
        // loops never make.
        EVP_CIPHER_CTX_set_padding(enc, 0);
        EVP_DecryptInit_ex2(dec, aes, key, iv, nullptr);
        EVP_CIPHER_CTX_set_padding(dec, 0);
    }
    ~RawCrypto() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MD_CTX_free(md);
        EVP_CIPHER_free(aes);
        EVP_MD_free(md5);
    }
    // The direction comes from how ctx was set up. Works in place on bytes 16 to 1359 of buf, and
    // the chaining value carries over from one call to the next, so no cipher setup falls inside
    // the timed loop.
    void cbc(EVP_CIPHER_CTX* ctx) {
        int outl = 0;
        EVP_CipherUpdate(ctx, buf.data() + 16, &outl, buf.data() + 16, ENCRYPTED);
    }
    void mac(unsigned char out[16]) {
        unsigned int len = 0;
        EVP_DigestInit_ex2(md, md5, nullptr);
        EVP_DigestUpdate(md, buf.data(), AUTHENTICATED);
        EVP_DigestFinal_ex(md, out, &len);
    }
};

void LibcryptoCbcThenMd5(benchmark::State& state) {
    RawCrypto raw;
    unsigned char d[16];
    for (auto _ : state) {
        raw.cbc(raw.enc);
        raw.mac(d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}

void LibcryptoMd5ThenCbcDecrypt(benchmark::State& state) {
    RawCrypto raw;
    unsigned char d[16];
    for (auto _ : state) {
        // Hash before decrypting, the order of the receiving end. What is decrypted need not be
        // real ciphertext, as without padding CBC accepts whatever whole blocks it gets.
        raw.mac(d);
        raw.cbc(raw.dec);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}

void LibcryptoBothWays(benchmark::State& state) {
    RawCrypto raw;
    unsigned char d[16];
    for (auto _ : state) {
        raw.cbc(raw.enc);
        raw.mac(d);
        raw.mac(d);
        raw.cbc(raw.dec);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}

}  // namespace

// Registered in pairs, each record benchmark right before the raw one that does the same work, so
// that the two stand together in the output.
BENCHMARK(Seal);
BENCHMARK(LibcryptoCbcThenMd5);
BENCHMARK(Open);
BENCHMARK(LibcryptoMd5ThenCbcDecrypt);
BENCHMARK(SealOpen);
BENCHMARK(LibcryptoBothWays);

BENCHMARK_MAIN();
