#include "core/poller.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

#include "core/loop.h"

namespace core {

namespace {
// Per descriptor: the interest the loop wants, this pass's readiness, the
// interest the kernel holds, and whether a change of it waits for the next wait.
enum : unsigned char {
    WANT_READ = 1,
    WANT_WRITE = 2,
    READY_READ = 4,
    READY_WRITE = 8,
    PENDING = 16,
    HELD_READ = 32,
    HELD_WRITE = 64,
};
constexpr int HELD_SHIFT = 5;

int Epoll = -1;
std::vector<unsigned char> State;
std::vector<epoll_event> Events;
std::vector<int> ReadyFds;
// Descriptors whose interest changed between two waits while they stayed
// watched: write interest comes and goes with every queued reply, and what
// is taken and dropped again before the wait costs no system call.
std::vector<int> Pending;

unsigned char& state_of(int fd) {
    // Growing leaves 1024 spare entries to keep it rare. It can move the storage, so don't hold a
    // returned reference while asking for another descriptor.
    if (static_cast<size_t>(fd) >= State.size()) State.resize(static_cast<size_t>(fd) + 1024, 0);
    return State[static_cast<size_t>(fd)];
}

unsigned char wanted(unsigned char s) { return s & (WANT_READ | WANT_WRITE); }
unsigned char held(unsigned char s) { return static_cast<unsigned char>((s >> HELD_SHIFT) & (WANT_READ | WANT_WRITE)); }

// Makes the kernel's interest in fd what the loop wants.
void apply(int fd, unsigned char& s) {
    unsigned char now = wanted(s), before = held(s);
    if (now == before || Epoll < 0) return;
    epoll_event ev{};
    ev.events = ((now & WANT_READ) ? EPOLLIN : 0u) | ((now & WANT_WRITE) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    int op = before == 0 ? EPOLL_CTL_ADD : now == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    int rc = epoll_ctl(Epoll, op, fd, &ev);
    if (rc < 0 && op == EPOLL_CTL_MOD && errno == ENOENT) rc = epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &ev);
    // A failed add (a descriptor epoll cannot watch) is tried again at the next change.
    if (rc < 0 && op != EPOLL_CTL_DEL) return;
    s = static_cast<unsigned char>((s & ~(HELD_READ | HELD_WRITE)) | (now << HELD_SHIFT));
}

void change(int fd, unsigned char set, unsigned char clear) {
    if (fd < 0) return;
    unsigned char& s = state_of(fd);
    s = static_cast<unsigned char>((s | set) & ~clear);
    unsigned char now = wanted(s);
    if (now == held(s)) return;
    // Added and removed at once: a descriptor that leaves is about to be
    // closed, and its number may be reused before the next wait.
    if (now == 0 || held(s) == 0) {
        apply(fd, s);
    } else if (!(s & PENDING)) {
        s |= PENDING;
        Pending.push_back(fd);
    }
}
}  // namespace

int poller_init() {
    if (Epoll >= 0) return 0;
    Epoll = epoll_create1(EPOLL_CLOEXEC);
    return Epoll < 0 ? -1 : 0;
}

void poller_close() {
    if (Epoll >= 0) close(Epoll);
    Epoll = -1;
    State.clear();
    ReadyFds.clear();
    Pending.clear();
}

void set_read(int fd) {
    change(fd, WANT_READ, 0);
    if (fd > global.max_fd) global.max_fd = fd;
}
// A descriptor that leaves the read set is being closed: its readiness of this
// pass must not carry over to a new socket that gets the same number.
void clear_read(int fd) { change(fd, 0, WANT_READ | READY_READ | READY_WRITE); }
void set_write(int fd) { change(fd, WANT_WRITE, 0); }
void clear_write(int fd) { change(fd, 0, WANT_WRITE | READY_WRITE); }

int poller_wait(int timeout_ms) {
    for (int fd : ReadyFds) state_of(fd) &= static_cast<unsigned char>(~(READY_READ | READY_WRITE));
    ReadyFds.clear();
    for (int fd : Pending) {
        unsigned char& s = state_of(fd);
        s &= static_cast<unsigned char>(~PENDING);
        apply(fd, s);
    }
    Pending.clear();
    size_t want = State.size() < 64 ? 64 : State.size();
    if (Events.size() < want) Events.resize(want);
    int n = epoll_wait(Epoll, Events.data(), static_cast<int>(Events.size()), timeout_ms);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        int fd = Events[i].data.fd;
        unsigned char& s = state_of(fd);
        // Errors and hang-ups show as readable and writable, as select() reports them.
        if (Events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) s |= READY_READ;
        if (Events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) s |= READY_WRITE;
        s &= static_cast<unsigned char>(~(((s & WANT_READ) ? 0 : READY_READ) | ((s & WANT_WRITE) ? 0 : READY_WRITE)));
        ReadyFds.push_back(fd);
    }
    return n;
}

const std::vector<int>& poller_ready_fds() { return ReadyFds; }

bool ready_read(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < State.size() && (State[static_cast<size_t>(fd)] & READY_READ);
}
bool ready_write(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < State.size() && (State[static_cast<size_t>(fd)] & READY_WRITE);
}

}  // namespace core
