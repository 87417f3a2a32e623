// What the benchmark programs read about the server they load, from /proc:
// memory, open descriptors and CPU time. Each returns -1 when it cannot be read.
#pragma once

#include <sys/types.h>

namespace bench {

// A "Vm...:" line of /proc/PID/status (key "VmRSS:", "VmHWM:", ...), in KiB.
long status_kib(pid_t pid, const char* key);
// VmRSS of /proc/PID/status, in KiB.
long rss_kib(pid_t pid);
// Entries of /proc/PID/fd: the server's open descriptors, one per accepted connection.
long open_fd_count(pid_t pid);
// User plus system CPU seconds of /proc/PID/stat; with_children adds those of
// its waited-for children (a server that forks per connection, measured whole).
double cpu_seconds(pid_t pid, bool with_children = false);
// CPU seconds from the scheduler's nanosecond count (/proc/PID/schedstat; the
// clock ticks of /proc/PID/stat are 10 ms); cpu_seconds where it is missing.
double cpu_seconds_fine(pid_t pid);

}  // namespace bench
