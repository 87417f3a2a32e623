// The agent's libcrypto loader when the library cannot be loaded (built here
// with the name of one that does not exist): the record layer's calls fail as
// libcrypto reports failure, the agent is told once, and secrets are still
// wiped. The program links no libcrypto, so the loader must provide every
// function the record layer calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "channel/record.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CryptoMissing, KeyAgreementStateIsRefusedAndTheFailureToldOnce) {
    unsigned char pk[channel::KEY_LEN] = {1, 2, 3};
    unsigned char digest[16] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(channel::cipher_state_new(pk), nullptr);
    EXPECT_EQ(channel::cipher_state_new(pk), nullptr);
    EXPECT_NE(channel::cipher_hash_process("a", 1, "b", 1, 0, digest), 0);
    EXPECT_EQ(channel::cipher_hash_process("a", 1, "b", 1, 1, digest), 0);  // never a match
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "cannot load libovek-missing-crypto.so.0"), 1u) << err;
    EXPECT_NE(err.find("key agreements are refused"), std::string::npos) << err;
}

TEST(CryptoMissing, SecretsAreWipedAll) {
    unsigned char secret[40];
    std::memset(secret, 0xA5, sizeof secret);
    OPENSSL_cleanse(secret, sizeof secret);
    for (unsigned char b : secret) ASSERT_EQ(b, 0);
}

}  // namespace
