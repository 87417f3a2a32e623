// The libcrypto functions the agent calls, loaded from the shared library at
// the first call instead of at start-up. Most of an agent's life is idle,
// waiting for a manager; a mapped libcrypto costs it about 1.4 MB resident
// and 0.4 MB of private relocated data before any key agreement. Linked into
// the ovekagent binary only (tests and tools link libcrypto itself); each
// function here has libcrypto's name and signature and jumps to the real one.
//
// When the library cannot be loaded, the agent says so once on stderr and in
// its log, and every call fails as libcrypto reports failure (a null
// pointer, 0): the key agreement is refused, the agent serves on.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"

#ifndef OVEK_LIBCRYPTO_SONAME
#define OVEK_STR2(x) #x
#define OVEK_STR(x) OVEK_STR2(x)
#define OVEK_LIBCRYPTO_SONAME "libcrypto.so." OVEK_STR(OPENSSL_SHLIB_VERSION)
#endif

namespace {

#define OVEK_CRYPTO_CALLS(X)                                                                                    \
    X(CRYPTO_memcmp) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_set_padding)                \
    X(EVP_CIPHER_fetch) X(EVP_DecryptInit_ex2) X(EVP_DecryptUpdate) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex2) \
    X(EVP_DigestUpdate) X(EVP_EncryptInit_ex2) X(EVP_EncryptUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)       \
    X(EVP_MD_fetch) X(OPENSSL_cleanse) X(RAND_bytes)

struct Calls {
#define OVEK_SLOT(name) decltype(&::name) name;
    OVEK_CRYPTO_CALLS(OVEK_SLOT)
#undef OVEK_SLOT
};

enum class State { unloaded, loaded, failed };
State Load_State = State::unloaded;
Calls Real;

__attribute__((noinline, cold)) const Calls* load() {
    if (Load_State == State::failed) return nullptr;
    const char* missing = nullptr;
    void* lib = dlopen(OVEK_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib) {
#define OVEK_BIND(name)                                                               \
    if (!missing) {                                                                   \
        Real.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
        if (!Real.name) missing = #name;                                              \
    }
        OVEK_CRYPTO_CALLS(OVEK_BIND)
#undef OVEK_BIND
    }
    if (lib && !missing) {
        Load_State = State::loaded;
        return &Real;
    }
    const char* why = lib ? missing : dlerror();
    std::fprintf(stderr, "ovekagent: cannot load %s (%s): key agreements are refused\n", OVEK_LIBCRYPTO_SONAME,
                 why ? why : "unknown error");
    core::log_message("cannot load %s (%s): key agreements are refused", OVEK_LIBCRYPTO_SONAME,
                      why ? why : "unknown error");
    if (lib) dlclose(lib);
    Load_State = State::failed;
    return nullptr;
}

inline const Calls* calls() { return __builtin_expect(Load_State == State::loaded, 1) ? &Real : load(); }

}  // namespace

// A secret is wiped whether or not the library could be loaded.
void OPENSSL_cleanse(void* ptr, size_t len) {
    if (Load_State == State::loaded) return Real.OPENSSL_cleanse(ptr, len);
    explicit_bzero(ptr, len);
}

#define OVEK_FORWARD(ret, name, failed, params, args) \
    ret name params {                                 \
        const Calls* c = calls();                     \
        return c ? c->name args : failed;             \
    }
#define OVEK_FORWARD_VOID(name, params, args) \
    void name params {                        \
        if (Load_State == State::loaded) Real.name args; \
    }

OVEK_FORWARD(int, CRYPTO_memcmp, 1, (const void* a, const void* b, size_t len), (a, b, len))
OVEK_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, nullptr, (void), ())
OVEK_FORWARD_VOID(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
OVEK_FORWARD(int, EVP_CIPHER_CTX_set_padding, 0, (EVP_CIPHER_CTX * ctx, int pad), (ctx, pad))
OVEK_FORWARD(EVP_CIPHER*, EVP_CIPHER_fetch, nullptr, (OSSL_LIB_CTX * lc, const char* algorithm, const char* properties),
             (lc, algorithm, properties))
OVEK_FORWARD(int, EVP_EncryptInit_ex2, 0,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
              const OSSL_PARAM params[]),
             (ctx, cipher, key, iv, params))
OVEK_FORWARD(int, EVP_EncryptUpdate, 0,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
             (ctx, out, outl, in, inl))
OVEK_FORWARD(int, EVP_DecryptInit_ex2, 0,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
              const OSSL_PARAM params[]),
             (ctx, cipher, key, iv, params))
OVEK_FORWARD(int, EVP_DecryptUpdate, 0,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
             (ctx, out, outl, in, inl))
OVEK_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, nullptr, (void), ())
OVEK_FORWARD_VOID(EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
OVEK_FORWARD(EVP_MD*, EVP_MD_fetch, nullptr, (OSSL_LIB_CTX * lc, const char* algorithm, const char* properties),
             (lc, algorithm, properties))
OVEK_FORWARD(int, EVP_DigestInit_ex2, 0, (EVP_MD_CTX * ctx, const EVP_MD* type, const OSSL_PARAM params[]),
             (ctx, type, params))
OVEK_FORWARD(int, EVP_DigestUpdate, 0, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
OVEK_FORWARD(int, EVP_DigestFinal_ex, 0, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
OVEK_FORWARD(int, RAND_bytes, 0, (unsigned char* buf, int num), (buf, num))
