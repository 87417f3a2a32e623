#include "protocol/userapp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/vars.h"
#include "platform/peer.h"
#include "protocol/handler.h"
#include "protocol/login.h"
#include "protocol/relay.h"

namespace protocol {

using namespace core;

namespace {
CommandEntry UserappCommands[] = {
    {201, userapp_login, CONN_NEW, 0},
};

struct RemoveWalk {
    Connection* c;
};

void remove_if_on(UserEntry* e, RemoveWalk* w) {
    // The connection's own entry, c->user, is skipped; this removes the additional names that
    // point at the same connection.
    if (e->connection == w->c && e != w->c->user) hash_remove(Users, e->name);
}
}  // namespace

void userapp_init() {
    tcp_handlers_add(0, nullptr, UserappCommands, sizeof UserappCommands / sizeof UserappCommands[0], nullptr);
    userapp_relay_init();
    reap_callback_add("userapp", userapp_remove);
}

namespace {

bool listed_user(long uid) {
    for (ListNode<char*>* n = Local_Party_Users; n; n = n->next) {
        char* end;
        long id = std::strtol(n->data, &end, 10);
        // An entry is a number when strtol consumes all of it: "1000" is compared as a uid, while
        // "1000x" is looked up as a user name.
        if (end != n->data && !*end) {
            if (id == uid) return true;
        } else if (const passwd* pw = getpwnam(n->data)) {
            if (static_cast<long>(pw->pw_uid) == uid) return true;
        }
    }
    return false;
}

// A local party speaks for this host's management program: only root, the
// agent's own user and the users the settings list may be one. The owner of
// the peer's socket is looked up in the kernel's socket table.
bool socket_owner_allowed(Connection* c) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return false;
    long uid = platform::tcp_socket_uid(c->source_addr, c->peer_port, self.sin_addr.s_addr, ntohs(self.sin_port));
    // The uid > 0 test keeps a negative lookup result from matching a list entry such as "-1".
    bool ok = uid == 0 || uid == static_cast<long>(geteuid()) || (uid > 0 && listed_user(uid));
    if (!ok)
        log_message("userapp_login: local party on port %u refused: its user %ld may not manage this agent",
                    static_cast<unsigned>(c->peer_port), uid);
    return ok;
}

bool (*Local_Party_Check)(Connection* c) = socket_owner_allowed;

}  // namespace

void set_local_party_check(bool (*check)(Connection* c)) {
    Local_Party_Check = check ? check : socket_owner_allowed;
}

int userapp_conn_nick(Connection* c, const char* name, char* buffer) {
    int n = std::snprintf(buffer, MAX_NAME_LENGTH + 1, "%s:%s", my_ntoa(c->peer_addr), name);
    return n < 0 || n > MAX_NAME_LENGTH ? -1 : 0;
}

void userapp_login(Connection* c, uint16_t, uint16_t, char* payload) {
    char* cursor = payload;
    char* name = next_arg(&cursor);
    if (c->conn_class != CONN_NEW || !name || c->peer_addr != Server_Ip || !Local_Party_Check(c)) {
        char peer[16];
        // The peer address is copied before my_ntoa is called again, so the message does not
        // depend on whether both calls share a buffer.
        std::snprintf(peer, sizeof peer, "%s", my_ntoa(c->peer_addr));
        send_cmd(c, 100, "invalid agent %s %s", peer, my_ntoa(Server_Ip));
        destroy_connection(c);
        return;
    }
    bool manager = !std::strcmp(name, "MNGR");
    char nick[MAX_NAME_LENGTH + 1];
    UserEntry* e = nullptr;
    if (manager)
        e = user_new(c, "MNGR", "MNGR", 1, CONN_PROXY);
    else if (userapp_conn_nick(c, name, nick) == 0)  // a name that would not fit is refused, never cut
        e = user_new(c, nick, name, 1, CONN_USERAPP);
    if (!e) {
        destroy_connection(c);
        return;
    }
    send_cmd(c, 202, "%s", e->name);
    if (manager) {
        userapp_manager_registered();
        return;
    }
    send_all_clients(205, "%s %s", e->name, name);
    // The manager has returned above, so these relay callbacks are set for applications.
    recv_callback_add(c, xxx_recv);
    send_callback_add(c, xxx_send);
}

void userapp_remove(Connection* c) {
    // Most connections hold only their own entry: no walk of every name for them.
    if (c->extra_entries == 0) return;
    RemoveWalk w{c};
    hash_foreach(Users, remove_if_on, &w);
    // The local manager's alias of a group lives as long as the group has
    // other members: what a departed peer made the gateway hold goes with it.
    for (ListNode<char*>* g = c->peer_groups; g; g = g->next) {
        if (device_group_members(g->data) != 1) continue;
        char nick[MAX_NAME_LENGTH + 1];
        int n = std::snprintf(nick, sizeof nick, "%s:%s", my_ntoa(Server_Ip), g->data);
        UserEntry* alias = n > 0 && n <= MAX_NAME_LENGTH ? hash_lookup(Users, nick) : nullptr;
        if (!alias || alias->group != device_group_find(g->data) || !alias->connection ||
            alias->connection->conn_class != CONN_PROXY)
            continue;
        --alias->connection->extra_entries;
        hash_remove(Users, nick);
    }
}

void userapp_register_info(UserEntry* e, Connection* c) {
    if (e->connection && e->connection->conn_class == CONN_USERAPP && e->announce)
        send_cmd(c, 205, "%s %s", e->name, e->group);
}

}  // namespace protocol
