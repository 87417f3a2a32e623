#include "protocol/handler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

enum class ReadResult { more, wait, closed };

constexpr int FRAMES_PER_VISIT = 16;

// One read of up to want bytes after the stored ones.
ReadResult read_some(Connection* c, int want) {
    Buffer* b = c->in_buffer;
    ssize_t n = read(c->fd, b->data + b->used, static_cast<size_t>(want));
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::wait;
        log_message("handle_connection: read: (errno %d)", errno);
        destroy_connection(c);
        return ReadResult::closed;
    }
    if (n == 0) {
        destroy_connection(c);
        return ReadResult::closed;
    }
    b->used += static_cast<int>(n);
    return ReadResult::more;
}

void process_frames(Connection* c) {
    Buffer* b = c->in_buffer;
    while (b->consumed < b->used && b->used - b->consumed >= 4 && !c->dead()) {
        unsigned char* h = b->data + b->consumed;
        uint16_t length = load_le16(h);
        uint16_t tag = load_le16(h + 2);
        if (b->consumed + 4 + length > b->used) break;
        unsigned char* payload = h + 4;
        b->consumed += 4 + length;
        bool dropped = false;
        int len = length;
        for (ListNode<RecvFilter>* f = c->recv_chain; f; f = f->next) {
            unsigned char* cursor = payload;
            int n = f->data ? f->data(c, payload, len, &cursor) : -1;
            // The inner frame must lie within what the filter returned.
            if (n < 4 || load_le16(cursor) > n - 4) {
                dropped = true;
                break;
            }
            len = load_le16(cursor);
            tag = load_le16(cursor + 2);
            payload = cursor + 4;
        }
        if (dropped) continue;
        if (c->conn_class == CONN_USERAPP)
            userapp_relay_data_uapp(c, tag, static_cast<uint16_t>(len), reinterpret_cast<char*>(payload));
        else
            dispatch_command(c, tag, static_cast<uint16_t>(len), reinterpret_cast<char*>(payload));
        // A handler may have closed the connection; its buffer stays until reaping.
        b = c->in_buffer;
    }
    if (b->consumed) {
        int left = b->used - b->consumed;
        if (left > 0) std::memmove(b->data, b->data + b->consumed, static_cast<size_t>(left));
        b->used = left;
        b->consumed = 0;
    }
}

}  // namespace

void handle_connection(Connection* c) {
    if (!c->in_buffer) {
        auto* b = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
        if (!b) {
            log_message("%s: OUT OF MEMORY at %s:%d", "handle_connection", "handler.c", 301);
            destroy_connection(c);
            return;
        }
        b->data = static_cast<unsigned char*>(std::malloc(5));
        if (!b->data) {
            std::free(b);
            log_message("%s: OUT OF MEMORY at %s:%d", "handle_connection", "handler.c", 308);
            destroy_connection(c);
            return;
        }
        b->capacity = 4;
        c->in_buffer = b;
    }
    // Several frames per visit: a peer that sends many in a row is not held
    // to one frame per pass of the loop; the cap keeps the others served.
    for (int k = 0; k < FRAMES_PER_VISIT && !c->dead(); ++k) {
        Buffer* b = c->in_buffer;
        while (b->used < 4) {
            ReadResult r = read_some(c, 4 - b->used);
            if (r != ReadResult::more) return;
        }
        uint16_t length = load_le16(b->data);
        if (length != 0) {
            if (static_cast<int>(length) > Max_Command_Length) {
                log_message("handle_connection: %hu byte message", length);
                destroy_connection(c);
                return;
            }
            if (b->capacity < length + 4) {
                void* p = b->data;
                if (safe_realloc(&p, static_cast<size_t>(length) + 5) < 0) {
                    log_message("%s: OUT OF MEMORY at %s:%d", "handle_connection", "handler.c", 356);
                    destroy_connection(c);
                    return;
                }
                b->data = static_cast<unsigned char*>(p);
                b->capacity = length + 4;
            }
            if (b->used < length + 4 && read_some(c, length + 4 - b->used) != ReadResult::more) return;
            if (b->used < length + 4) return;  // the rest comes later
        }
        process_frames(c);
    }
}

void dispatch_command(Connection* c, uint16_t tag, uint16_t length, char* payload) {
    if (length > MAX_DISPATCH_LENGTH) return;
    char saved = payload[length];
    payload[length] = '\0';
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
    payload[length] = saved;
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
