// What the load program reads about the server it loads, from /proc: resident
// memory, open descriptors and CPU time. Each returns -1 when it cannot be read.
#pragma once

#include <sys/types.h>

namespace bench {

// VmRSS of /proc/PID/status, in KiB.
long rss_kib(pid_t pid);
// Entries of /proc/PID/fd: the server's open descriptors, one per accepted connection.
long open_fd_count(pid_t pid);
// User plus system CPU seconds of /proc/PID/stat.
double cpu_seconds(pid_t pid);

}  // namespace bench
