#include "core/buffer.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace core {

Buffer* buffer_new() {
    auto* b = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (!b) {
        log_message("%s: OUT OF MEMORY at %s:%d", "buffer_new", "buffer.c", 17);
        return nullptr;
    }
    b->data = static_cast<unsigned char*>(std::malloc(BUFFER_NODE_SIZE));
    if (!b->data) {
        log_message("%s: OUT OF MEMORY at %s:%d", "buffer_new", "buffer.c", 23);
        std::free(b);
        return nullptr;
    }
    b->capacity = BUFFER_NODE_SIZE;
    return b;
}

Buffer* buffer_queue(Buffer* chain, const void* bytes, int count) {
    const auto* src = static_cast<const unsigned char*>(bytes);
    Buffer* last = chain;
    while (last && last->next) last = last->next;
    while (count > 0) {
        if (!last || last->used == last->capacity) {
            Buffer* node = buffer_new();
            if (!node) {
                buffer_free(chain);
                return nullptr;
            }
            if (last)
                last->next = node;
            else
                chain = node;
            last = node;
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

Buffer* buffer_consume(Buffer* chain, int count) {
    if (!chain) return nullptr;
    chain->consumed += count;
    if (chain->consumed >= chain->used) {
        Buffer* next = chain->next;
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

size_t buffer_pending(const Buffer* chain) {
    size_t n = 0;
    for (; chain; chain = chain->next) n += static_cast<size_t>(chain->used - chain->consumed);
    return n;
}

}  // namespace core
