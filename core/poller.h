// The one place that touches the wait primitive (epoll). It keeps the two
// interest sets the loop works with (read and write) and, per pass, which
// descriptors were reported ready, like the copies of select()'s sets.
#pragma once

#include <vector>

namespace core {

int poller_init();
void poller_close();

void set_read(int fd);
void clear_read(int fd);
void set_write(int fd);
void clear_write(int fd);

// Waits up to timeout_ms; forgets the previous pass's readiness first, and
// hands the kernel the interest changes made since the last wait.
// Returns the number of ready descriptors or -1 (errno set).
int poller_wait(int timeout_ms);
// The descriptors the last wait reported, each once.
const std::vector<int>& poller_ready_fds();
bool ready_read(int fd);
bool ready_write(int fd);

}  // namespace core
