/*
 * Keeps bytes in singly linked chains of heap nodes, filled at the tail and drained from the head.
 * The head node alone carries the tail pointer and the pending total, so both move along when the
 * head changes. Bytes enter by copying through buffer_queue, or by buffer_reserve followed by
 * buffer_commit, which counts what was written in place. Callers must keep the chain pointer they
 * get back, since the old head may have been freed.
 */
#include "core/buffer.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace core {

namespace {
Buffer* node_new(int capacity) {
    auto* b = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (!b) {
        log_message("%s: OUT OF MEMORY at %s:%d", "buffer_new", "buffer.c", 17);
        return nullptr;
    }
    b->data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
    if (!b->data) {
        log_message("%s: OUT OF MEMORY at %s:%d", "buffer_new", "buffer.c", 23);
        std::free(b);
        return nullptr;
    }
    b->capacity = capacity;
    return b;
}
}  // namespace

Buffer* buffer_new() { return node_new(BUFFER_NODE_SIZE); }

// Leaves used and pending alone, so a second reserve before the commit can return the same space.
// With 100 of 4096 bytes used, a request for 4000 exceeds the 3996 left and gets a new node; once
// that is committed, the gap stays unfilled.
unsigned char* buffer_reserve(Buffer** chain, int count, int node_size) {
    Buffer* last = *chain ? (*chain)->tail : nullptr;
    if (last && last->capacity - last->used >= count) return last->data + last->used;
    Buffer* node = node_new(node_size > count ? node_size : count);
    if (!node) {
        buffer_free(*chain);
        *chain = nullptr;
        return nullptr;
    }
    if (last) {
        last->next = node;
    } else {
        *chain = node;
        node->pending = 0;
    }
    (*chain)->tail = node;
    return node->data;
}

Buffer* buffer_commit(Buffer* chain, int count) {
    if (!chain) return nullptr;
    Buffer* last = chain->tail;
    if (count > 0) {
        last->used += count;
        chain->pending += static_cast<size_t>(count);
        return chain;
    }
    // An empty node would stall the writer: it never drains.
    if (last->used > 0) return chain;
    if (last == chain) {
        buffer_free(chain);
        return nullptr;
    }
    Buffer* before = chain;
    while (before->next != last) before = before->next;
    before->next = nullptr;
    chain->tail = before;
    buffer_free(last);
    return chain;
}

Buffer* buffer_queue(Buffer* chain, const void* bytes, int count) {
    const auto* src = static_cast<const unsigned char*>(bytes);
    Buffer* last = chain ? chain->tail : nullptr;
    if (chain && count > 0) chain->pending += static_cast<size_t>(count);
    while (count > 0) {
        if (!last || last->used == last->capacity) {
            Buffer* node = buffer_new();
            if (!node) {
                buffer_free(chain);
                return nullptr;
            }
            if (last) {
                last->next = node;
            } else {
                chain = node;
                // Nothing is copied yet, so count is still the whole request: 5000 bytes set
                // pending to 5000, then fill nodes with 4096 and 904.
                chain->pending = static_cast<size_t>(count);
            }
            last = node;
            chain->tail = node;
        }
        int n = last->capacity - last->used;
        if (n > count) n = count;
        std::memcpy(last->data + last->used, src, static_cast<size_t>(n));
        last->used += n;
        src += n;
        count -= n;
    }
    return chain;
}

// count must stay within the first node's unread bytes, because an excess is not carried into the
// next node's consumed.
Buffer* buffer_consume(Buffer* chain, int count) {
    if (!chain) return nullptr;
    chain->consumed += count;
    size_t taken = static_cast<size_t>(count);
    chain->pending = chain->pending > taken ? chain->pending - taken : 0;
    if (chain->consumed >= chain->used) {
        Buffer* next = chain->next;
        // The successor becomes the head, so it needs the chain-wide fields before the old node is
        // freed.
        if (next) {
            next->tail = chain->tail;
            next->pending = chain->pending;
        }
        std::free(chain->data);
        std::free(chain);
        return next;
    }
    return chain;
}

void buffer_free(Buffer* chain) {
    while (chain) {
        Buffer* next = chain->next;
        std::free(chain->data);
        std::free(chain);
        chain = next;
    }
}

size_t buffer_pending(const Buffer* chain) { return chain ? chain->pending : 0; }

}  // namespace core
