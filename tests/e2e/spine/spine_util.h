// Texts and small steps shared by the server-spine end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace e2e {

// The agent's own log texts.
inline std::string listening_line(int port) { return "args: listening on 0.0.0.0 port " + std::to_string(port); }
inline std::string fail_line(int port) { return "args: fail on 0.0.0.0 port " + std::to_string(port); }
inline std::string invalid_command(int tag, int length) {
    return "dispatch_command: invalid command: tag=" + std::to_string(tag) + ", length=" + std::to_string(length);
}
inline std::string caught_signal(int sig) { return "sighandler: caught signal " + std::to_string(sig); }

// Index of the first line that contains text, or -1.
inline int line_index(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// An idle agent sleeps until its next timer, and it reads its clock before it
// sleeps; a frame every 100 ms keeps its passes frequent and its clock fresh, so
// a connection that should be closed is closed within about a second. True when
// c stayed open and received nothing for the whole time.
inline bool stays_open_while_busy(Client& c, int ms) {
    const std::string tick = header_bytes(0, 7);
    int64_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (!c.send(tick) || !c.quiet_for(100)) return false;
    }
    return true;
}

}  // namespace e2e
