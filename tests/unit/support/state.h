// The server core keeps its state in process-wide variables (connections,
// Users, the command table, timers, settings, the poller, the device root and
// clock); a test starts it as the agent's start-up does and resets all of it,
// so nothing is left behind for the next test.
#pragma once

#include <string>
#include <string_view>

namespace unitsupport {

// Settings at their defaults, the poller, an empty Users table and the
// command table, with SIGPIPE ignored (a write to a closed peer comes back as
// EPIPE). Fatal failures: call it inside ASSERT_NO_FATAL_FAILURE.
void start_core();
// Closes every connection (freeing the filter lists, which the shutdown's
// reap does not), frees the tables, timers and settings, restores the
// system clock and quiets the log. The device root is left as it is.
void stop_core();

// A fresh directory /tmp/<prefix>-XXXXXX made the device root; "" (and a
// failed test) when none can be made.
std::string enter_temp_root(const char* prefix);
// Sets the device root to restore_to and removes the temporary root.
void leave_temp_root(const std::string& root, std::string_view restore_to = "/");

}  // namespace unitsupport
