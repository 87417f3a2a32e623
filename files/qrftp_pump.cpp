// The send pump: a zero-interval timer, run once per loop pass, that queues
// chunks until a connection of the session holds a pass's budget of output
// (PASS_BUDGET) or the file is done, then yields, so that every other
// connection is served between two of its runs. What it queued leaves at the
// end of its run, in one write per connection (DeferredWrites). While a queue stays full the pump pauses until the loop
// has drained it (pump_drained), or at the latest a second later; a peer
// that never reads is removed by the stall timeout.
#include <cstdio>
#include <cstring>

#include "core/buffer.h"
#include "core/loop.h"
#include "core/text.h"
#include "files/qrftp.h"

namespace files {

using namespace core;

namespace {

bool at_budget(const Connection* c) { return c && !c->dead() && buffer_pending(c->out_queue) >= PASS_BUDGET; }

// True when a connection of the session has this pass's budget queued.
bool spent(const Session* s) {
    for (ListNode<Connection*>* p = s->peers; p; p = p->next)
        if (at_budget(p->data)) return true;
    return at_budget(s->owner);
}

// True when the pump must not queue now.
bool must_wait(const Session* s) {
    for (ListNode<Connection*>* p = s->peers; p; p = p->next)
        if (p->data->dead()) return true;  // the session ends when the connection is reaped
    if (s->owner && s->owner->dead()) return true;
    return spent(s);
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

// Reads and queues one chunk. False when the session has ended (and is freed).
bool send_chunk(Session* s) {
    core::Frame frame(339);
    if (s->chunk_prefix_len == 0)
        s->chunk_prefix_len = std::snprintf(s->chunk_prefix, sizeof s->chunk_prefix, "%u ", s->session_id);
    const int prefix = s->chunk_prefix_len;
    std::memcpy(frame.payload(), s->chunk_prefix, static_cast<size_t>(prefix));
    auto room = static_cast<uint32_t>(DATA_FRAME_MAX - 4 - prefix);
    // Never more than announced, even if the file has grown meanwhile.
    if (room > s->size - s->done) room = static_cast<uint32_t>(s->size - s->done);
    size_t count = std::fread(frame.payload() + prefix, 1, room, s->file);
    if (count == 0) {
        // The file ended early or could not be read.
        s->state = STATE_FAILED;
        qrftp_delete(s);
        return false;
    }
    s->done += count;
    frame.set_length(prefix + static_cast<int>(count));
    for (ListNode<Connection*>* p = s->peers; p; p = p->next) frame.send(p->data);
    if (s->reply_tag != 122) {
        for (ListNode<Connection*>* p = s->peers; p; p = p->next) progress(s, conn_name(p->data));
    } else {
        progress(s, conn_name(s->owner));
    }
    if (s->done < s->size) return true;
    s->state = STATE_COMPLETE;
    if (s->reply_tag == 122)
        send_cmd(s->owner, 123, "\"%s\" \"%s\"", s->path, s->label);
    else
        send_cmd(s->owner, 337, "%s \"%s\"", conn_name(s->peers ? s->peers->data : nullptr), s->path);
    qrftp_delete(s);
    return false;
}

}  // namespace

void pump_drained(Connection* c) {
    if (buffer_pending(c->out_queue) >= PASS_BUDGET) return;
    for (ListNode<Session*>* f = FList; f; f = f->next) {
        Session* s = f->data;
        if (s->pump_timer && s->pump_timer->interval != 0 && involves(s, c))
            timer_reschedule(s->pump_timer, 0, global.now);
    }
}

void qrftp_file2net(void* data) {
    auto* s = static_cast<Session*>(data);
    // The pump queues many frames in one pass; they leave in one large write
    // per connection when the scope ends, not one system call and segment per frame.
    core::DeferredWrites defer;
    if (must_wait(s)) {
        s->pump_timer->interval = 1;
        return;
    }
    s->pump_timer->interval = 0;
    s->last_active = global.now;
    while (send_chunk(s))
        if (must_wait(s)) return;
}

}  // namespace files
