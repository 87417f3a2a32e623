// Singly linked list of references: the list owns its nodes, never the data
// unless the caller frees it through list_free's operation.
#pragma once

#include <cstdlib>

namespace core {

template <class T>
struct ListNode {
    T data;
    ListNode* next;
};

template <class T>
ListNode<T>* list_new(T data) {
    auto* n = static_cast<ListNode<T>*>(std::malloc(sizeof(ListNode<T>)));
    if (n) {
        n->data = data;
        n->next = nullptr;
    }
    return n;
}

template <class T>
ListNode<T>* list_append(ListNode<T>* list, ListNode<T>* node) {
    if (!node) return list;
    node->next = nullptr;
    if (!list) return node;
    ListNode<T>* p = list;
    while (p->next) p = p->next;
    p->next = node;
    return list;
}

template <class T>
ListNode<T>* list_append_data(ListNode<T>* list, T data) {
    return list_append(list, list_new(data));
}

template <class T>
ListNode<T>* list_push(ListNode<T>* list, ListNode<T>* node) {
    if (!node) return list;
    node->next = list;
    return node;
}

template <class T>
ListNode<T>* list_push_data(ListNode<T>* list, T data) {
    return list_push(list, list_new(data));
}

template <class T>
ListNode<T>* list_find(ListNode<T>* list, T data) {
    for (ListNode<T>* p = list; p; p = p->next)
        if (p->data == data) return p;
    return nullptr;
}

template <class T>
ListNode<T>* list_delete(ListNode<T>* list, T data) {
    ListNode<T>** link = &list;
    for (ListNode<T>* p = list; p; link = &p->next, p = p->next) {
        if (p->data == data) {
            *link = p->next;
            std::free(p);
            break;
        }
    }
    return list;
}

template <class T>
int list_count(const ListNode<T>* list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

// The next node is read after the call, so op must not remove the node it gets.
template <class T, class U>
void list_foreach(ListNode<T>* list, void (*op)(T, U*), U* user_data) {
    for (ListNode<T>* p = list; p; p = p->next) op(p->data, user_data);
}

template <class T>
void list_free(ListNode<T>* list, void (*op)(T) = nullptr) {
    while (list) {
        ListNode<T>* next = list->next;
        if (op) op(list->data);
        std::free(list);
        list = next;
    }
}

}  // namespace core
