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
// How a session to a device that confirmed its restart ended. A kernel that
// restarts sends nothing, so the session may fall silent instead of closing:
// after within without a message or an end, one request (430) is sent on it;
// a device that answers it did not restart (alive), one that does not within
// probe has gone (vanished), as a closed or reset session has (closed).
enum class SessionEnd { closed, vanished, alive };
SessionEnd await_session_end(Session& s, Millis within, Millis probe);

Result<Session> wait_for_login(const Options& options, std::string_view user, std::string_view password,
                               Millis within, LoginResult* login = nullptr);

}  // namespace manager
