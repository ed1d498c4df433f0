#include "base/KvSimpleIterator.h"

namespace QZ_HTTP {

KvSimpleIterator::KvSimpleIterator()
    : m_data(nullptr), m_node(this), m_previous(nullptr), m_next(nullptr) {}

KvSimpleIterator::KvSimpleIterator(KvSimpleIterator const& other)
    : m_data(other.m_data),
      m_node(other.m_node),
      m_previous(other.m_previous),
      m_next(other.m_next) {}

KvSimpleIterator::~KvSimpleIterator() { m_node = nullptr; }

KvSimpleIterator& KvSimpleIterator::operator=(KvSimpleIterator const& other) {
    m_data = other.m_data;
    m_node = other.m_node;
    m_previous = other.m_previous;
    m_next = other.m_next;
    return *this;
}

// The list stores the caller's untyped pointer as given; constness is only the node's.
void* KvSimpleIterator::data() const { return const_cast<void*>(m_data); }

void* KvSimpleIterator::operator*() const { return data(); }

KvSimpleIterator& KvSimpleIterator::operator++(int) {
    if (m_next != nullptr) *this = *m_next;
    return *this;
}

KvSimpleIterator& KvSimpleIterator::operator--(int) {
    if (m_previous != nullptr) *this = *m_previous;
    return *this;
}

bool KvSimpleIterator::operator==(KvSimpleIterator const& other) const {
    return m_node == other.m_node;
}

bool KvSimpleIterator::operator!=(KvSimpleIterator const& other) const { return !(*this == other); }

}  // namespace QZ_HTTP
