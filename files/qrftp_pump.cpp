// The send pump: an interval-0 timer that moves one chunk per call, so every
// sending session takes its turn within a timer pass. Memory stays bounded:
// while a peer (or the owner, who gets one progress reply per chunk) has more
// than QUEUE_LIMIT bytes queued, no chunk is read.
#include <cstdio>

#include "core/buffer.h"
#include "core/loop.h"
#include "core/text.h"
#include "files/qrftp.h"

namespace files {

using namespace core;

namespace {

constexpr unsigned MAX_WAITING = 64;

bool over_limit(const Connection* c) {
    return c && !c->dead() && buffer_pending(c->out_queue) > QUEUE_LIMIT;
}

// Collects the connections that hold the pump back.
unsigned full_connections(Session* s, Connection** out) {
    unsigned n = 0;
    for (ListNode<Connection*>* p = s->peers; p && n < MAX_WAITING; p = p->next)
        if (over_limit(p->data)) out[n++] = p->data;
    if (n < MAX_WAITING && over_limit(s->owner)) out[n++] = s->owner;
    return n;
}

void flush(Connection** conns, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (send_queued_data(conns[i]) < 0) destroy_connection(conns[i]);
}

// True when the pump must not queue now. It first writes what the sockets
// take; when a queue stays full the pump pauses until the loop has drained it
// (pump_drained), or at the latest a second later. A peer that never reads is
// removed by the stall timeout.
bool must_wait(Session* s) {
    for (ListNode<Connection*>* p = s->peers; p; p = p->next)
        if (p->data->dead()) return true;  // the session ends when the connection is reaped
    if (s->owner && s->owner->dead()) return true;
    Connection* full[MAX_WAITING];
    unsigned n = full_connections(s, full);
    if (n == 0) return false;
    flush(full, n);
    return full_connections(s, full) > 0;
}

bool involves(const Session* s, const Connection* c) {
    if (s->owner == c) return true;
    for (ListNode<Connection*>* p = s->peers; p; p = p->next)
        if (p->data == c) return true;
    return false;
}

void progress(Session* s, const char* name) {
    send_cmd(s->owner, static_cast<uint16_t>(s->reply_tag), "%s %u %u %u %llu \"%s\"", name, s->session_id, s->state,
             s->size, static_cast<unsigned long long>(s->done), s->path);
}

}  // namespace

void pump_drained(Connection* c) {
    if (buffer_pending(c->out_queue) > QUEUE_LIMIT) return;
    for (ListNode<Session*>* f = FList; f; f = f->next) {
        Session* s = f->data;
        if (s->pump_timer && s->pump_timer->interval != 0 && involves(s, c))
            timer_reschedule(s->pump_timer, 0, global.now);
    }
}

void qrftp_file2net(void* data) {
    auto* s = static_cast<Session*>(data);
    // The pump queues many frames in one pass; they leave in large writes from
    // the loop's write step instead of one system call and segment per frame.
    core::DeferredWrites defer;
    if (must_wait(s)) {
        s->pump_timer->interval = 1;
        return;
    }
    s->pump_timer->interval = 0;

    core::Frame frame(339);
    int prefix = std::snprintf(reinterpret_cast<char*>(frame.payload()), 16, "%u ", s->session_id);
    s->last_active = global.now;
    auto room = static_cast<uint32_t>(DATA_FRAME_MAX - 4 - prefix);
    // Never more than announced, even if the file has grown meanwhile.
    if (room > s->size - s->done) room = s->size - s->done;
    size_t count = std::fread(frame.payload() + prefix, 1, room, s->file);
    if (count > 0) {
        s->done += count;
        frame.set_length(prefix + static_cast<int>(count));
        for (ListNode<Connection*>* p = s->peers; p; p = p->next) frame.send(p->data);
        if (s->reply_tag != 122) {
            for (ListNode<Connection*>* p = s->peers; p; p = p->next) progress(s, conn_name(p->data));
        } else {
            progress(s, conn_name(s->owner));
        }
    }
    if (count > 0 && s->done >= s->size) {
        s->state = STATE_COMPLETE;
        if (s->reply_tag == 122)
            send_cmd(s->owner, 123, "\"%s\" \"%s\"", s->path, s->label);
        else
            send_cmd(s->owner, 337, "%s \"%s\"", conn_name(s->peers ? s->peers->data : nullptr), s->path);
        qrftp_delete(s);
    } else if (count == 0) {
        // The file ended early or could not be read.
        s->state = STATE_FAILED;
        qrftp_delete(s);
    }
}

}  // namespace files
