// A browser's login on one device: the manager session and the account that
// opened it. The password stays in memory for as long as the browser's
// session lives, so that the link can log in again after the device closed
// the connection (a network change, an idle timeout, a restart); it is wiped
// when the link goes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/session.h"
#include "manager/wire.h"

namespace web {

class DeviceLink {
public:
    DeviceLink(manager::Options options, std::string user, std::string password);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Held by whoever talks to the device through this link, for the whole
    // exchange: one request at a time on the connection.
    std::mutex mu;

    // The first login; its menu is kept. Caller holds mu.
    manager::Result<manager::LoginResult> login();
    // An open, logged-in session: the current one, or a new one when the device
    // closed the last. Caller holds mu.
    manager::Result<manager::Session*> session();
    // Takes over a session logged in elsewhere (after a restart). Caller holds mu.
    void adopt(manager::Session s);
    void drop() { session_.reset(); }

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Host, port, key and timeouts; the source is chosen anew for each connection.
    manager::Options options() const;
    const std::vector<manager::MenuEntry>& menu() const { return menu_; }
    bool offers(int menu_id) const;

private:
    manager::Result<manager::Session> connect(manager::LoginResult* out);

    manager::Options options_;
    std::string user_, password_;
    std::optional<manager::Session> session_;
    std::vector<manager::MenuEntry> menu_;
};

}  // namespace web
