// Password checks against the device's account files, password change, and
// the two commands on them: tag 25 (login) and tag 251 (password change).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/conn.h"

namespace accounts {

// crypt() of password with salt, which may be a whole stored hash (its scheme
// and salt are used). The hash is never cut. Empty when crypt yields no hash.
std::string pw_encrypt(const char* password, const char* salt);

// Equal texts, in time that depends only on their lengths.
bool hash_equal(std::string_view a, std::string_view b);

// 0 when password is the account's, 1 otherwise. The shadow entry's hash is
// checked, or the passwd field when there is no shadow entry; an empty stored
// hash never matches.
int umngr_validate_authentication(const char* name, const char* password);

// -1 when the old password is wrong; 1 when the shadow file cannot be
// rewritten or holds no entry for the account (nothing changed); 0 when done.
// The new hash keeps the old one's scheme and salt.
int umngr_change_password(const char* name, const char* old_password, const char* new_password);

// Tag 25: user name and password.
void umngr_proxy_login(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// Tag 251: user name, old password, new password.
void umngr_proxy_change_password(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace accounts
