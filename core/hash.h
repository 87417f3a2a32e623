// String-keyed hash table that ignores case (ELF hash of the lower-cased key).
// Keys are references to text owned by the values' owner.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <strings.h>

namespace core {

inline uint32_t elf_hash_nocase(const char* key) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        h = (h << 4) + static_cast<uint32_t>(std::tolower(*p));
        uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

template <class V>
struct HashNode {
    const char* key;
    V* value;
    HashNode* next;
};

template <class V>
struct HashTable {
    HashNode<V>** buckets;
    unsigned bucket_count;
    int entry_count;
    void (*destructor)(V*);
};

template <class V>
HashTable<V>* hash_init(unsigned bucket_count, void (*destructor)(V*)) {
    if (bucket_count == 0) return nullptr;
    auto* t = static_cast<HashTable<V>*>(std::calloc(1, sizeof(HashTable<V>)));
    if (!t) return nullptr;
    t->buckets = static_cast<HashNode<V>**>(std::calloc(bucket_count, sizeof(HashNode<V>*)));
    if (!t->buckets) {
        std::free(t);
        return nullptr;
    }
    t->bucket_count = bucket_count;
    t->destructor = destructor;
    return t;
}

template <class V>
unsigned hash_bucket(const HashTable<V>* t, const char* key) {
    return elf_hash_nocase(key) % t->bucket_count;
}

// Adds at the front of the key's chain; callers check for an existing key first.
template <class V>
int hash_add(HashTable<V>* t, const char* key, V* value) {
    if (!t || !key || !value) return -1;
    auto* n = static_cast<HashNode<V>*>(std::malloc(sizeof(HashNode<V>)));
    if (!n) return -1;
    unsigned b = hash_bucket(t, key);
    n->key = key;
    n->value = value;
    n->next = t->buckets[b];
    t->buckets[b] = n;
    ++t->entry_count;
    return 0;
}

template <class V>
V* hash_lookup(const HashTable<V>* t, const char* key) {
    if (!t || !key) return nullptr;
    for (HashNode<V>* n = t->buckets[hash_bucket(t, key)]; n; n = n->next)
        if (strcasecmp(n->key, key) == 0) return n->value;
    return nullptr;
}

template <class V>
int hash_remove(HashTable<V>* t, const char* key) {
    if (!t || !key) return -1;
    HashNode<V>** link = &t->buckets[hash_bucket(t, key)];
    for (HashNode<V>* n = *link; n; link = &n->next, n = n->next) {
        if (strcasecmp(n->key, key) == 0) {
            *link = n->next;
            --t->entry_count;
            V* v = n->value;
            std::free(n);
            if (t->destructor) t->destructor(v);
            return 0;
        }
    }
    return -1;
}

// Bucket 0 first, each chain from its front. The next node is fetched before
// the call, so op may remove the entry it is given (and no other).
template <class V, class U>
void hash_foreach(HashTable<V>* t, void (*op)(V*, U*), U* user_data) {
    if (!t) return;
    for (unsigned b = 0; b < t->bucket_count; ++b) {
        for (HashNode<V>* n = t->buckets[b]; n;) {
            HashNode<V>* next = n->next;
            op(n->value, user_data);
            n = next;
        }
    }
}

template <class V>
void free_hash(HashTable<V>* t) {
    if (!t) return;
    for (unsigned b = 0; b < t->bucket_count; ++b) {
        for (HashNode<V>* n = t->buckets[b]; n;) {
            HashNode<V>* next = n->next;
            if (t->destructor) t->destructor(n->value);
            std::free(n);
            n = next;
        }
    }
    std::free(t->buckets);
    std::free(t);
}

}  // namespace core
