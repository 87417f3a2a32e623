// UDP discovery: the UDP server that answers connection requests (tag 1) by
// opening a TCP connection to the named host, and the announcements a gateway
// sends about itself (to the broadcast target and the gateways file) every 60
// seconds, on its local manager's registration and on tag 90.
//
// On the simulated device nothing leaves loopback: the broadcast target is a
// loopback address (setting udp_broadcast_addr), other targets and requested
// hosts outside 127.0.0.0/8 are refused and logged.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "core/conn.h"
#include "protocol/handler.h"

namespace protocol {

// Datagrams carry one tag byte and at most this many text bytes.
constexpr int UDP_TEXT_MAX = 254;
constexpr int UDP_RECV_SIZE = 512;
// Outgoing connections that tag 1 may have open before their handshake ends.
constexpr int UDP_MAX_PENDING = 64;
constexpr int UDP_ROUND_SECONDS = 60;

struct BroadcastTarget {
    core::Connection* endpoint;
    sockaddr_in address;
};

extern core::ListNode<BroadcastTarget*>* BList;

int send_udp(core::Connection* endpoint, const sockaddr_in* address, uint8_t tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
core::Connection* udp_server_connection(uint32_t address, uint16_t port);
// host null: the broadcast target.
core::Connection* udp_client_connection(const char* host, uint16_t port, sockaddr_in* address_out);
// The loop's reader for UDP endpoints (reached through udp_handle_connection).
void udp_read_datagram(core::Connection* c);
int udp_handlers_add(CommandEntry* entries, int count, void (*release)());

void udp_device_init();
void udpdev_connection_request(core::Connection* endpoint, uint16_t tag, uint16_t length, char* text);
// Tests and fuzzing: how tag 1 opens its connection; null restores the real connect.
void set_udp_connector(core::Connection* (*connect)(const char* host, uint16_t port));

void udp_broadcast_init();
void udp_broadcast_list();
void udp_broadcast_new(const char* host, int port);
void udp_broadcast_update(core::ListNode<BroadcastTarget*>* list);
void udp_broadcast_release();
void device_search(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// The address the broadcast target aims at, dotted (setting udp_broadcast_addr,
// else 127.255.255.255 on the simulated device and 255.255.255.255 on a device).
const char* udp_broadcast_address();
// Connections opened by tag 1 that have not finished their handshake.
int udp_pending_count();
// Whether the 60-second announcement timer exists (tests).
bool udp_round_timer_active();

}  // namespace protocol
