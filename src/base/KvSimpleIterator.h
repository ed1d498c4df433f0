#ifndef QZHTTP_BASE_KVSIMPLEITERATOR_H
#define QZHTTP_BASE_KVSIMPLEITERATOR_H

namespace QZ_HTTP {

class KvSimpleList;

// A node of KvSimpleList and, as a copy of one, an iterator over it. A copy keeps the
// identity of the node it was copied from, and equality compares identities, so an
// iterator still knows its neighbours after its node has been deleted.
class KvSimpleIterator {
public:
    KvSimpleIterator();
    KvSimpleIterator(KvSimpleIterator const& other);
    ~KvSimpleIterator();
    KvSimpleIterator& operator=(KvSimpleIterator const& other);

    // The stored pointer.
    void* data() const;
    void* operator*() const;
    // Become a copy of the next (previous) node; returns this iterator, already moved.
    // At either end of the list, where there is no further node, the iterator stays.
    KvSimpleIterator& operator++(int);
    KvSimpleIterator& operator--(int);
    bool operator==(KvSimpleIterator const& other) const;
    bool operator!=(KvSimpleIterator const& other) const;

private:
    friend class KvSimpleList;

    void const* m_data;
    KvSimpleIterator* m_node;  // the node this value stands for
    KvSimpleIterator* m_previous;
    KvSimpleIterator* m_next;
};

}  // namespace QZ_HTTP

#endif
