// The server's state record and its one loop: read and dispatch, flush,
// idle timeouts, accept, timers, then release what was closed in the pass.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

#include "core/conn.h"
#include "core/list.h"
#include "core/poller.h"

namespace core {

struct Global {
    int max_fd;
    int udp_port;
    int tcp_port;
    Connection** connections;
    int connection_count;
    int connection_capacity;
    time_t now;  // monotonic seconds (platform::mono_time): ages and timeouts only, never a date
    DeviceDescription device;
};

extern Global global;
extern volatile sig_atomic_t SigCaught;
extern ListNode<Connection*>* Destroy;
using ReapCallback = void (*)(Connection*);
extern ListNode<ReapCallback>* RList;
extern uint32_t Server_Ip;
extern uint32_t Interface;

// What one accept did: a connection added, one refused (too many
// unidentified ones from its source; the next may be accepted), nothing
// waiting, or no descriptor left.
enum { ACCEPT_DONE = 1, ACCEPT_REFUSED = 0, ACCEPT_NONE = -1, ACCEPT_NO_DESCRIPTORS = -2 };
int accept_connection(int listening_fd);
Connection* proxy_add_connection(int fd, uint32_t peer_addr, uint16_t peer_port);
Connection* make_client_connection(const char* host, uint16_t port);
void destroy_connection(Connection* c);
// Writes what c has queued and lets the drain callbacks see the result; a
// connection that cannot be written is destroyed.
void write_and_drain(Connection* c);
// Before the device restarts: each TCP connection writes what it has queued
// and is closed (destroy_connection), so that its peer sees the end: a
// kernel that restarts sends nothing. Replies to them are dropped from then on.
void connections_end_for_restart();

// What the loop hands to the layers above it; start-up sets them. Null: nothing is done.
struct LoopHooks {
    void (*read_stream)(Connection* c);      // a TCP connection is readable
    void (*read_datagram)(Connection* c);    // a UDP endpoint is readable
    void (*accepted_remote)(Connection* c);  // a connection from another host was accepted
};
extern LoopHooks Loop_Hooks;
void reap_callback_add(const char* name, ReapCallback callback);
// Called once after reap_connections has reaped any connection: what every
// reap would otherwise repeat for the same state (a round of the device
// registry per departed device, the whole registry each time) is done once.
using ReapsDoneCallback = void (*)();
void reaps_done_callback_add(ReapsDoneCallback callback);
void reap_connections();

// Called after a connection's queued output was written in a pass, so that a
// producer paused by a full queue can resume without waiting on the socket itself.
using DrainCallback = void (*)(Connection*);
void drain_callback_add(DrainCallback callback);

// Formats one reply like send_cmd and queues it on every connection whose class
// shares a bit with class_mask (every connection when the mask is 0).
void send_all(uint16_t tag, uint8_t class_mask, const char* format, ...) __attribute__((format(printf, 3, 4)));
void send_all_clients(uint16_t tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs the signal handler for the six caught signals.
void install_signals();
// Runs passes until SIGINT/SIGTERM or five wait failures in a row.
void main_loop(const int* listeners, int listener_count);
// One pass with the given timeout cap in milliseconds (tests); returns the wait result.
int loop_pass(const int* listeners, int listener_count);
// Closes and frees every connection and the loop's own state (shutdown, tests).
void loop_shutdown();

}  // namespace core
