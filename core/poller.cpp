/*
 * Wraps epoll behind one flag byte per descriptor, holding the interest the loop has set and the
 * readiness the latest wait found. The set and clear calls edit that byte through change, and
 * update tells the kernel only when the interest really differs. poller_init must come first:
 * interest set before it is recorded but not registered.
 */
#include "core/poller.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

#include "core/loop.h"

namespace core {

namespace {
enum : unsigned char { WANT_READ = 1, WANT_WRITE = 2, READY_READ = 4, READY_WRITE = 8 };

int Epoll = -1;
std::vector<unsigned char> State;  // per descriptor: interest and this pass's readiness
std::vector<epoll_event> Events;
std::vector<int> ReadyFds;

unsigned char& state_of(int fd) {
    // Growing leaves 1024 spare entries to keep it rare. It can move the storage, so don't hold a
    // returned reference while asking for another descriptor.
    if (static_cast<size_t>(fd) >= State.size()) State.resize(static_cast<size_t>(fd) + 1024, 0);
    return State[static_cast<size_t>(fd)];
}

void update(int fd, unsigned char before) {
    unsigned char now = state_of(fd) & (WANT_READ | WANT_WRITE);
    before &= WANT_READ | WANT_WRITE;
    if (now == before || Epoll < 0) return;
    epoll_event ev{};
    ev.events = ((now & WANT_READ) ? EPOLLIN : 0u) | ((now & WANT_WRITE) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    // No interest to read is an ADD, read to read and write a MOD, read to none a DEL.
    int op = before == 0 ? EPOLL_CTL_ADD : now == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    epoll_ctl(Epoll, op, fd, &ev);
}

void change(int fd, unsigned char set, unsigned char clear) {
    if (fd < 0) return;
    unsigned char& s = state_of(fd);
    unsigned char before = s;
    s = static_cast<unsigned char>((s | set) & ~clear);
    update(fd, before);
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
    // Only descriptors reported last time are reset, so the cost follows activity, not table size.
    for (int fd : ReadyFds) state_of(fd) &= static_cast<unsigned char>(~(READY_READ | READY_WRITE));
    ReadyFds.clear();
    // epoll_wait rejects a size of zero, and State may be empty.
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
        // epoll reports hang-ups unasked, so unwanted readiness is masked: on a descriptor watched
        // only for reading, a hang-up shows as readable alone.
        s &= static_cast<unsigned char>(~(((s & WANT_READ) ? 0 : READY_READ) | ((s & WANT_WRITE) ? 0 : READY_WRITE)));
        ReadyFds.push_back(fd);
    }
    return n;
}

bool ready_read(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < State.size() && (State[static_cast<size_t>(fd)] & READY_READ);
}
bool ready_write(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < State.size() && (State[static_cast<size_t>(fd)] & READY_WRITE);
}

}  // namespace core
