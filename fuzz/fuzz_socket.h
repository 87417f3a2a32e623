// The fuzz targets' end of a socketpair: what the agent wrote is thrown away,
// and whether it wrote anything (or hung up) is asked without waiting.
#pragma once

#include <poll.h>
#include <unistd.h>

namespace fuzzsupport {

inline void drain(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace fuzzsupport
