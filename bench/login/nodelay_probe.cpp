// A measuring aid, preloaded into the agent by run_login.sh (LD_PRELOAD):
// every accepted socket gets TCP_NODELAY. The agent answers a login with
// several small writes; with Nagle's algorithm on, the second would wait for
// the manager's delayed acknowledgement. The agent sets the option itself,
// so timing it with and without this checks that no such wait is left.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

Accept4 real_accept4() {
    static Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    return real;
}

int no_delay(int fd) {
    if (fd >= 0) {
        int one = 1;
        // Not a TCP socket (a local stream socket): the option does not apply.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    Accept4 real = real_accept4();
    if (!real) return -1;
    return no_delay(real(fd, addr, len, flags));
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) { return accept4(fd, addr, len, 0); }
