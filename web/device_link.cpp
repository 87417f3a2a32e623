/*
 * Opens the connection to one device, logs in with the stored account and keeps the session for
 * later requests. Both login and session go through connect, but only login stores the menu that
 * offers searches, so it has to succeed before offers can say yes. A session found closed is
 * replaced by logging in again with the same account.
 */
#include "web/device_link.h"

#include <openssl/crypto.h>

#include "manager/address.h"

namespace web {

DeviceLink::DeviceLink(manager::Options options, std::string user, std::string password)
    : options_(std::move(options)), user_(std::move(user)), password_(std::move(password)) {}

DeviceLink::~DeviceLink() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed could be
    // optimised away.
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

manager::Options DeviceLink::options() const {
    manager::Options o = options_;
    // Each connection from its own loopback address when the device is on
    // this machine: the agent keeps one connection per peer address and
    // takes 127.0.0.1 for a local party.
    if (manager::Result<std::string> src = manager::default_source(o.host)) o.source = *src;
    return o;
}

manager::Result<manager::Session> DeviceLink::connect(manager::LoginResult* out) {
    manager::Result<manager::Session> s = manager::Session::open(options());
    if (!s) return s.error();
    manager::Result<manager::LoginResult> r = s->login(user_, password_);
    if (!r) return r.error();
    if (out) *out = std::move(*r);
    return s;
}

manager::Result<manager::LoginResult> DeviceLink::login() {
    manager::LoginResult r;
    manager::Result<manager::Session> s = connect(&r);
    if (!s) return s.error();
    session_ = std::move(*s);
    menu_ = r.menu;
    return r;
}

// The pointer leads into session_, so it is good only until login, adopt, drop or a later
// reconnect here replaces or clears that session.
manager::Result<manager::Session*> DeviceLink::session() {
    if (session_ && session_->is_open()) return &*session_;
    manager::Result<manager::Session> s = connect(nullptr);
    if (!s) return s.error();
    session_ = std::move(*s);
    return &*session_;
}

void DeviceLink::adopt(manager::Session s) { session_ = std::move(s); }

bool DeviceLink::offers(int menu_id) const {
    for (const manager::MenuEntry& e : menu_)
        if (e.id == menu_id) return true;
    return false;
}

}  // namespace web
