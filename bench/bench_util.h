// What the benchmark programs share besides their /proc readings: the fatal
// message, whole-number arguments, and TCP ports on this machine.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// "PROGRAM: text" on stderr, then exit with status.
[[noreturn]] void die(int status, const std::string& text);
// A decimal number in [lo, hi] with nothing after it.
bool parse_long(const char* s, long lo, long hi, long* out);
// A TCP port free on every address (the agent listens on all of them); -1
// when none can be had.
int free_port();
// Whether something accepts a TCP connection on 127.0.0.1:port.
bool listening(uint16_t port);

}  // namespace bench
