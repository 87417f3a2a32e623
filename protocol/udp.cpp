/*
 * Finds other agents by datagram: it announces this agent's address and TCP port to a list of
 * targets, and opens a TCP connection to hosts that announce themselves. A datagram is one tag
 * byte followed by text; udp_read_datagram looks the tag up in a table of its own and calls the
 * handler. Endpoints are ordinary connections marked FLAG_UDP, so udp_reap must clear the
 * references kept here when one goes. udp_device_init sets up the receiving side at start-up;
 * announcing begins with udp_broadcast_init, once the local manager has registered.
 */
#include "protocol/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/vars.h"
#include "platform/platform.h"

namespace protocol {

using namespace core;

ListNode<BroadcastTarget*>* BList;

namespace {

// Kept apart from Protocol, so a datagram tag and a TCP tag may share a number without meeting.
CommandEntry* UdpTable;
int UdpTable_Size;
int UdpTable_Max;

CommandEntry UdpCommands[] = {
    {1, udpdev_connection_request, CLASS_ANY, 0},
};
CommandEntry BroadcastCommands[] = {
    {90, device_search, CONN_PROXY, 0},
};

// Outgoing connections opened by tag 1, until reaped: one per host and port.
struct Requested {
    Connection* c;
    // In network byte order, as my_ntoa and the comparisons take it; the port below is in host
    // order.
    uint32_t addr;
    uint16_t port;
};
ListNode<Requested*>* Opened;

Connection* Server;
Timer* Round_Timer;
// Guards the registration of tag 90, because udp_broadcast_init runs again when a manager
// registers again.
bool Search_Registered;

bool is_loopback(uint32_t addr) { return (ntohl(addr) >> 24) == 127; }

// Strict dotted-decimal (inet_addr also takes "1", hex and octal forms).
bool dotted(const char* text, uint32_t* out) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

void round_tick(void*) { udp_broadcast_update(nullptr); }

// Called through the function menu's release pointer. It frees the table and the records only; the
// connections they point to are left alone.
void udp_handlers_release() {
    std::free(UdpTable);
    UdpTable = nullptr;
    UdpTable_Size = UdpTable_Max = 0;
    Server = nullptr;
    list_free(Opened, +[](Requested* r) { std::free(r); });
    Opened = nullptr;
}

// Endpoints are ordinary connections: drop what refers to one that goes.
void udp_reap(Connection* c) {
    if (c == Server) Server = nullptr;
    for (ListNode<Requested*>** link = &Opened; *link;) {
        ListNode<Requested*>* n = *link;
        if (n->data->c == c) {
            *link = n->next;
            std::free(n->data);
            std::free(n);
        } else {
            link = &n->next;
        }
    }
    for (ListNode<BroadcastTarget*>** link = &BList; *link;) {
        ListNode<BroadcastTarget*>* n = *link;
        if (n->data->endpoint == c) {
            *link = n->next;
            std::free(n->data);
            std::free(n);
        } else {
            link = &n->next;
        }
    }
}

Connection* add_endpoint(int fd, uint32_t addr, uint16_t port) {
    // The read loop in udp_read_datagram ends when recvfrom finds nothing waiting; on a blocking
    // socket that call would halt the whole agent.
    if (tcp_set_nonblocking(fd) < 0) {
        close(fd);
        return nullptr;
    }
    Connection* c = proxy_add_connection(fd, addr, port);
    if (c) c->flags |= FLAG_UDP;
    return c;
}

}  // namespace

const char* udp_broadcast_address() {
    if (Udp_Broadcast_Addr && *Udp_Broadcast_Addr) return Udp_Broadcast_Addr;
    return platform::simulated() ? "127.255.255.255" : "255.255.255.255";
}

int udp_pending_count() {
    int n = 0;
    // A request counts while its connection is alive and still CONN_NEW; one that has been
    // accepted or closed frees its place at once, before it is reaped.
    for (ListNode<Requested*>* r = Opened; r; r = r->next)
        if (!r->data->c->dead() && r->data->c->conn_class == CONN_NEW) ++n;
    return n;
}

bool udp_round_timer_active() { return Round_Timer != nullptr; }

// Sends the tag byte and the text without its NUL: 20 characters go out as 21 bytes and 20 is
// returned. The result is the text's length whether or not the send succeeded; a failure shows in
// the log.
int send_udp(Connection* endpoint, const sockaddr_in* address, uint8_t tag, const char* format, ...) {
    char buf[1 + UDP_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf + 1, UDP_TEXT_MAX + 1, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the full text would need, which for cut text is more than buf
    // holds.
    if (n > UDP_TEXT_MAX) n = UDP_TEXT_MAX;
    buf[0] = static_cast<char>(tag);
    if (!endpoint || endpoint->dead() ||
        sendto(endpoint->fd, buf, static_cast<size_t>(n) + 1, 0, reinterpret_cast<const sockaddr*>(address),
               sizeof *address) < 0) {
        char to[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address->sin_addr, to, sizeof to);
        log_message("send_udp fail at %s:%d (errno %d)", to, ntohs(address->sin_port), errno);
    }
    return n;
}

Connection* udp_server_connection(uint32_t address, uint16_t port) {
    int fd = udp_startup_server(address, port);
    if (fd < 0) return nullptr;
    return add_endpoint(fd, 0, port);
}

Connection* udp_client_connection(const char* host, uint16_t port, sockaddr_in* address_out) {
    const char* dest = host ? host : udp_broadcast_address();
    uint32_t addr = inet_addr(dest);
    if (platform::simulated() && !is_loopback(addr)) {
        log_message("udp_client_connection: %s refused: the simulated device sends only to 127.0.0.0/8", dest);
        return nullptr;
    }
    int fd = udp_socket(addr, port, address_out);
    if (fd < 0) return nullptr;
    // From the agent's own address, so that it knows its own announcements.
    if (Interface) bind_interface(fd, Interface, 0);
    // Without SO_BROADCAST the system refuses to send to a broadcast address; a named host does
    // not need it.
    if (!host) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    log_message("make_udp_client: make a udp client %d at port %d to %s", fd, port, dest);
    return add_endpoint(fd, addr, port);
}

void udp_read_datagram(Connection* c) {
    // A few datagrams per pass: a burst drains without starving the others.
    for (int k = 0; k < 32 && !c->dead(); ++k) {
        unsigned char buf[UDP_RECV_SIZE];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(c->fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        // An empty datagram is valid in UDP and does not mean a closed peer as it would on TCP, so
        // reading goes on.
        if (n == 0) continue;
        buf[n] = '\0';
        int i = -1;
        for (int j = 0; j < UdpTable_Size; ++j)
            if (UdpTable[j].tag == buf[0]) {
                i = j;
                break;
            }
        if (i < 0) continue;
        c->peer_addr = from.sin_addr.s_addr;
        // Points at a local variable of this loop pass, so it holds only during the handler and is
        // cleared right after.
        c->reply_addr = &from;
        UdpTable[i].handler(c, buf[0], static_cast<uint16_t>(n - 1), reinterpret_cast<char*>(buf + 1));
        c->reply_addr = nullptr;
    }
}

// Returns how many entries were new, 0 when all tags were present, or -1 when the table could not
// grow. The sign is the opposite of tcp_handlers_add, which returns a negative count. The null
// menu name keeps the entry out of fmenu_query's answer while its release still runs.
int udp_handlers_add(CommandEntry* entries, int count, void (*release)()) {
    int before = UdpTable_Size;
    if (handlers_add(entries, count, UdpTable, UdpTable_Size, UdpTable_Max) < 0) return -1;
    if (UdpTable_Size > before) fmenu_add(0, nullptr, release);
    return UdpTable_Size - before;
}

void udp_device_init() {
    // Registered before the port is checked: broadcast endpoints and requested connections need it
    // even when no server is started.
    reap_callback_add("udp", udp_reap);
    if (global.udp_port <= 0 || global.udp_port > 0xFFFF) return;
    Server = udp_server_connection(Interface, static_cast<uint16_t>(global.udp_port));
    if (!Server) {
        log_message("udp_device_init: no udp server at port %d (errno %d)", global.udp_port, errno);
        return;
    }
    log_message("start up a udp server at port %d", global.udp_port);
    udp_handlers_add(UdpCommands, 1, udp_handlers_release);
}

namespace {
Connection* (*Udp_Connect)(const char* host, uint16_t port) = make_client_connection;
}  // namespace

void set_udp_connector(Connection* (*connect)(const char* host, uint16_t port)) {
    Udp_Connect = connect ? connect : make_client_connection;
}

// Handles "HOST PORT" in steps that get dearer: the sender is checked first, then the text, then
// the address it names, which may need a name lookup. A host already in Users or already requested
// at that port is ignored, so repeated announcements open one connection.
void udpdev_connection_request(Connection* endpoint, uint16_t, uint16_t, char* text) {
    uint32_t sender = endpoint->peer_addr;
    if (sender == Server_Ip) return;  // our own announcement
    if (hash_lookup(Users, my_ntoa(sender))) return;
    char* items[2];
    if (split_line(items, 2, text) < 2) return;
    char* end = nullptr;
    long port = std::strtol(items[1], &end, 10);
    // Both ends of the number are checked: "80x" stops at the x and is refused, and a word without
    // digits leaves end at its start.
    if (end == items[1] || *end || port <= 0 || port > 0xFFFF) {
        log_message("udpdev_connection_request: bad port %s", items[1]);
        return;
    }
    uint32_t addr = 0;
    if (platform::simulated()) {
        // Neither a name lookup nor a connection leaves the simulated device's loopback.
        if (!dotted(items[0], &addr) || !is_loopback(addr)) {
            log_message("udpdev_connection_request: %s refused: the simulated device connects only to 127.0.0.0/8",
                        items[0]);
            return;
        }
    } else {
        addr = lookup_ip(items[0]);
        if (addr == 0 || addr == INADDR_NONE) return;
    }
    if (addr == Server_Ip && port == global.tcp_port) return;  // ourselves, by another sender
    if (hash_lookup(Users, my_ntoa(addr))) return;
    for (ListNode<Requested*>* r = Opened; r; r = r->next)
        if (r->data->addr == addr && r->data->port == port) return;
    // Comes after the duplicate check, so a host already being connected is passed over without a
    // log line.
    if (udp_pending_count() >= UDP_MAX_PENDING) {
        log_message("udpdev_connection_request: %d connections pending; %s:%ld ignored", UDP_MAX_PENDING, items[0],
                    port);
        return;
    }
    auto* r = static_cast<Requested*>(std::calloc(1, sizeof(Requested)));
    if (!r) return;
    char host[INET_ADDRSTRLEN];
    // The connector gets the numeric text of the address just checked, not the name received, so a
    // second lookup cannot lead elsewhere.
    std::snprintf(host, sizeof host, "%s", my_ntoa(addr));
    Connection* c = Udp_Connect(host, static_cast<uint16_t>(port));
    if (!c) {
        std::free(r);
        return;
    }
    c->flags |= FLAG_OUTGOING;
    *r = Requested{c, addr, static_cast<uint16_t>(port)};
    ListNode<Requested*>* node = list_new(r);
    if (!node) {
        std::free(r);
        destroy_connection(c);
        return;
    }
    Opened = list_push(Opened, node);
}

void udp_broadcast_new(const char* host, int port) {
    if (port < 0 || port > 0xFFFF) return;
    uint32_t addr = inet_addr(host ? host : udp_broadcast_address());
    // A later registration of the local manager adds nothing twice.
    for (ListNode<BroadcastTarget*>* t = BList; t; t = t->next)
        if (t->data->address.sin_addr.s_addr == addr && ntohs(t->data->address.sin_port) == port) return;
    auto* t = static_cast<BroadcastTarget*>(std::calloc(1, sizeof(BroadcastTarget)));
    if (!t) return;
    // A target whose endpoint cannot be opened is not recorded, so the next call for it tries
    // again.
    t->endpoint = udp_client_connection(host, static_cast<uint16_t>(port), &t->address);
    ListNode<BroadcastTarget*>* node = t->endpoint ? list_new(t) : nullptr;
    if (!node) {
        std::free(t);
        return;
    }
    BList = list_push(BList, node);
}

void udp_broadcast_list() {
    std::string path = Config_Dir + "/gateways";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    // Room for the longest line, its newline and the NUL.
    char line[UDP_TEXT_MAX + 2];
    bool long_line = false;
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        bool complete = n > 0 && line[n - 1] == '\n';
        // The rest of an over-long line is no line of its own.
        if (long_line) {
            long_line = !complete;
            continue;
        }
        // A last line without a newline is complete too, hence the end-of-file test. Otherwise the
        // buffer was filled mid-line, and the pieces that follow are skipped up to and including
        // the one that ends in a newline.
        if (!complete && !std::feof(f)) {
            log_message("udp_broadcast_list: %s: a line longer than %d characters skipped", path.c_str(),
                        UDP_TEXT_MAX);
            long_line = true;
            continue;
        }
        char* items[2];
        if (split_line(items, 2, line) < 2) continue;
        char* end = nullptr;
        long port = std::strtol(items[1], &end, 10);
        if (end == items[1] || *end || port <= 0 || port > 0xFFFF) {
            log_message("udp_broadcast_list: %s: bad port %s", path.c_str(), items[1]);
            continue;
        }
        udp_broadcast_new(items[0], static_cast<int>(port));
    }
    std::fclose(f);
}

// May run again at each registration of the manager: the list skips targets it has, the timer is
// made once, and a round goes out at once instead of after UDP_ROUND_SECONDS. While there are no
// targets no timer starts, and a later call can still start it.
void udp_broadcast_init() {
    if (!Search_Registered) {
        tcp_handlers_add(0, nullptr, BroadcastCommands, 1, udp_broadcast_release);
        Search_Registered = true;
    }
    udp_broadcast_list();
    udp_broadcast_new(nullptr, global.udp_port);
    if (!BList) return;
    if (!Round_Timer) Round_Timer = add_timer(UDP_ROUND_SECONDS, -1, round_tick, nullptr);
    udp_broadcast_update(nullptr);
}

// Null stands for the whole of BList; a node given instead is served together with those behind
// it. The text is what udpdev_connection_request parses, and the port in it is the TCP port to
// connect to, not the one the datagram goes to.
void udp_broadcast_update(ListNode<BroadcastTarget*>* list) {
    if (!list) list = BList;
    char self[INET_ADDRSTRLEN];
    std::snprintf(self, sizeof self, "%s", my_ntoa(Server_Ip));
    for (ListNode<BroadcastTarget*>* t = list; t; t = t->next)
        send_udp(t->data->endpoint, &t->data->address, 1, "%s %d", self, global.tcp_port);
}

void device_search(Connection*, uint16_t, uint16_t, char*) { udp_broadcast_update(nullptr); }

void udp_broadcast_release() {
    list_free(BList, +[](BroadcastTarget* t) { std::free(t); });
    BList = nullptr;
    // The timer list is freed with all timers at shutdown.
    Round_Timer = nullptr;
    // handler_release frees the command table as well, so the next udp_broadcast_init has to
    // register tag 90 anew.
    Search_Registered = false;
}

}  // namespace protocol
