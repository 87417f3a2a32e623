#include "protocol/handler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/uio.h>
#include <unistd.h>

#include "core/log.h"
#include "core/loop.h"
#include "core/text.h"
#include "core/vars.h"
#include "protocol/userapp.h"

namespace protocol {

using namespace core;

CommandEntry* Protocol;
int Protocol_Size;
int Protocol_Size_Max;

namespace {

struct MenuEntry {
    const char* name;
    int id;
    void (*release)();
};
ListNode<MenuEntry*>* FMList;

// A readable connection is read with one call of as many bytes as are
// waiting, up to this many; the frames among them are handled in order.
constexpr size_t READ_AREA_SIZE = 64 * 1024;
unsigned char Read_Area[READ_AREA_SIZE];

uint16_t frame_length(const unsigned char* header) { return load_le16(header); }

// Frames longer than the setting close the connection when their header is
// seen, before anything is stored or allocated for them.
bool frame_too_long(Connection* c, uint16_t length) {
    if (length == 0 || static_cast<int>(length) <= Max_Command_Length) return false;
    log_message("handle_connection: %hu byte message", length);
    destroy_connection(c);
    return true;
}

// Runs one whole frame (header at h) through the receive filters as they are
// now, so a filter that a handler adds applies from the next frame on.
void run_frame(Connection* c, unsigned char* h) {
    uint16_t length = frame_length(h);
    uint16_t tag = load_le16(h + 2);
    unsigned char* payload = h + 4;
    int len = length;
    for (ListNode<RecvFilter>* f = c->recv_chain; f; f = f->next) {
        unsigned char* cursor = payload;
        int n = f->data ? f->data(c, payload, len, &cursor) : -1;
        // The inner frame must lie within what the filter returned.
        if (n < 4 || load_le16(cursor) > n - 4) return;
        len = load_le16(cursor);
        tag = load_le16(cursor + 2);
        payload = cursor + 4;
    }
    if (c->conn_class == CONN_USERAPP)
        userapp_relay_data_uapp(c, tag, static_cast<uint16_t>(len), reinterpret_cast<char*>(payload));
    else
        dispatch_command(c, tag, static_cast<uint16_t>(len), reinterpret_cast<char*>(payload));
}

// Keeps the unfinished frame at the end of a read in the connection's own
// buffer, grown to the frame's size once its header is known (and checked).
bool keep_partial(Connection* c, const unsigned char* bytes, size_t count) {
    Buffer* b = c->in_buffer;
    int need = 4;
    if (count >= 4) {
        uint16_t length = frame_length(bytes);
        if (frame_too_long(c, length)) return false;
        need = length + 4;
    }
    if (b->capacity < need) {
        void* p = b->data;
        if (safe_realloc(&p, static_cast<size_t>(need) + 1) < 0) {
            log_message("%s: OUT OF MEMORY at %s:%d", "handle_connection", "handler.c", 356);
            destroy_connection(c);
            return false;
        }
        b->data = static_cast<unsigned char*>(p);
        b->capacity = need;
    }
    std::memcpy(b->data, bytes, count);
    b->used = static_cast<int>(count);
    return true;
}

bool make_in_buffer(Connection* c) {
    auto* b = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (!b) {
        log_message("%s: OUT OF MEMORY at %s:%d", "handle_connection", "handler.c", 301);
        destroy_connection(c);
        return false;
    }
    b->data = static_cast<unsigned char*>(std::malloc(5));
    if (!b->data) {
        std::free(b);
        log_message("%s: OUT OF MEMORY at %s:%d", "handle_connection", "handler.c", 308);
        destroy_connection(c);
        return false;
    }
    b->capacity = 4;
    c->in_buffer = b;
    return true;
}

}  // namespace

// The connection's buffer holds at most one unfinished frame between calls:
// either fewer than 4 header bytes, or a checked header and part of its
// payload. One readv fills the rest of that frame in place and puts what
// follows in the read area, where the frames are handled without a copy.
void handle_connection(Connection* c) {
    if (!c->in_buffer && !make_in_buffer(c)) return;
    Buffer* b = c->in_buffer;
    size_t own_missing = 0;
    size_t head = 0;  // header bytes kept from the last call, moved before the new bytes
    if (b->used >= 4)
        own_missing = static_cast<size_t>(frame_length(b->data)) + 4 - static_cast<size_t>(b->used);
    else
        head = static_cast<size_t>(b->used);
    iovec iov[2];
    int count = 0;
    if (own_missing) iov[count++] = {b->data + b->used, own_missing};
    iov[count++] = {Read_Area + head, READ_AREA_SIZE - head};
    // One area, the usual case between frames: the plain call costs the kernel less.
    ssize_t n = count == 1 ? read(c->fd, iov[0].iov_base, iov[0].iov_len) : readv(c->fd, iov, count);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        log_message("handle_connection: read: (errno %d)", errno);
        destroy_connection(c);
        return;
    }
    if (n == 0) {
        destroy_connection(c);
        return;
    }
    size_t got = static_cast<size_t>(n);
    // With more than one frame in the read, what their handlers send to other
    // connections (the relayed frames) leaves once all are handled: one write
    // per destination instead of one per frame.
    std::optional<core::DeferredWrites> batch;
    if (own_missing) {
        size_t into_own = got < own_missing ? got : own_missing;
        b->used += static_cast<int>(into_own);
        got -= into_own;
        if (into_own < own_missing) return;
        b->used = 0;
        if (got >= 4) batch.emplace();
        run_frame(c, b->data);
        // A handler may have closed the connection; its buffer stays until reaping.
        if (c->dead()) return;
    } else if (head) {
        std::memcpy(Read_Area, b->data, head);
        b->used = 0;
    }
    size_t avail = head + got;
    size_t off = 0;
    int handled = own_missing ? 1 : 0;
    while (!c->dead() && off < avail) {
        size_t left = avail - off;
        if (left < 4) {
            keep_partial(c, Read_Area + off, left);
            break;
        }
        uint16_t length = frame_length(Read_Area + off);
        if (frame_too_long(c, length)) break;
        if (left < 4u + length) {
            keep_partial(c, Read_Area + off, left);
            break;
        }
        // A lone frame's replies are written at once, as always; those of
        // the frames after it wait for the end of the read (see hold_writes).
        if (++handled == 2) hold_writes(c);
        if (!batch && left > 4u + length) batch.emplace();
        // Everything after this frame stays in the read area, untouched by its handler.
        run_frame(c, Read_Area + off);
        off += 4u + length;
    }
    hold_writes(nullptr);
}

void dispatch_command(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    if (length > MAX_DISPATCH_LENGTH) return;
    // The handler gets a NUL-terminated copy: the byte after the payload
    // (the next frame's first, in the read area) is never touched. What the
    // handler does to the copy (a password wiped) goes back to the frame.
    char own[MAX_DISPATCH_LENGTH + 1];
    std::memcpy(own, payload, length);
    own[length] = '\0';
    char* frame_payload = payload;
    payload = own;
    int i = find_handler(tag);
    if (i < 0) {
        if (c->conn_class & (CONN_REMOTE | CONN_LOGGED_IN))
            userapp_relay_data_mngr(c, tag, length, payload);
        else
            log_message("dispatch_command: invalid command: tag=%hu, length=%hu", tag, length);
    } else if (!(c->conn_class & Protocol[i].class_mask)) {
        log_message("dispatch_command: unauthorized command: tag=%hu, class=%hu flags=%d", tag,
                    static_cast<unsigned short>(c->conn_class), static_cast<int>(Protocol[i].class_mask));
    } else {
        Protocol[i].handler(c, tag, length, payload);
        change_sender_or_target(c, nullptr);
    }
    std::memcpy(frame_payload, own, length);
}

int find_handler_in(const CommandEntry* table, int size, uint32_t tag) {
    if (size <= 0) return -1;
    int low = 0, high = size - 1;
    do {
        int middle = (low + high) / 2;
        if (table[middle].tag == tag) return middle;
        if (low == high) return -1;
        if (tag < table[middle].tag) {
            if (middle == low) return -1;
            high = middle - 1;
        } else {
            if (middle == high) return -1;
            low = middle + 1;
        }
    } while (!SigCaught);
    return -1;
}

int find_handler(uint32_t tag) { return find_handler_in(Protocol, Protocol_Size, tag); }

int handlers_add(CommandEntry* entries, int count, CommandEntry*& table, int& size, int& capacity) {
    for (int k = 0; k < count; ++k) {
        CommandEntry& e = entries[k];
        if (size == capacity) {
            void* p = table;
            if (safe_realloc(&p, sizeof(CommandEntry) * static_cast<size_t>(capacity + 32)) < 0) return -1;
            table = static_cast<CommandEntry*>(p);
            capacity += 32;
        }
        int pos = 0;
        while (pos < size && table[pos].tag < e.tag) ++pos;
        if (pos < size && table[pos].tag == e.tag) {
            e.status = 99;
            continue;
        }
        std::memmove(table + pos + 1, table + pos, sizeof(CommandEntry) * static_cast<size_t>(size - pos));
        table[pos] = CommandEntry{e.tag, e.handler, e.class_mask, 0};
        e.status = 0;
        ++size;
    }
    return 0;
}

int tcp_handlers_add(int menu_id, const char* menu_name, CommandEntry* entries, int count, void (*release)()) {
    int before = Protocol_Size;
    handlers_add(entries, count, Protocol, Protocol_Size, Protocol_Size_Max);
    if (Protocol_Size > before) fmenu_add(menu_id, menu_name, release);
    return before - Protocol_Size;
}

void fmenu_add(int id, const char* name, void (*release)()) {
    auto* m = static_cast<MenuEntry*>(std::malloc(sizeof(MenuEntry)));
    if (!m) return;
    *m = MenuEntry{name, id, release};
    FMList = list_append_data(FMList, m);
}

void fmenu_query(Connection* c, uint16_t, uint16_t, char*) {
    for (ListNode<MenuEntry*>* m = FMList; m; m = m->next)
        if (m->data->name) send_cmd(c, 211, "%d \"%s\"", m->data->id, m->data->name);
    send_cmd(c, 212, "%s", "");
}

void recv_callback_add(Connection* c, RecvFilter filter) { c->recv_chain = list_append_data(c->recv_chain, filter); }

void send_callback_add(Connection* c, SendFilter filter) { c->send_chain = list_push_data(c->send_chain, filter); }

void conn_callback_reap(Connection* c) {
    list_free(c->recv_chain);
    c->recv_chain = nullptr;
    list_free(c->send_chain);
    c->send_chain = nullptr;
}

void handler_init() { reap_callback_add("handler", conn_callback_reap); }

void handler_release() {
    for (ListNode<MenuEntry*>* m = FMList; m; m = m->next)
        if (m->data->release) m->data->release();
    list_free(FMList, +[](MenuEntry* m) { std::free(m); });
    FMList = nullptr;
    std::free(Protocol);
    Protocol = nullptr;
    Protocol_Size = Protocol_Size_Max = 0;
}

}  // namespace protocol
