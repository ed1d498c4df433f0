/*
 * Supplies the typed pointer array on which the shared templates of the base class work.
 */
#include "base/KvSimpleStringVector.h"

namespace QZ_HTTP {

KvSimpleStringVector::KvSimpleStringVector(int capacity, int step)
    : KvSimpleVector(capacity, step), m_array(nullptr) {}

// Clears here because the base destructor could no longer reach this class's _clear or m_array.
KvSimpleStringVector::~KvSimpleStringVector() { clear(); }

void KvSimpleStringVector::push_back(KvSimpleString const& value) {
    _pushCopy(m_array, new KvSimpleString(value));
}

KvSimpleString& KvSimpleStringVector::operator[](unsigned int i) { return *m_array[i]; }

void KvSimpleStringVector::_clear(int destroyElements) { _clearArray(m_array, destroyElements); }

void KvSimpleStringVector::_alloc(unsigned int slots) { _allocArray(m_array, slots); }

}  // namespace QZ_HTTP
