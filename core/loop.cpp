#include "core/loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/vars.h"
#include "platform/platform.h"

namespace core {

Global global;
LoopHooks Loop_Hooks;
volatile sig_atomic_t SigCaught;
ListNode<Connection*>* Destroy;
ListNode<ReapCallback>* RList;
namespace {
ListNode<DrainCallback>* DList;
ListNode<ReapsDoneCallback>* RDoneList;
}
uint32_t Server_Ip;
uint32_t Interface;

namespace {
// The handler only records; the loop logs, outside signal context.
constexpr int MAX_SIGNAL = 32;
volatile sig_atomic_t Pending[MAX_SIGNAL];
int WaitFailures;

// Accepting more than one connection per pass keeps a burst of connects from
// overflowing the listen backlog; the pass's order of work is unchanged.
constexpr int ACCEPTS_PER_PASS = 128;

// Connections per source address that have not identified themselves yet
// (no key agreement or login done); entries at zero are removed, so the map
// holds at most one entry per such connection.
std::unordered_map<uint32_t, int> Unidentified;

// Out of descriptors: the listeners are not watched until one is freed, so
// the loop does not spin on a refusing accept.
const int* PausedListeners;
int PausedCount;
bool DescriptorFreed;
time_t PausedAt;

// The open connection on each descriptor, for the descriptors a wait reports.
std::vector<Connection*> By_Fd;
// When the idle connections were last checked against the login timeout.
time_t Last_Sweep = -1;

void own_fd(int fd, Connection* c) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= By_Fd.size()) {
        if (!c) return;
        By_Fd.resize(static_cast<size_t>(fd) + 1024, nullptr);
    }
    By_Fd[static_cast<size_t>(fd)] = c;
}

void after_write(Connection* c) {
    if (send_queued_data(c) == -1)
        destroy_connection(c);
    else
        for (ListNode<DrainCallback>* d = DList; d; d = d->next) d->data(c);
}

// Lowers the tally of the connection's source at most once: the flag turns a second call into
// nothing, so both identification and the reap may call it. A tally of 1 drops to 0 and its entry
// goes.
void uncount(Connection* c) {
    if (!c->counted_unidentified) return;
    c->counted_unidentified = false;
    auto it = Unidentified.find(c->source_addr);
    if (it != Unidentified.end() && --it->second <= 0) Unidentified.erase(it);
}

// Ends a pause once a reap has freed a descriptor or the clock has moved on by a second: paused at
// 100 with nothing reaped, it tries again at 101.
void resume_listeners() {
    // Descriptors held by files rather than connections are freed unseen:
    // try again after a second in any case.
    if (!PausedListeners || (!DescriptorFreed && global.now - PausedAt < 1)) return;
    for (int l = 0; l < PausedCount; ++l) set_read(PausedListeners[l]);
    log_message("accept: a descriptor is free again; accepting connections");
    PausedListeners = nullptr;
    DescriptorFreed = false;
}

// Keeps the caller's array, not a copy, so the array must outlive the pause. Resetting
// DescriptorFreed makes only later reaps count.
void pause_listeners(const int* listeners, int count) {
    if (PausedListeners) return;
    for (int l = 0; l < count; ++l) clear_read(listeners[l]);
    PausedListeners = listeners;
    PausedCount = count;
    PausedAt = global.now;
    DescriptorFreed = false;
    log_message("accept: out of descriptors; not accepting until one is freed");
}

void sighandler(int sig) {
    if (sig > 0 && sig < MAX_SIGNAL) Pending[sig] = 1;
    if (sig == SIGINT || sig == SIGTERM) SigCaught = 1;
}
void log_signals() {
    for (int s = 1; s < MAX_SIGNAL; ++s) {
        if (Pending[s]) {
            // Cleared before logging, so that a signal landing during the log call is kept for the
            // next round.
            Pending[s] = 0;
            log_message("sighandler: caught signal %d", s);
        }
    }
}
}  // namespace

void write_and_drain(Connection* c) { after_write(c); }

void install_signals() {
    // Catching SIGPIPE makes a write to a closed peer fail with an error instead of ending the
    // process.
    static const int sigs[] = {SIGHUP, SIGTERM, SIGINT, SIGPIPE, SIGUSR1, SIGALRM};
    for (int s : sigs) {
        struct sigaction sa {};
        sa.sa_handler = sighandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a signal ends the wait with an error
        sigaction(s, &sa, nullptr);
    }
}

Connection* proxy_add_connection(int fd, uint32_t peer_addr, uint16_t peer_port) {
    auto* c = static_cast<Connection*>(std::calloc(1, sizeof(Connection)));
    if (!c) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->peer_addr = peer_addr;
    c->peer_port = peer_port;
    if (global.connection_count == global.connection_capacity) {
        void* p = global.connections;
        if (safe_realloc(&p, sizeof(Connection*) * static_cast<size_t>(global.connection_capacity + 64)) < 0) {
            std::free(c);
            close(fd);
            return nullptr;
        }
        global.connections = static_cast<Connection**>(p);
        global.connection_capacity += 64;
    }
    c->index = global.connection_count;
    global.connections[global.connection_count++] = c;
    c->conn_class = CONN_NEW;
    c->created = global.now;
    own_fd(fd, c);
    set_read(fd);
    return c;
}

int accept_connection(int listening_fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listening_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) return ACCEPT_NO_DESCRIPTORS;
        // An interrupted or aborted accept reads as a refusal, so the loop tries the next one;
        // other errors, such as an empty backlog, end the burst.
        return errno == EINTR || errno == ECONNABORTED ? ACCEPT_REFUSED : ACCEPT_NONE;
    }
    uint32_t source = addr.sin_addr.s_addr;
    // A source seen for the first time gets a zero entry here. The refusing paths below erase it
    // again, so that only sources with waiting connections stay in the map.
    int& waiting = Unidentified[source];
    if (waiting >= Max_Unidentified_Per_Source) {
        log_message("accept: refused %s: %d connections from it have not identified themselves",
                    my_ntoa(source), waiting);
        if (waiting == 0) Unidentified.erase(source);
        close(fd);
        return ACCEPT_REFUSED;
    }
    tcp_set_nodelay(fd);
    uint32_t peer = source;
    // A loopback peer is recorded under Server_Ip, but the tally stays under the real source
    // address, which uncount needs to find the same entry.
    bool local = peer == htonl(INADDR_LOOPBACK);
    if (local) peer = Server_Ip;
    Connection* c = proxy_add_connection(fd, peer, ntohs(addr.sin_port));
    if (!c) {
        if (waiting == 0) Unidentified.erase(source);
        return ACCEPT_REFUSED;
    }
    ++waiting;
    c->source_addr = source;
    c->counted_unidentified = true;
    if (local)
        c->flags |= FLAG_LOCAL;
    else
        if (Loop_Hooks.accepted_remote) Loop_Hooks.accepted_remote(c);
    return ACCEPT_DONE;
}

// Outgoing connections are not tallied per source, yet they start as CONN_NEW, so the idle timeout
// covers them until their class changes.
Connection* make_client_connection(const char* host, uint16_t port) {
    uint32_t addr = 0;
    int fd = make_tcp_client(host, port, &addr);
    if (fd < 0) return nullptr;
    return proxy_add_connection(fd, addr, port);
}

void destroy_connection(Connection* c) {
    if (!c || c->fd == -1) return;
    if (c->dead() && list_find(Destroy, c)) return;
    if ((writes_held_for(c) || queued_in_deferral(c)) && c->out_queue) send_queued_data(c);
    ListNode<Connection*>* node = list_new(c);
    if (!node) {
        log_message("%s: OUT OF MEMORY at %s:%d", "destroy_connection", "main.c", 437);
        return;
    }
    Destroy = list_push(Destroy, node);
    c->flags |= FLAG_DEAD;
    own_fd(c->fd, nullptr);
    clear_read(c->fd);
    clear_write(c->fd);
    close(c->fd);
}

void connections_end_for_restart() {
    for (int i = 0; i < global.connection_count; ++i) {
        Connection* c = global.connections[i];
        if (c->fd < 0 || c->dead() || (c->flags & FLAG_UDP)) continue;
        if (c->out_queue) send_queued_data(c);
        destroy_connection(c);
    }
}

void drain_callback_add(DrainCallback callback) { DList = list_append_data(DList, callback); }

void reap_callback_add(const char*, ReapCallback callback) { RList = list_append_data(RList, callback); }

void reaps_done_callback_add(ReapsDoneCallback callback) { RDoneList = list_append_data(RDoneList, callback); }

void reap_connections() {
    if (!Destroy) return;
    // Each node is unlinked before the callbacks run, so a callback may destroy a further
    // connection and have it reaped in this same loop.
    while (Destroy) {
        Connection* c = Destroy->data;
        ListNode<Connection*>* next = Destroy->next;
        std::free(Destroy);
        Destroy = next;
        for (ListNode<ReapCallback>* r = RList; r; r = r->next) r->data(c);
        uncount(c);
        DescriptorFreed = true;
        int i = c->index;
        Connection* last = global.connections[global.connection_count - 1];
        // The last connection fills the gap: removing index 2 of 5 moves index 4 into slot 2 and
        // leaves a count of 4. This reorders the array, so a reap must not run inside a walk over
        // it.
        global.connections[i] = last;
        last->index = i;
        --global.connection_count;
        // The number may already belong to a connection accepted in this pass.
        c->fd = -1;
        remove_connection(c);
    }
    for (ListNode<ReapsDoneCallback>* r = RDoneList; r; r = r->next) r->data();
}

namespace {
void vsend_all(uint16_t tag, uint8_t class_mask, const char* format, va_list ap) {
    Frame f(tag);
    f.format(format, ap);
    for (int i = 0; i < global.connection_count; ++i) {
        Connection* c = global.connections[i];
        if (class_mask == 0 || (c->conn_class & class_mask)) f.send(c);
    }
}
}  // namespace

void send_all(uint16_t tag, uint8_t class_mask, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsend_all(tag, class_mask, format, ap);
    va_end(ap);
}

void send_all_clients(uint16_t tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsend_all(tag, CONN_REMOTE | CONN_LOGGED_IN, format, ap);
    va_end(ap);
}

int loop_pass(const int* listeners, int listener_count) {
    global.now = platform::mono_time();
    int secs = next_timer(global.now);
    if (secs < 0) secs = 2;
    int timeout_ms = secs > 2000000 ? 2000000000 : secs * 1000;
    int n = poller_wait(timeout_ms);
    int wait_error = errno;
    log_signals();
    if (n < 0) {
        if (++WaitFailures >= 5) {
            log_message("selectErrors");
            log_message("loop: the wait failed five times in a row: %s", std::strerror(wait_error));
            SigCaught = 1;
        }
        return -1;
    }
    WaitFailures = 0;

    // Only the descriptors the wait reported: a pass with a few ready among
    // many connections costs no walk over all of them.
    const std::vector<int>& ready = poller_ready_fds();
    for (size_t k = 0; k < ready.size(); ++k) {
        int fd = ready[k];
        Connection* c = static_cast<size_t>(fd) < By_Fd.size() ? By_Fd[static_cast<size_t>(fd)] : nullptr;
        if (!c) continue;  // a listener, or closed earlier in the pass
        bool batched = false;
        if (ready_read(c->fd) && !c->dead()) {
            void (*read)(Connection*) = (c->flags & FLAG_UDP) ? Loop_Hooks.read_datagram : Loop_Hooks.read_stream;
            if (read) read(c);
            if (c->counted_unidentified && !(c->conn_class & CONN_NEW)) uncount(c);
            batched = take_held_output();
        }
        if ((batched || ready_write(c->fd)) && !c->dead()) after_write(c);
    }
    // The clock counts whole seconds: an idle connection can only have
    // overstayed once it has moved on.
    if (global.now != Last_Sweep) {
        Last_Sweep = global.now;
        for (int i = 0; i < global.connection_count; ++i) {
            Connection* c = global.connections[i];
            if ((c->conn_class & CONN_NEW) && !(c->flags & FLAG_UDP) && !c->dead() &&
                static_cast<uint64_t>(global.now - c->created) >
                    static_cast<uint64_t>(static_cast<int64_t>(Login_Timeout))) {
                send_cmd(c, 100, "Idle timeout %d", Login_Timeout);
                destroy_connection(c);
            }
        }
    }

    for (int l = 0; l < listener_count && !PausedListeners; ++l) {
        if (!ready_read(listeners[l])) continue;
        for (int k = 0; k < ACCEPTS_PER_PASS; ++k) {
            int rc = accept_connection(listeners[l]);
            if (rc == ACCEPT_NO_DESCRIPTORS) pause_listeners(listeners, listener_count);
            if (rc == ACCEPT_NONE || rc == ACCEPT_NO_DESCRIPTORS) break;
        }
    }

    global.now = platform::mono_time();
    exec_timers(global.now);
    reap_connections();
    resume_listeners();
    return n;
}

void main_loop(const int* listeners, int listener_count) {
    WaitFailures = 0;
    while (!SigCaught) loop_pass(listeners, listener_count);
    // A signal that arrived during the last pass has no next wait to log it.
    log_signals();
}

void loop_shutdown() {
    for (int i = 0; i < global.connection_count; ++i) {
        Connection* c = global.connections[i];
        if (c->fd >= 0 && !c->dead()) {
            clear_read(c->fd);
            clear_write(c->fd);
            close(c->fd);
        }
        c->fd = -1;
        remove_connection(c);
    }
    std::free(global.connections);
    global.connections = nullptr;
    global.connection_count = global.connection_capacity = 0;
    list_free(Destroy);
    Destroy = nullptr;
    list_free(RList);
    RList = nullptr;
    list_free(RDoneList);
    RDoneList = nullptr;
    list_free(DList);
    DList = nullptr;
    Unidentified.clear();
    By_Fd.clear();
    Last_Sweep = -1;
    PausedListeners = nullptr;
    DescriptorFreed = false;
}

}  // namespace core
