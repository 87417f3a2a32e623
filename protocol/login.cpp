/*
 * Moves a connection through its roles and gives remote ones the name layer. An accepted peer is
 * entered under its address text, then gets the two filters: xxx_recv takes the name off the front
 * of an incoming frame into sender_or_target, and xxx_send puts the current one in front of an
 * outgoing frame. A successful login raises the class to CONN_LOGGED_IN and tag 21 takes it back
 * to CONN_REMOTE, which changes the commands that dispatch_command lets through.
 */
#include "protocol/login.h"

#include <cstring>

#include "core/log.h"
#include "core/loop.h"
#include "core/sock.h"
#include "core/text.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/userapp.h"

namespace protocol {

using namespace core;

namespace {
CommandEntry LoginCommands[] = {
    {20, proxy_login_info_get, CONN_PROXY, 0},
    {21, proxy_login_info, CONN_REMOTE | CONN_LOGGED_IN, 0},
};
}  // namespace

void login_init() {
    tcp_handlers_add(0, nullptr, LoginCommands, sizeof LoginCommands / sizeof LoginCommands[0], nullptr);
}

// The old name is cleared first, so a rejected frame leaves none behind. With "MNGR" and a blank
// before 7 bytes, length is 12 and the result 12 - 4 - 1 = 7; on -1 run_frame drops the frame.
int xxx_recv(Connection* c, unsigned char* data, int length, unsigned char** cursor) {
    change_sender_or_target(c, nullptr);
    if (length <= 0) return -1;
    auto* blank = static_cast<unsigned char*>(std::memchr(data, ' ', static_cast<size_t>(length)));
    if (!blank) return -1;
    size_t name_len = static_cast<size_t>(blank - data);
    // Longer names could not be sent back through the send buffers.
    if (name_len > MAX_NAME_LENGTH) return -1;
    char name[MAX_NAME_LENGTH + 1];
    std::memcpy(name, data, name_len);
    name[name_len] = '\0';
    change_sender_or_target(c, name);
    *cursor = blank + 1;
    return length - static_cast<int>(name_len) - 1;
}

int xxx_send(Connection* c, const unsigned char* frame, int length, unsigned char* out, int room) {
    const char* name = c->sender_or_target ? c->sender_or_target : "MNGR";
    int name_len = static_cast<int>(std::strlen(name));
    // Checked before anything is written to out; the 1 is the blank that xxx_recv searches for.
    if (name_len + 1 + length > room) return -1;
    std::memcpy(out, name, static_cast<size_t>(name_len));
    out[name_len] = ' ';
    std::memcpy(out + name_len + 1, frame, static_cast<size_t>(length));
    return name_len + 1 + length;
}

int remote_connection_accept(Connection* c, int initiator) {
    if (!user_new(c, my_ntoa(c->peer_addr), nullptr, 1, CONN_REMOTE)) {
        destroy_connection(c);
        return -1;
    }
    // Added before tag 93 goes out, so that the name layer is in place for the first send.
    recv_callback_add(c, xxx_recv);
    send_callback_add(c, xxx_send);
    if (initiator == 0) {
        DeviceDescription* d = &global.device;
        if (Device_Facts.describe) Device_Facts.describe(d);
        send_cmd(c, 93, "\"%s\" \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"", d->model, d->version, d->os, d->mac,
                 d->hostname, "");
        hash_foreach(Users, userapp_register_info, c);
    }
    return 0;
}

void remote_login_accept(Connection* c) {
    c->conn_class = CONN_LOGGED_IN;
    fmenu_query(c, 0, 0, nullptr);
    device_time_update(c);
}

// Tag 20 names a peer; one that runs this code takes the 21 in proxy_login_info and answers with
// 29.
void proxy_login_info_get(Connection*, uint16_t, uint16_t, char* payload) {
    char* cursor = payload;
    char* name = next_arg(&cursor);
    if (!name) return;
    UserEntry* e = hash_lookup(Users, name);
    if (e) send_cmd(e->connection, 21, "%s", "");
}

void proxy_login_info(Connection* c, uint16_t, uint16_t, char*) {
    c->conn_class = CONN_REMOTE;
    send_cmd(c, 29, "%s", "");
}

}  // namespace protocol
