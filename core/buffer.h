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
// Room for count bytes in one piece at the end of the chain, for a producer
// that writes in place (the record layer seals into the queue): the last
// node's free tail when it is large enough, else a new node of at least
// node_size bytes. buffer_commit then adds the bytes actually written (at
// most count; 0 when the producer gave up, which drops a node the
// reservation added) and returns the chain, null when it is empty. On
// allocation failure the whole chain is freed, *chain set to null and null
// returned.
unsigned char* buffer_reserve(Buffer** chain, int count, int node_size);
Buffer* buffer_commit(Buffer* chain, int count);
// Marks count bytes of the first node as taken; frees it once it is empty.
Buffer* buffer_consume(Buffer* chain, int count);
void buffer_free(Buffer* chain);
// Bytes still queued in the chain (constant time).
size_t buffer_pending(const Buffer* chain);

}  // namespace core
