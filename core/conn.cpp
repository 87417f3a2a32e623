#include "core/conn.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <sys/uio.h>
#include <unistd.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/text.h"
#include "core/vars.h"

namespace core {

HashTable<UserEntry>* Users;
ListNode<DeviceGroup*>* GList;
void (*Channel_State_Release)(Connection* c);

namespace {
int Deferrals;
Connection* HeldFor;
bool HeldOutput;
void write_deferred();
}  // namespace

Frame::Frame(uint16_t tag) {
    set_val(bytes_, 0);
    set_val(bytes_ + 2, tag);
}

void Frame::set_tag(uint16_t tag) { set_val(bytes_ + 2, tag); }
uint16_t Frame::tag() const { return load_le16(bytes_ + 2); }
int Frame::length() const { return load_le16(bytes_); }

void Frame::set_length(int length) {
    if (length < 0) length = 0;
    if (length > ROOM) length = ROOM;
    set_val(bytes_, static_cast<uint16_t>(length));
}

int Frame::append(const void* data, int count) {
    int have = length();
    if (count < 0 || count > ROOM - have) return -1;
    if (count) std::memmove(bytes_ + 4 + have, data, static_cast<size_t>(count));
    set_val(bytes_, static_cast<uint16_t>(have + count));
    return 0;
}

void Frame::format(const char* format, va_list ap) {
    char* text = reinterpret_cast<char*>(bytes_ + 4);
    int n = vsnprintf(text, ROOM, format, ap);
    // The payload ends at the first NUL: a %s of a text with an embedded NUL cannot
    // smuggle bytes, and an over-long reply is cut to 2043 characters.
    set_val(bytes_, static_cast<uint16_t>(n < 0 ? 0 : std::strlen(text)));
}

void Frame::send(Connection* c) const { queue_data(c, bytes_, size()); }

DeferredWrites::DeferredWrites() { ++Deferrals; }
DeferredWrites::~DeferredWrites() {
    if (--Deferrals == 0) write_deferred();
}
bool writes_deferred() { return Deferrals > 0; }
bool queued_in_deferral(const Connection* c) { return Deferrals > 0 && c->deferred_queued; }

void hold_writes(Connection* c) { HeldFor = c; }
bool writes_held_for(const Connection* c) { return c && c == HeldFor; }
bool take_held_output() {
    bool any = HeldOutput;
    HeldOutput = false;
    return any;
}

void vsend_cmd(Connection* c, uint16_t tag, const char* format, va_list ap) {
    if (!c) return;
    Frame f(tag);
    f.format(format, ap);
    f.send(c);
}

void send_cmd(Connection* c, uint16_t tag, const char* format, ...) {
    if (!c) return;
    va_list ap;
    va_start(ap, format);
    vsend_cmd(c, tag, format, ap);
    va_end(ap);
}

namespace {
// Nodes the record layer seals into: a pass's output of a bulk sender in a
// few nodes, so the queue leaves in one write of few pieces.
constexpr int SEAL_NODE_SIZE = 16 * 1024;
// The connection whose queue a filter is writing into right now.
Connection* SealingInto;
// Connections queued to while writes are deferred: the scope's end writes them.
std::vector<Connection*> DeferredQueues;

bool over_queue_limit(Connection* c) {
    if (Max_Output_Queue <= 0 || buffer_pending(c->out_queue) <= static_cast<size_t>(Max_Output_Queue)) return false;
    // A peer that never reads must not hold the agent's memory.
    log_message("queue_data: output queue of fd %d passed %d bytes: connection closed", c->fd, Max_Output_Queue);
    return true;
}

// The scope of deferred writes ends: every queue it filled leaves now, in
// one write where the socket takes it; the rest waits for the loop.
void write_deferred() {
    std::vector<Connection*> pending;
    pending.swap(DeferredQueues);
    for (Connection* c : pending) c->deferred_queued = false;
    // As the loop's write step does: a drained queue lets a waiting pump go on.
    for (Connection* c : pending)
        if (!c->dead() && c->out_queue) write_and_drain(c);
}
}  // namespace

void queue_data(Connection* c, const unsigned char* frame, int length) {
    if (!c || c->dead()) return;
    if (c == SealingInto) {
        // Its bytes would land in the space the outer frame is being wrapped into.
        log_message("queue_data: frame refused: sent on fd %d from inside its own send chain", c->fd);
        return;
    }
    // Queued, not written: held for the reader, deferred, or behind what waits.
    const bool queueing = c == HeldFor || Deferrals > 0 || c->out_queue;
    const unsigned char* out = frame;
    int out_len = length;
    // This call's own: a filter that itself sends cannot overwrite them.
    // Bytes 2-3 of A stay 0; B's hold the unwrapped frame's tag.
    unsigned char WorkA[WORK_BUF_SIZE];
    unsigned char WorkB[WORK_BUF_SIZE];
    if (c->send_chain) {
        if (length > WORK_BUF_SIZE) {
            log_message("queue_data: %d byte frame refused: larger than the send buffer", length);
            return;
        }
        ListNode<SendFilter>* last = nullptr;
        for (ListNode<SendFilter>* f = c->send_chain; f; f = f->next)
            if (f->data) last = f;
        const unsigned char tag[2] = {length >= 4 ? frame[2] : uint8_t{0}, length >= 4 ? frame[3] : uint8_t{0}};
        WorkA[2] = WorkA[3] = 0;
        std::memcpy(WorkB + 2, tag, 2);
        // The first filter reads the frame where it is, the others the work
        // buffer before; each writes into the other buffer, and the last one,
        // when the frame is to be queued, straight into the queue.
        const unsigned char* cur = frame;
        int cur_len = length;
        unsigned char* next = WorkA;
        for (ListNode<SendFilter>* f = c->send_chain; f; f = f->next) {
            if (!f->data) continue;
            unsigned char* into = next;
            Connection* outer = SealingInto;
            if (f == last && queueing) {
                into = buffer_reserve(&c->out_queue, WORK_BUF_SIZE, SEAL_NODE_SIZE);
                if (!into) {
                    destroy_connection(c);
                    return;
                }
                SealingInto = c;
            }
            int n = f->data(c, cur, cur_len, into + 4, WORK_BUF_SIZE - 4);
            SealingInto = outer;
            if (n < 0 || n > 0xFFFF) {
                if (into != next) c->out_queue = buffer_commit(c->out_queue, 0);
                log_message("queue_data: %d byte frame refused: it does not fit the send buffer once wrapped",
                            cur_len);
                return;
            }
            set_val(into, static_cast<uint16_t>(n));
            if (into != next) {
                // A (tag 0) or B (the frame's tag), as the work buffer it stands for.
                if (next == WorkA)
                    into[2] = into[3] = 0;
                else
                    std::memcpy(into + 2, tag, 2);
                c->out_queue = buffer_commit(c->out_queue, n + 4);
                out_len = 0;
                break;
            }
            cur = next;
            cur_len = n + 4;
            next = (next == WorkA) ? WorkB : WorkA;
        }
        if (out_len) {
            out = cur;
            out_len = cur_len;
        }
    }
    if (out_len && !queueing) {
        ssize_t n = write(c->fd, out, static_cast<size_t>(out_len));
        if (n == out_len) return;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log_message("queue_data: write: (errno %d)", errno);
                destroy_connection(c);
                return;
            }
            n = 0;
        }
        out += n;
        out_len -= static_cast<int>(n);
        set_write(c->fd);
    }
    if (out_len) {
        c->out_queue = buffer_queue(c->out_queue, out, out_len);
        if (!c->out_queue) {
            destroy_connection(c);
            return;
        }
    }
    if (over_queue_limit(c)) {
        destroy_connection(c);
        return;
    }
    if (c == HeldFor) {
        HeldOutput = true;
    } else if (Deferrals > 0) {
        if (!c->deferred_queued) {
            c->deferred_queued = true;
            DeferredQueues.push_back(c);
        }
    }
}

int send_queued_data(Connection* c) {
    if (c->dead()) {
        clear_write(c->fd);
        return -1;
    }
    // Several nodes per system call: what a pass queued leaves in one write.
    constexpr int MAX_IOV = 64;
    while (c->out_queue) {
        iovec iov[MAX_IOV];
        int count = 0;
        size_t total = 0;
        for (Buffer* b = c->out_queue; b && count < MAX_IOV; b = b->next, ++count) {
            iov[count].iov_base = b->data + b->consumed;
            iov[count].iov_len = static_cast<size_t>(b->used - b->consumed);
            total += iov[count].iov_len;
        }
        ssize_t n = writev(c->fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
            clear_write(c->fd);
            return -1;
        }
        if (n == 0) {
            log_message("send_queued_data: wrote 0 bytes to fd %d", c->fd);
            break;
        }
        const auto written = static_cast<size_t>(n);
        while (n > 0 && c->out_queue) {
            Buffer* b = c->out_queue;
            int take = b->used - b->consumed;
            if (take > n) take = static_cast<int>(n);
            n -= take;
            c->out_queue = buffer_consume(b, take);
        }
        // A short write: the socket is full; another try would only say so.
        if (written < total) break;
    }
    if (c->out_queue)
        set_write(c->fd);
    else
        clear_write(c->fd);
    return 0;
}

void change_sender_or_target(Connection* c, const char* name) {
    // The old string is freed before the copy is made, so name must not point into it. A null name
    // just clears the field.
    std::free(c->sender_or_target);
    c->sender_or_target = name ? strdup(name) : nullptr;
}

namespace {
// GList by name: a gateway with many groups finds one without a walk.
std::unordered_map<std::string_view, DeviceGroup*> GroupIndex;

DeviceGroup* group_node(const char* name) {
    auto it = GroupIndex.find(name);
    return it == GroupIndex.end() ? nullptr : it->second;
}

void free_group(DeviceGroup* g) {
    std::free(g->name);
    std::free(g);
}

void group_join(DeviceGroup* g, UserEntry* e) {
    ++g->members;
    e->group_prev = g->last;
    e->group_next = nullptr;
    if (g->last)
        g->last->group_next = e;
    else
        g->first = e;
    g->last = e;
}

// An entry leaves its group; the group goes with its last member.
void group_leave(UserEntry* e) {
    DeviceGroup* d = group_node(e->group);
    if (!d || d->name != e->group) return;  // released already (shutdown)
    (e->group_prev ? e->group_prev->group_next : d->first) = e->group_next;
    (e->group_next ? e->group_next->group_prev : d->last) = e->group_prev;
    if (--d->members > 0) return;
    GroupIndex.erase(d->name);
    GList = list_delete(GList, d);
    free_group(d);
}
}  // namespace

const char* device_group_find(const char* name) {
    DeviceGroup* g = group_node(name ? name : "MNGR");
    return g ? g->name : nullptr;
}

int device_group_members(const char* name) {
    DeviceGroup* g = group_node(name ? name : "MNGR");
    return g ? g->members : 0;
}

const DeviceGroup* device_group_get(const char* name) { return group_node(name ? name : "MNGR"); }

const char* device_group_add(const char* name) {
    if (!name) name = "MNGR";
    if (DeviceGroup* g = group_node(name)) return g->name;
    auto* g = static_cast<DeviceGroup*>(std::calloc(1, sizeof(DeviceGroup)));
    char* copy = strdup(name);
    ListNode<DeviceGroup*>* node = g && copy ? list_new(g) : nullptr;
    if (!node) {
        std::free(copy);
        std::free(g);
        return nullptr;
    }
    g->name = copy;
    GroupIndex[copy] = g;
    GList = list_append(GList, node);
    return copy;
}

void device_group_release() {
    GroupIndex.clear();
    list_free(GList, free_group);
    GList = nullptr;
}

UserEntry* user_new(Connection* c, const char* name, const char* group, int announce, uint8_t user_class) {
    if (!name) return nullptr;
    for (const char* p = name; *p; ++p)
        if (is_space(static_cast<unsigned char>(*p)) || *p == '"') return nullptr;
    if (hash_lookup(Users, name)) return nullptr;
    auto* e = static_cast<UserEntry*>(std::calloc(1, sizeof(UserEntry)));
    if (!e) return nullptr;
    e->name = strdup(name);
    if (!e->name || hash_add(Users, e->name, e) < 0) {
        std::free(e->name);
        std::free(e);
        return nullptr;
    }
    e->announce = announce & 1;
    e->connection = c;
    e->user_class = user_class;
    if (c && !c->user) {
        c->user = e;
        c->conn_class = user_class;
    } else if (c) {
        ++c->extra_entries;
    }
    e->group = device_group_add(group);
    if (DeviceGroup* g = e->group ? group_node(e->group) : nullptr) group_join(g, e);
    return e;
}

void free_user(UserEntry* e) {
    if (!e) return;
    if (e->group) group_leave(e);
    std::free(e->name);
    std::memset(e, 0xFF, sizeof *e);
    std::free(e);
}

void remove_user(Connection* c) {
    if (!c->user) return;
    // Takes out only the connection's own entry; extra ones made on it stay in the table.
    hash_remove(Users, c->user->name);
    c->user = nullptr;
}

namespace {
SlotRelease Slot_Release[MODULE_SLOTS];
}

int connection_slot_add(SlotRelease release) {
    for (int i = 0; i < MODULE_SLOTS; ++i) {
        if (Slot_Release[i] == release) return i;
        if (!Slot_Release[i]) {
            Slot_Release[i] = release;
            return i;
        }
    }
    log_message("connection_slot_add: all %d module slots are taken", MODULE_SLOTS);
    return -1;
}

void remove_connection(Connection* c) {
    for (int i = 0; i < MODULE_SLOTS; ++i)
        if (c->module_slots[i] && Slot_Release[i]) Slot_Release[i](c->module_slots[i]);
    remove_user(c);
    buffer_free(c->out_queue);
    buffer_free(c->in_buffer);
    std::free(c->sender_or_target);
    list_free(c->upload_targets);
    list_free(c->peer_groups, +[](char* s) { std::free(s); });
    list_free(c->recv_chain);
    list_free(c->send_chain);
    std::free(c->description);
    if (c->channel_state && Channel_State_Release) Channel_State_Release(c);
    std::memset(c, 0xFF, sizeof *c);
    std::free(c);
}

}  // namespace core
