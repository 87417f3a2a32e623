#include "protocol/relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/vars.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/udp.h"
#include "protocol/userapp.h"

namespace protocol {

using namespace core;

namespace {

// The masks separate the two envelopes: 66 is taken from remote connections, 99 from the manager's
// and the applications'. The order here is free, since handlers_add inserts by tag.
CommandEntry RelayCommands[] = {
    {66, userapp_forward_remote_data, CONN_REMOTE | CONN_LOGGED_IN, 0},
    {99, userapp_forward_local_data, CONN_USERAPP | CONN_PROXY, 0},
    {205, userapp_register, CONN_REMOTE | CONN_LOGGED_IN, 0},
    {206, userapp_register_ok, CONN_REMOTE | CONN_LOGGED_IN, 0},
};

// "NAME TAG data": the name (double quotes group), the tag as decimal text of
// a 16-bit number, one blank, then the data unchanged (binary allowed).
struct Envelope {
    char name[MAX_NAME_LENGTH + 1];
    uint16_t tag;
    const char* data;
    int length;
};

// Leaves p just behind the word, on the blank if there is one, so the caller decides how many
// blanks to skip. A quoted word ends at the next quote and may be empty; an opening quote without
// a closing one fails.
bool take_word(const char*& p, const char* end, const char** word, size_t* size) {
    while (p < end && is_space(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return false;
    if (*p == '"') {
        const char* close = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1)));
        if (!close) return false;
        *word = p + 1;
        *size = static_cast<size_t>(close - p - 1);
        p = close + 1;
        return true;
    }
    *word = p;
    while (p < end && !is_space(static_cast<unsigned char>(*p))) ++p;
    *size = static_cast<size_t>(p - *word);
    return true;
}

bool parse_envelope(const char* payload, int length, Envelope* env) {
    const char* p = payload;
    const char* end = payload + length;
    const char* word;
    size_t size;
    if (!take_word(p, end, &word, &size) || size == 0 || size > MAX_NAME_LENGTH) return false;
    std::memcpy(env->name, word, size);
    env->name[size] = '\0';
    // Five digits at most keep value at 99999 or less, so the sum cannot overflow before the
    // 16-bit check. Leading zeros pass: "00093" is tag 93.
    if (!take_word(p, end, &word, &size) || size == 0 || size > 5) return false;
    unsigned value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(word[i] - '0');
    }
    if (value > 0xFFFF) return false;
    env->tag = static_cast<uint16_t>(value);
    // Skipping more than one would eat data that begin with a blank or a byte that looks like one.
    // For "APP 93 xyz" the data are "xyz" with length 3; for "APP 93" they are empty with length
    // 0.
    if (p < end) ++p;  // the one blank before the data
    env->data = p;
    env->length = static_cast<int>(end - p);
    return true;
}

// A frame of the given tag with the data as payload, straight on c.
int send_frame(Connection* c, uint16_t tag, int length, const char* data) {
    if (length < 0 || length > BUF_SIZE - 4) {
        log_message("relay: a %d byte message (tag %hu) refused: larger than %d bytes", length, tag, BUF_SIZE - 4);
        return -1;
    }
    Frame f(tag);
    f.append(data, length);
    f.send(c);
    return 0;
}

UserEntry* local_manager() { return hash_lookup(Users, "MNGR"); }

struct ForgetWalk {
    Connection* c;
};

// Entries whose alias is cached; while none is, a closing connection has
// nothing to forget (may count too many, never too few).
int CachedNicks;

// Run by hash_foreach over the whole of Users, because an alias on the closing connection may be
// cached by entries that live on other connections.
void forget_if_on(UserEntry* e, ForgetWalk* w) {
    if (e->local_nick && e->local_nick->connection == w->c) {
        e->local_nick = nullptr;
        if (CachedNicks > 0) --CachedNicks;
    }
}

// Sets the flag and never clears it, so one remote connection with a description is enough,
// wherever it comes in the walk.
void note_listed(UserEntry* e, bool* any) {
    Connection* c = e->connection;
    if (c && (c->conn_class & (CONN_REMOTE | CONN_LOGGED_IN)) && c->description) *any = true;
}

bool holds_group(const Connection* c, const char* group) {
    for (ListNode<char*>* g = c->peer_groups; g; g = g->next)
        if (!std::strcmp(g->data, group)) return true;
    return false;
}

const char* peer_name(const Connection* c) { return c->user ? c->user->name : my_ntoa(c->peer_addr); }

// Every registration a peer sends counts, refused ones too; false when it
// is one too many and the peer has been closed (logged).
bool count_registration(Connection* c) {
    if (++c->registrations <= Max_Registrations_Per_Peer) return true;
    log_message("userapp_register: %s sent more than %d registrations: connection closed", peer_name(c),
                Max_Registrations_Per_Peer);
    destroy_connection(c);
    return false;
}

// False when the peer holds as many names, or names in as many groups, as it
// may (logged).
bool peer_may_hold(Connection* c, const char* name, const char* group) {
    if (c->extra_entries >= Max_Names_Per_Peer) {
        log_message("userapp_register: %s refused: %s holds %d names already", name, peer_name(c),
                    Max_Names_Per_Peer);
        return false;
    }
    if (!holds_group(c, group) && c->peer_group_count >= Max_Groups_Per_Peer) {
        log_message("userapp_register: %s refused: %s has names in %d groups already", name, peer_name(c),
                    Max_Groups_Per_Peer);
        return false;
    }
    return true;
}

void note_peer_group(Connection* c, const char* group) {
    if (holds_group(c, group)) return;
    char* copy = strdup(group);
    ListNode<char*>* node = copy ? list_new(copy) : nullptr;
    if (!node) {
        std::free(copy);
        return;
    }
    c->peer_groups = list_push(c->peer_groups, node);
    ++c->peer_group_count;
}

// A peer speaks only for itself: the applications it reports are named
// under the address its connection comes from ("ADDRESS:NAME", as agents
// name their own), so "MNGR", a device's address, another device's
// applications and this agent's own names and aliases stay with their
// owners. Null when the name is the peer's to register, else why not.
const char* foreign_name(const Connection* c, const char* name, const char* group) {
    if (c->peer_addr == Server_Ip) return "it comes from this agent's own address, whose names are this agent's";
    const char* own = my_ntoa(c->peer_addr);
    size_t n = std::strlen(own);
    if (std::strncmp(name, own, n) != 0 || name[n] != ':' || !name[n + 1])
        return "a peer registers only names under its own address";
    if (!strcasecmp(group, "MNGR")) return "the group MNGR is the devices' own";
    return nullptr;
}

}  // namespace

void userapp_manager_registered() {
    // A manager that arrives after the devices learns the registry as it
    // stands, instead of waiting for its next change.
    bool any = false;
    hash_foreach(Users, note_listed, &any);
    if (any) device_info_update();
    udp_broadcast_init();
}

void userapp_relay_init() {
    tcp_handlers_add(0, nullptr, RelayCommands, sizeof RelayCommands / sizeof RelayCommands[0], nullptr);
    reap_callback_add("relay", userapp_forget_nicks);
}

void userapp_forget_nicks(Connection* c) {
    // A connection without a user and without extra entries has no entry living on it, so no
    // cached alias can point there and the walk is spared.
    if (CachedNicks == 0 || (!c->user && c->extra_entries == 0)) return;
    ForgetWalk w{c};
    hash_foreach(Users, forget_if_on, &w);
}

int userapp_send_insert_data(UserEntry* e, uint16_t tag, int length, const char* data, const char* prefix) {
    if (!e || !e->connection) return -1;
    int prefix_len = prefix ? static_cast<int>(std::strlen(prefix)) + 1 : 0;
    if (length < 0 || prefix_len + length > BUF_SIZE - 4) {
        log_message("relay: a %d byte message (tag %hu) for %s refused: larger than %d bytes", prefix_len + length,
                    tag, e->name, BUF_SIZE - 4);
        return -1;
    }
    Frame f(tag);
    if (prefix) {
        f.append(prefix, prefix_len - 1);
        f.append(" ", 1);
    }
    f.append(data, length);
    f.send(e->connection);
    return 0;
}

// The envelope names the target, not the sender, because the receiving agent looks the target up
// in its own table. The sender travels in the name layer, so it is set on the connection before
// the frame is queued. The prefix buffer holds the longest name, a blank, five digits and the NUL.
int userapp_send_remote_data(UserEntry* e, uint16_t tag, int length, const char* data, const char* sender) {
    if (!e || !e->connection) return -1;
    char prefix[MAX_NAME_LENGTH + 8];
    std::snprintf(prefix, sizeof prefix, "%s %d", e->name, tag);
    change_sender_or_target(e->connection, sender);
    return userapp_send_insert_data(e, 66, length, data, prefix);
}

// An entry without a group takes "MNGR" in its place. snprintf returns the length the whole text
// needs, so a result above MAX_NAME_LENGTH means the alias was cut and must not be used.
int userapp_local_nick(const UserEntry* e, char* buffer) {
    int n = std::snprintf(buffer, MAX_NAME_LENGTH + 1, "%s:%s", my_ntoa(Server_Ip), e->group ? e->group : "MNGR");
    return n < 0 || n > MAX_NAME_LENGTH ? -1 : 0;
}

// Only a found alias is cached; a failed lookup is repeated on the next call, so an alias
// registered later is still picked up.
UserEntry* userapp_find_local_nick(UserEntry* e) {
    if (e->local_nick) return e->local_nick;
    char nick[MAX_NAME_LENGTH + 1];
    if (userapp_local_nick(e, nick) < 0) return nullptr;
    e->local_nick = hash_lookup(Users, nick);
    if (e->local_nick) ++CachedNicks;
    return e->local_nick;
}

// run_frame calls this for application connections instead of dispatch_command. The name xxx_recv
// has just taken from the frame is the party addressed; the application's own name becomes the
// sender.
void userapp_relay_data_uapp(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    if (!c->sender_or_target || !c->user) return;
    UserEntry* target = hash_lookup(Users, c->sender_or_target);
    if (!target) {
        log_message("userapp_relay_data_uapp: unknown party %s", c->sender_or_target);
        return;
    }
    userapp_send_remote_data(target, tag, length, payload, c->user->name);
}

// Tag 300 from a peer entered as PEER reaches the manager as tag 99 with the payload "PEER 300 "
// and the data. Without a registered manager the frame is dropped.
void userapp_relay_data_mngr(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    UserEntry* m = local_manager();
    if (!m || !c->user) return;
    char prefix[MAX_NAME_LENGTH + 8];
    std::snprintf(prefix, sizeof prefix, "%s %d", c->user->name, tag);
    userapp_send_insert_data(m, 99, length, payload, prefix);
}

void userapp_forward_local_data(Connection* c, uint16_t, uint16_t length, char* payload) {
    Envelope env;
    if (!c->user || !parse_envelope(payload, length, &env)) return;
    UserEntry* target = hash_lookup(Users, env.name);
    if (!target || !target->connection) return;
    if (target->user_class == CONN_REMOTE) {
        change_sender_or_target(target->connection, c->user->name);
        // The local manager reaches the peer's own commands, its login included.
        if (target->announce)
            send_frame(target->connection, env.tag, env.length, env.data);
        else
            userapp_send_remote_data(target, env.tag, env.length, env.data, c->user->name);
        return;
    }
    // An application's reply needs a name that leads back here. The alias serves for that: in this
    // agent's table it is an entry on the manager's connection, so userapp_forward_remote_data
    // hands the reply to the manager as tag 99.
    UserEntry* alias = userapp_find_local_nick(target);
    if (!alias) {
        log_message("userapp_forward_local_data: no alias for %s", target->name);
        return;
    }
    userapp_send_remote_data(target, env.tag, env.length, env.data, alias->name);
}

void userapp_forward_remote_data(Connection* c, uint16_t, uint16_t length, char* payload) {
    if (!c->sender_or_target) return;
    // The sender is one of the names the peer holds (its own, its
    // applications', the aliases it confirmed), never what it claims.
    UserEntry* from = hash_lookup(Users, c->sender_or_target);
    if (!from || from->connection != c) {
        log_message("userapp_forward_remote_data: %s names %s as the sender, a name it does not hold; dropped",
                    peer_name(c), c->sender_or_target);
        return;
    }
    char sender[MAX_NAME_LENGTH + 1];
    copy_text(sender, sizeof sender, from->name);
    Envelope env;
    if (!parse_envelope(payload, length, &env)) return;
    UserEntry* target = hash_lookup(Users, env.name);
    if (!target || !target->connection) return;
    Connection* to = target->connection;
    if (to->conn_class == CONN_PROXY) {
        char prefix[MAX_NAME_LENGTH + 8];
        std::snprintf(prefix, sizeof prefix, "%s %d", sender, env.tag);
        userapp_send_insert_data(target, 99, env.length, env.data, prefix);
    } else if (to->conn_class == CONN_USERAPP) {
        change_sender_or_target(to, sender);
        send_frame(to, env.tag, env.length, env.data);
    } else if (to == c) {
        // Sent back where it came from, it would bounce between two agents.
        log_message("userapp_forward_remote_data: %s lives on the connection the message came on; dropped", env.name);
    } else {
        userapp_send_remote_data(target, env.tag, env.length, env.data, sender);
    }
}

void userapp_register(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[2];
    if (split_line(items, 2, payload) < 2) return;
    // Agents repeat what they have told before (an application that logs in
    // again): a name the peer holds costs nothing.
    if (UserEntry* held = hash_lookup(Users, items[0]); held && held->connection == c) return;
    if (!count_registration(c)) return;
    if (const char* why = foreign_name(c, items[0], items[1])) {
        log_message("userapp_register: %s refused from %s: %s", items[0], peer_name(c), why);
        return;
    }
    if (!peer_may_hold(c, items[0], items[1])) return;
    UserEntry* e = user_new(c, items[0], items[1], 0, CONN_USERAPP);
    if (!e) return;
    note_peer_group(c, e->group);
    if (UserEntry* m = local_manager()) {
        char nick[MAX_NAME_LENGTH + 1];
        if (userapp_local_nick(e, nick) < 0) {
            log_message("userapp_register: the alias of group %s would be longer than %d characters", e->group,
                        MAX_NAME_LENGTH);
        } else {
            if (!hash_lookup(Users, nick)) user_new(m->connection, nick, e->group, 1, CONN_USERAPP);
            send_cmd(c, 206, "%s %s", e->name, e->group);
        }
    }
    // The manager learns the one group that changed.
    device_info_update_group(e->group);
}

void userapp_register_ok(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[2];
    if (split_line(items, 2, payload) < 2) return;
    char nick[MAX_NAME_LENGTH + 1];
    if (userapp_conn_nick(c, items[1], nick) < 0) return;
    if (UserEntry* held = hash_lookup(Users, nick); held && held->connection == c) return;
    // A confirmation answers an application this agent announced; from this
    // agent's own address its name would be one of this agent's.
    if (!count_registration(c)) return;
    char own[MAX_NAME_LENGTH + 1];
    int n = std::snprintf(own, sizeof own, "%s:%s", my_ntoa(Server_Ip), items[1]);
    UserEntry* app = n > 0 && n <= MAX_NAME_LENGTH ? hash_lookup(Users, own) : nullptr;
    if (c->peer_addr == Server_Ip || !app || !app->connection || app->connection->conn_class != CONN_USERAPP) {
        log_message("userapp_register_ok: %s refused from %s: no application of this agent has that group", nick,
                    peer_name(c));
        return;
    }
    if (!peer_may_hold(c, nick, items[1])) return;
    if (UserEntry* e = user_new(c, nick, items[1], 1, CONN_USERAPP)) note_peer_group(c, e->group);
}

}  // namespace protocol
