#ifndef QZHTTP_BASE_KVSIMPLELIST_H
#define QZHTTP_BASE_KVSIMPLELIST_H

#include "base/KvSimpleIterator.h"

namespace QZ_HTTP {

// Doubly linked list of untyped pointers between two embedded sentinels. It owns its
// nodes, never the pointers stored in them.
class KvSimpleList {
public:
    KvSimpleList();
    ~KvSimpleList();
    // The sentinels point at each other, so a list cannot be copied member by member.
    KvSimpleList(KvSimpleList const&) = delete;
    KvSimpleList& operator=(KvSimpleList const&) = delete;

    void push_front(void* p);
    void push_back(void* p);
    // Remove the first (last) node; nothing on an empty list.
    void pop_front();
    void pop_back();
    // Removes the first node, from the front, whose pointer equals p.
    void remove(void* p);
    void clear();

    KvSimpleIterator begin();
    KvSimpleIterator end();
    // A copy of the node at position i; i < size() is the caller's duty.
    KvSimpleIterator operator[](unsigned int i);
    bool empty() const;
    int size() const;

private:
    void _linkBefore(KvSimpleIterator* next, void* p);
    void _unlink(KvSimpleIterator* node);

    KvSimpleIterator m_head;
    KvSimpleIterator m_tail;
    int m_size;
};

}  // namespace QZ_HTTP

#endif
