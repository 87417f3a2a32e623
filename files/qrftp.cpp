// Transfer sessions: their record, the request, accept, grant, data and failure
// messages, removal on reap, and the 60-second check of idle sessions.
#include "files/qrftp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/loop.h"
#include "core/text.h"
#include "protocol/handler.h"

namespace files {

using namespace core;

ListNode<Session*>* FList;

namespace {

uint32_t SessionCounter;

const char* const REASON_TIMEOUT = "transfer timed out";
const char* const REASON_CANCELLED = "transfer cancelled";

constexpr uint32_t MASK_ENDS = CONN_USERAPP | CONN_PROXY | CONN_REMOTE | CONN_LOGGED_IN;  // 0x1E
// Opening a session at the responder reads or writes device files: only a
// logged-in manager or a local party may do that, not a bare secure channel.
constexpr uint32_t MASK_OPEN = CONN_PROXY | CONN_LOGGED_IN;  // 0x14
constexpr uint32_t MASK_LOCAL = CONN_USERAPP | CONN_PROXY;   // 0x06

protocol::CommandEntry QrftpCommands[] = {
    {121, qrftp_upload_multi, MASK_LOCAL, 0},
    {122, qrftp_upload_multi_end, MASK_LOCAL, 0},
    {330, qrftp_error, MASK_ENDS, 0},
    {331, qrftp_request, MASK_LOCAL, 0},
    {332, qrftp_request, MASK_LOCAL, 0},
    {333, qrftp_login, MASK_OPEN, 0},
    {334, qrftp_login, MASK_OPEN, 0},
    {335, qrftp_accept, MASK_ENDS, 0},
    {336, qrftp_dnload_grant, MASK_ENDS, 0},
    {339, qrftp_data, MASK_ENDS, 0},
};

uint32_t next_session_number() {
    if (SessionCounter == 0) SessionCounter = static_cast<uint32_t>(std::rand()) + 1;
    return SessionCounter++;
}

uint32_t parse_number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

// A file size: decimal digits only, and it must fit the 32-bit size field;
// anything else is refused, never wrapped or cut.
bool parse_size(const char* text, uint32_t* out) {
    if (!*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

const char* const REASON_INVALID_SIZE = "invalid file size";
const char* const REASON_TOO_MANY = "too many open transfers on this connection";

// Sessions a connection has open, as their owner or as their one peer.
int sessions_of(const Connection* c) {
    int n = 0;
    for (ListNode<Session*>* s = FList; s; s = s->next)
        if (s->data->owner == c || list_find(s->data->peers, const_cast<Connection*>(c))) ++n;
    return n;
}

bool over_session_limit(Connection* c) {
    if (sessions_of(c) < MAX_SESSIONS_PER_CONNECTION) return false;
    log_message("qrftp: refused a transfer of %s: %d sessions open", conn_name(c), MAX_SESSIONS_PER_CONNECTION);
    return true;
}

bool live(const Connection* c) { return c && !c->dead(); }

std::string normalized(const char* text) {
    std::string s = text ? text : "";
    normalize_dir(s.data());
    s.resize(std::strlen(s.c_str()));
    return s;
}

// The remote directory (already normalised), a slash and the file name; a
// directory of exactly one slash gives no doubled slash.
std::string remote_path(const std::string& dir, const char* name) {
    return (dir == "/" ? std::string() : dir) + "/" + name;
}

void report_failure(uint32_t number, Connection* owner, const char* name, const char* reason, const char* path) {
    if (number == 0 && owner) {
        if (name)
            send_cmd(owner, 100, "%s %s %s", name, reason, path);
        else
            send_cmd(owner, 100, "\"FTP Failed!\" %s, file=%s", reason, path);
    } else if (number != 0 && name) {
        if (UserEntry* e = hash_lookup(Users, name))
            send_cmd(e->connection, 330, "%lu %s %s", static_cast<unsigned long>(number), reason, path);
    }
}

const char* state_text(uint8_t state) {
    switch (state) {
        case STATE_COMPLETE: return "complete";
        case STATE_FAILED: return "failed";
        case STATE_ABORTED: return "aborted";
        case STATE_SENDING: return "ended after sending";
        default: return "ended before completion";
    }
}

void qrftp_free(Session* s, bool cancel_timer) {
    log_message("transfer: session %lu %s %s: %llu of %u bytes", static_cast<unsigned long>(s->session_id), s->path,
                state_text(s->state), static_cast<unsigned long long>(s->done), s->size);
    if (s->file) std::fclose(s->file);
    if (s->direction == DIRECTION_RECEIVE) release_receive(&s->recv, s->state == STATE_COMPLETE);
    if (cancel_timer && s->pump_timer) timer_remove(s->pump_timer);
    list_free(s->peers);
    std::memset(s, 0xFF, sizeof *s);
    std::free(s);
}

// Ends a session at this end and tells every other live end to end its side.
void abandon(Session* s, const char* reason, Connection* except) {
    s->state = STATE_ABORTED;
    for (ListNode<Connection*>* p = s->peers; p; p = p->next)
        if (p->data != except && live(p->data))
            send_cmd(p->data, 330, "%lu %s %s", static_cast<unsigned long>(s->session_id), reason, s->path);
    if (s->owner != except) send_cmd(s->owner, 100, "\"FTP Failed!\" %s, file=%s", reason, s->path);
    qrftp_delete(s);
}

void write_failed(Session* s, Connection* c, const char* number_text) {
    s->state = STATE_FAILED;
    send_cmd(c, 330, "%s fail to write file, please check if the disk space or the network connection",
             number_text);
    qrftp_delete(s);
}

}  // namespace

void qrftp_init() {
    protocol::tcp_handlers_add(0, nullptr, QrftpCommands, sizeof QrftpCommands / sizeof QrftpCommands[0],
                               qrftp_release);
    reap_callback_add("qrftp", qrftp_reap);
    add_timer(CHECK_INTERVAL, -1, qrftp_check, nullptr);
    drain_callback_add(pump_drained);
    remove_stale_receives();
}

void qrftp_release() {
    // The timer module has freed every timer by now: nothing to cancel.
    for (ListNode<Session*>* n = FList; n; n = n->next) qrftp_free(n->data, false);
    list_free(FList);
    FList = nullptr;
    SessionCounter = 0;
}

Session* qrftp_new(uint32_t number, Connection* owner, const char* local_path, int direction, const char* name) {
    std::string path = normalized(local_path);
    const char* reason = nullptr;
    FILE* file = nullptr;
    uint32_t size = 0;
    ReceiveFile recv{};
    if (path.size() > static_cast<size_t>(MAX_TEXT))
        reason = REASON_OPEN;  // refused, never cut: a cut path names another file
    else if (direction == DIRECTION_SEND)
        reason = open_for_send(path.c_str(), &file, &size);
    else
        reason = open_for_receive(path.c_str(), &recv);

    Session* s = nullptr;
    if (!reason) {
        s = static_cast<Session*>(std::calloc(1, sizeof(Session)));
        ListNode<Session*>* node = s ? list_new(s) : nullptr;
        if (!node) {
            std::free(s);
            s = nullptr;
            if (file) std::fclose(file);
            release_receive(&recv, false);
            reason = REASON_MEMORY;
        } else {
            std::memcpy(s->path, path.c_str(), path.size() + 1);
            s->last_active = global.now;
            s->direction = static_cast<uint8_t>(direction);
            s->owner = owner;
            s->size = size;
            s->file = file;
            s->recv = recv;
            s->session_id = number ? number : next_session_number();
            s->state = STATE_WAITING;
            s->reply_tag = direction == DIRECTION_RECEIVE ? 331 : 332;
            FList = list_append(FList, node);
            log_message("transfer: session %lu %s %s for %s", static_cast<unsigned long>(s->session_id),
                        direction == DIRECTION_RECEIVE ? "receiving" : "sending", s->path,
                        owner ? conn_name(owner) : (name ? name : "?"));
        }
    }
    if (!s) report_failure(number, owner, name, reason, path.c_str());
    return s;
}

Session* qrftp_lookup_call(Connection* c, const char* number_text) {
    uint32_t number = parse_number(number_text);
    for (ListNode<Session*>* n = FList; n; n = n->next)
        if (n->data->session_id == number && list_find(n->data->peers, c)) return n->data;
    return nullptr;
}

void qrftp_delete(Session* s) {
    FList = list_delete(FList, s);
    qrftp_free(s, true);
}

namespace {

bool add_peer(Session* s, Connection* c) {
    ListNode<Connection*>* node = list_new(c);
    if (!node) return false;
    s->peers = list_append(s->peers, node);
    return true;
}

void start_pump(Session* s) {
    // A second accept or grant must not start a second pump on the same session.
    if (s->pump_timer) return;
    s->state = STATE_SENDING;
    s->pump_timer = add_timer(0, -1, qrftp_file2net, s);
}

}  // namespace

// Tags 331 (fetch into the device) and 332 (send from the device), from the local manager.
void qrftp_request(Connection* c, uint16_t tag, uint16_t, char* payload) {
    char* items[4];
    if (split_line(items, 4, payload) < 4) return;
    UserEntry* endpoint = hash_lookup(Users, items[0]);
    if (!endpoint || !live(endpoint->connection)) {
        send_cmd(c, 100, "%s device is out", items[0]);
        return;
    }
    std::string remote = remote_path(normalized(items[1]), items[2]);
    std::string local = normalized(items[3]) + "/" + items[2];
    int direction = tag == 331 ? DIRECTION_RECEIVE : DIRECTION_SEND;
    if (remote.size() > static_cast<size_t>(MAX_TEXT)) {
        report_failure(0, c, items[0], REASON_OPEN, remote.c_str());
        return;
    }
    if (over_session_limit(c)) {
        report_failure(0, c, items[0], REASON_TOO_MANY, local.c_str());
        return;
    }
    Session* s = qrftp_new(0, c, local.c_str(), direction, items[0]);
    if (!s) return;
    Connection* ep = endpoint->connection;
    if (!add_peer(s, ep)) {
        report_failure(0, c, items[0], REASON_MEMORY, s->path);
        qrftp_delete(s);
        return;
    }
    change_sender_or_target(ep, conn_name(c));
    send_cmd(ep, direction == DIRECTION_RECEIVE ? 333 : 334, "%lu %lu \"%s\"",
             static_cast<unsigned long>(s->session_id), static_cast<unsigned long>(s->size), remote.c_str());
}

// Tags 333 (send me this file) and 334 (take this file), at the responder.
void qrftp_login(Connection* c, uint16_t tag, uint16_t, char* payload) {
    char* items[3];
    if (split_line(items, 3, payload) < 3) return;
    int direction = tag == 333 ? DIRECTION_SEND : DIRECTION_RECEIVE;
    uint32_t number = parse_number(items[0]);
    const char* name = c->user ? c->user->name : nullptr;
    uint32_t size = 0;
    if (direction == DIRECTION_RECEIVE && !parse_size(items[1], &size)) {
        log_message("qrftp: refused an upload of %s: size %s", name ? name : "?", items[1]);
        send_cmd(c, 330, "%lu %s %s", static_cast<unsigned long>(number), REASON_INVALID_SIZE, items[2]);
        return;
    }
    if (over_session_limit(c)) {
        send_cmd(c, 330, "%lu %s %s", static_cast<unsigned long>(number), REASON_TOO_MANY, items[2]);
        return;
    }
    Session* s = qrftp_new(number, nullptr, items[2], direction, name);
    if (!s) return;
    if (!add_peer(s, c)) {
        report_failure(number, nullptr, name, REASON_MEMORY, s->path);
        qrftp_delete(s);
        return;
    }
    if (direction == DIRECTION_RECEIVE) s->size = size;
    send_cmd(c, 335, "%lu %lu", static_cast<unsigned long>(s->session_id), static_cast<unsigned long>(s->size));
}

// Tag 335: the responder accepts.
void qrftp_accept(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[2];
    if (split_line(items, 2, payload) < 2) return;
    Session* s = qrftp_lookup_call(c, items[0]);
    if (!s) return;
    if (s->direction == DIRECTION_RECEIVE) {
        if (!parse_size(items[1], &s->size)) {
            abandon(s, REASON_INVALID_SIZE, nullptr);
            return;
        }
        send_cmd(c, 336, "%lu", static_cast<unsigned long>(s->session_id));
        return;
    }
    if (++s->accept_count == static_cast<unsigned>(list_count(s->peers))) start_pump(s);
}

// Tag 336: the receiving requester tells this end to start sending.
void qrftp_dnload_grant(Connection* c, uint16_t, uint16_t, char* payload) {
    char* cursor = payload;
    char* number = next_arg(&cursor);
    if (!number) return;
    Session* s = qrftp_lookup_call(c, number);
    if (!s || s->direction != DIRECTION_SEND) return;
    start_pump(s);
}

// Tag 339: one chunk, "NUMBER " followed by raw bytes (zero bytes included).
void qrftp_data(Connection* c, uint16_t, uint16_t length, char* payload) {
    char* blank = static_cast<char*>(std::memchr(payload, ' ', length));
    if (!blank) {
        send_cmd(c, 330, "%s null key", payload);
        return;
    }
    *blank = '\0';  // the number text ends here; the data follow untouched
    const char* number = payload;
    Session* s = qrftp_lookup_call(c, number);
    if (!s) return;
    s->state = STATE_RECEIVING;
    s->last_active = global.now;
    auto count = static_cast<uint16_t>(length - (blank - payload) - 1);
    const char* data = blank + 1;
    // An empty chunk counts as a failed write, like a short one.
    if (s->direction != DIRECTION_RECEIVE || count == 0 ||
        receive_write(&s->recv, data, count) != 0) {
        write_failed(s, c, number);
        return;
    }
    s->done += count;
    if (s->done >= s->size) {
        if (commit_receive(&s->recv) < 0) {
            write_failed(s, c, number);
            return;
        }
        s->state = STATE_COMPLETE;
    }
    send_cmd(s->owner, static_cast<uint16_t>(s->reply_tag), "%s %u %u %u %llu \"%s\"", conn_name(c), s->session_id,
             s->state, s->size, static_cast<unsigned long long>(s->done), s->path);
    if (s->state == STATE_COMPLETE) {
        send_cmd(s->owner, 338, "%s \"%s\"", conn_name(c), s->path);
        qrftp_delete(s);
    }
}

// Tag 330: the other end reports a failure.
void qrftp_error(Connection* c, uint16_t, uint16_t, char* payload) {
    char* cursor = payload;
    char* number = next_arg(&cursor);
    if (!number) return;
    const char* text = cursor ? cursor : "";
    if (Session* s = qrftp_lookup_call(c, number)) {
        s->state = STATE_ABORTED;
        send_cmd(s->owner, 100, "%s", text);
        qrftp_delete(s);
        return;
    }
    log_message("***vdump, pkt=%s", text);
    if (std::strcmp(text, "no such file transfer session") != 0)
        if (UserEntry* m = hash_lookup(Users, "MNGR")) send_cmd(m->connection, 100, "%s", text);
}

// Tag 121: one target of a multi-target upload; the whole payload is the name.
void qrftp_upload_multi(Connection* c, uint16_t, uint16_t, char* payload) {
    UserEntry* e = hash_lookup(Users, payload);
    if (!e || !live(e->connection)) return;
    c->upload_targets = list_append_data(c->upload_targets, e->connection);
}

// Tag 122: remote directory, file name, local directory, label.
void qrftp_upload_multi_end(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[5];
    if (split_line(items, 5, payload) != 4) return;
    std::string remote = remote_path(normalized(items[0]), items[1]);
    std::string local = normalized(items[2]) + "/" + items[1];
    if (remote.size() > static_cast<size_t>(MAX_TEXT)) {
        report_failure(0, c, nullptr, REASON_OPEN, remote.c_str());
        return;
    }
    // The record has no room for a longer label, and a cut one would be echoed as if it were whole.
    if (std::strlen(items[3]) > static_cast<size_t>(MAX_TEXT)) {
        report_failure(0, c, nullptr, REASON_MEMORY, normalized(local.c_str()).c_str());
        return;
    }
    if (over_session_limit(c)) {
        report_failure(0, c, nullptr, REASON_TOO_MANY, normalized(local.c_str()).c_str());
        return;
    }
    Session* s = qrftp_new(0, c, local.c_str(), DIRECTION_SEND, nullptr);
    if (!s) return;
    s->reply_tag = 122;
    std::strcpy(s->label, items[3]);
    s->peers = c->upload_targets;
    c->upload_targets = nullptr;
    for (ListNode<Connection*>* p = s->peers; p; p = p->next) {
        Connection* peer = p->data;
        if (!(peer->conn_class & (CONN_REMOTE | CONN_LOGGED_IN))) continue;
        change_sender_or_target(peer, conn_name(c));
        send_cmd(peer, 334, "%lu %lu \"%s\"", static_cast<unsigned long>(s->session_id),
                 static_cast<unsigned long>(s->size), remote.c_str());
    }
}

void qrftp_reap(Connection* c) {
    for (ListNode<Session*>* n = FList; n;) {
        Session* s = n->data;
        n = n->next;  // s may be removed below
        if (list_find(s->peers, c)) {
            s->state = STATE_ABORTED;
            qrftp_delete(s);
        } else if (s->owner == c) {
            // Nobody is left to report to: the peers end their side too.
            abandon(s, REASON_CANCELLED, c);
        }
    }
    // Targets named with tag 121 and not yet used must not outlive their connection.
    for (int i = 0; i < global.connection_count; ++i) {
        Connection* other = global.connections[i];
        while (list_find(other->upload_targets, c)) other->upload_targets = list_delete(other->upload_targets, c);
    }
}

void qrftp_check(void*) {
    for (ListNode<Session*>* n = FList; n;) {
        Session* s = n->data;
        n = n->next;
        if (global.now - s->last_active >= STALL_TIMEOUT) abandon(s, REASON_TIMEOUT, nullptr);
    }
}

}  // namespace files
