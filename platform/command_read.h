// Output of a read-only shell command, line by line. It runs on the
// simulated device too: it changes nothing.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Runs command through /bin/sh and returns at most max_lines lines of its
// output, each with its line feed as read. -1 when it cannot be started.
int command_lines(const std::string& command, int max_lines, std::vector<std::string>& out);

}  // namespace platform
