// Byte buffers: output queues are chains of 4096-byte nodes, only the last of
// which receives new bytes; the input buffer is one node grown per frame.
#pragma once

#include <cstddef>

namespace core {

struct Buffer {
    unsigned char* data;
    int used;
    int capacity;
    int consumed;
    Buffer* next;
    // Kept in the first node of a chain only: an append goes straight to the
    // last node, and the bytes still queued are known without a walk.
    Buffer* tail;
    size_t pending;
};

constexpr int BUFFER_NODE_SIZE = 4096;

Buffer* buffer_new();
// Appends bytes, adding nodes as needed. On allocation failure the whole chain
// (including what was queued before) is freed and null returned.
Buffer* buffer_queue(Buffer* chain, const void* bytes, int count);
// Marks count bytes of the first node as taken; frees it once it is empty.
Buffer* buffer_consume(Buffer* chain, int count);
void buffer_free(Buffer* chain);
// Bytes still queued in the chain (constant time).
size_t buffer_pending(const Buffer* chain);

}  // namespace core
