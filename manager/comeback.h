// Waiting for a device that restarts (after a firmware upgrade or a reboot)
// until it accepts a login again.
#pragma once

#include <string_view>

#include "manager/session.h"

namespace manager {

// Opens a session and logs in, again and again, until the agent answers or
// within has passed. A refused login ends the wait at once (the device is
// back, the account is not). Each attempt waits at most two seconds: while the
// device flashes, a connection may be taken but not served.
Result<Session> wait_for_login(const Options& options, std::string_view user, std::string_view password,
                               Millis within, LoginResult* login = nullptr);

}  // namespace manager
