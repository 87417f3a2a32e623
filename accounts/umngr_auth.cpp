#include "accounts/umngr_auth.h"

#include <crypt.h>
#include <cstring>
#include <memory>
#include <string>
#include <string.h>
#include <sys/stat.h>
#include <vector>

#include "accounts/account_files.h"
#include "accounts/login_guard.h"
#include "core/log.h"
#include "core/sock.h"
#include "core/loop.h"
#include "core/text.h"
#include "protocol/login.h"

namespace accounts {

using core::Connection;

namespace {

// The payloads of tags 25 and 251 hold passwords: nothing of them stays in the
// input buffer once the handler is done.
void wipe(char* payload, uint16_t length) { explicit_bzero(payload, length); }

struct ShadowChange {
    const char* name;
    const char* new_password;
    int changed = 0;
};

// Writes one shadow line: the account's entries with the new hash, every
// other line exactly as it was.
int shadow_edit_line(ShadowChange& ch, std::string_view line, FILE* out) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    struct spwd sp {};
    if (parse_shadow_line(text.c_str(), &sp, buffer.get(), text.size() + 1) &&
        std::strcmp(sp.sp_namp, ch.name) == 0) {
        std::string hash = pw_encrypt(ch.new_password, sp.sp_pwdp);
        // Never write an empty hash: other programs take it for "no password".
        if (hash.empty()) return -1;
        sp.sp_pwdp = hash.data();
        if (putspent(&sp, out) < 0) return -1;
        ++ch.changed;
        return 0;
    }
    return std::fwrite(line.data(), 1, line.size(), out) == line.size() ? 0 : -1;
}

}  // namespace

std::string pw_encrypt(const char* password, const char* salt) {
    if (!password || !salt) return {};
    // Heap, not stack: the work area is large; wiped, it held key material.
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_rn(password, salt, data.get(), sizeof *data);
    std::string out;
    // crypt_rn reports failure with null; a leading '*' is the other
    // implementations' failure token and never a hash.
    if (h && *h && *h != '*') out = h;
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

bool hash_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int umngr_validate_authentication(const char* name, const char* password) {
    if (!password) return 1;
    const struct passwd* pw = tlg_getpwnam(name);
    if (!pw) return 1;
    std::string stored = pw->pw_passwd;
    if (const struct spwd* sp = tlg_getspnam(name)) stored = sp->sp_pwdp ? sp->sp_pwdp : "";
    if (stored.empty()) return 1;
    std::string computed = pw_encrypt(password, stored.c_str());
    if (computed.empty()) return 1;
    return hash_equal(computed, stored) ? 0 : 1;
}

int umngr_change_password(const char* name, const char* old_password, const char* new_password) {
    if (!new_password || umngr_validate_authentication(name, old_password) != 0) return -1;
    ShadowChange ch{name, new_password};
    int r = rewrite_account_file(
        "/etc/shadow", "/etc/.shadow.tmp", S_IRWXO,
        [&ch](std::string_view line, FILE* out) { return shadow_edit_line(ch, line, out); },
        // An account known only to /etc/passwd keeps its password: that is a failure, not success.
        [&ch](FILE*) { return ch.changed ? 0 : -1; });
    return r == 0 ? 0 : 1;
}

namespace {

// One more failed guess about account on this connection; the third closes it. True when it did.
bool count_failure(Connection* c, const char* account) {
    login_failed(c->peer_addr, account);
    // The counter is never reset, not even by a successful login.
    unsigned failed = c->flags & core::FLAG_FAILED_LOGINS;
    if (failed < core::FLAG_FAILED_LOGINS) ++failed;
    c->flags = static_cast<uint8_t>((c->flags & ~core::FLAG_FAILED_LOGINS) | failed);
    return failed > 2;
}

int failures(const Connection* c) { return c->flags & core::FLAG_FAILED_LOGINS; }

// The account a request names, its first argument, read from a copy: the
// payload holds a password and is parsed again when it is answered.
std::string named_account(const char* payload, uint16_t length) {
    std::vector<char> copy(payload, payload + length);
    copy.push_back('\0');
    char* args[1];
    std::string name = core::split_line(args, 1, copy.data()) >= 1 ? args[0] : "";
    explicit_bzero(copy.data(), copy.size());
    return name;
}

// A request past a guessing threshold (its source's, its account's or the one
// in all) is answered later; it is held (or dropped when too many are). True
// when the caller is done with it.
bool held_back(Connection* c, uint16_t tag, uint16_t length, char* payload, HeldHandler handler) {
    int delay = login_delay(c->peer_addr, named_account(payload, length));
    if (delay == 0) return false;
    if (!login_hold(c, tag, payload, length, delay, handler))
        core::log_message("login: request from %s dropped: too many held", core::my_ntoa(c->peer_addr));
    wipe(payload, length);
    return true;
}

void proxy_login_now(Connection* c, uint16_t, uint16_t length, char* payload) {
    char* args[2];
    if (core::split_line(args, 2, payload) < 2) {
        wipe(payload, length);
        return;
    }
    std::string user = args[0];
    int result = umngr_validate_authentication(args[0], args[1]);
    wipe(payload, length);
    if (result == 0) {
        core::log_message("login: %s from %s accepted", user.c_str(), core::my_ntoa(c->peer_addr));
        protocol::remote_login_accept(c);
        return;
    }
    bool close = count_failure(c, user.c_str());
    core::log_message("login: %s from %s refused (failure %d on this connection)", user.c_str(),
                      core::my_ntoa(c->peer_addr), failures(c));
    core::send_cmd(c, 27, "Failed to login! Incorrect ID/Pwd. Times: %d", failures(c));
    if (close) core::destroy_connection(c);
}

void change_password_now(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    char* args[4];
    // Room for a fourth argument, so that one is seen and refused.
    if (core::split_line(args, 4, payload) != 3) {
        wipe(payload, length);
        return;
    }
    const char* who = core::my_ntoa(c->peer_addr);
    // An empty password would let anyone log in to the account.
    int result = *args[2] ? umngr_change_password(args[0], args[1], args[2]) : 1;
    if (result == -1) {
        bool close = count_failure(c, args[0]);
        core::log_message("password: change for %s from %s refused: wrong password (failure %d on this connection)",
                          args[0], who, failures(c));
        core::send_cmd(c, 100, "invalid password for %s", args[0]);
        if (close) core::destroy_connection(c);
    } else if (result == 1) {
        core::log_message("password: change for %s from %s failed%s", args[0], who,
                          *args[2] ? "" : ": the new password is empty");
        core::send_cmd(c, 100, "fail to change password for %s", args[0]);
    } else {
        core::log_message("password: changed for %s from %s", args[0], who);
        core::send_cmd(c, tag, "%s", "");
    }
    wipe(payload, length);
}

}  // namespace

void umngr_proxy_login(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    if (held_back(c, tag, length, payload, proxy_login_now)) return;
    proxy_login_now(c, tag, length, payload);
}

void umngr_proxy_change_password(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    if (held_back(c, tag, length, payload, change_password_now)) return;
    change_password_now(c, tag, length, payload);
}

}  // namespace accounts
