#include "base/KvSimpleList.h"

namespace QZ_HTTP {

KvSimpleList::KvSimpleList() : m_size(0) {
    m_head.m_next = &m_tail;
    m_tail.m_previous = &m_head;
}

KvSimpleList::~KvSimpleList() { clear(); }

void KvSimpleList::_linkBefore(KvSimpleIterator* next, void* p) {
    KvSimpleIterator* node = new KvSimpleIterator;
    node->m_data = p;
    node->m_previous = next->m_previous;
    node->m_next = next;
    next->m_previous->m_next = node;
    next->m_previous = node;
    ++m_size;
}

void KvSimpleList::_unlink(KvSimpleIterator* node) {
    node->m_previous->m_next = node->m_next;
    node->m_next->m_previous = node->m_previous;
    delete node;
    --m_size;
}

void KvSimpleList::push_front(void* p) { _linkBefore(m_head.m_next, p); }

void KvSimpleList::push_back(void* p) { _linkBefore(&m_tail, p); }

void KvSimpleList::pop_front() {
    if (m_size > 0) _unlink(m_head.m_next);
}

void KvSimpleList::pop_back() {
    if (m_size > 0) _unlink(m_tail.m_previous);
}

void KvSimpleList::remove(void* p) {
    for (KvSimpleIterator* node = m_head.m_next; node != &m_tail; node = node->m_next) {
        if (node->m_data == p) {
            _unlink(node);
            return;
        }
    }
}

void KvSimpleList::clear() {
    // The iterator is a copy of each node, so it can still advance once the node is gone.
    for (KvSimpleIterator it = begin(); it != end(); it++) delete it.m_node;
    m_head.m_next = &m_tail;
    m_tail.m_previous = &m_head;
    m_size = 0;
}

KvSimpleIterator KvSimpleList::begin() { return *m_head.m_next; }

KvSimpleIterator KvSimpleList::end() { return m_tail; }

KvSimpleIterator KvSimpleList::operator[](unsigned int i) {
    KvSimpleIterator it = m_head;
    it++;
    for (unsigned int k = 0; k < i; ++k) it++;
    return it;
}

bool KvSimpleList::empty() const { return m_size == 0; }

int KvSimpleList::size() const { return m_size; }

}  // namespace QZ_HTTP
