#include "base/KvSimpleIntVector.h"

namespace QZ_HTTP {

KvSimpleIntVector::KvSimpleIntVector(int capacity, int step)
    : KvSimpleVector(capacity, step), m_array(nullptr) {}

KvSimpleIntVector::~KvSimpleIntVector() { clear(); }

void KvSimpleIntVector::push_back(int const& value) { _pushCopy(m_array, new int(value)); }

int& KvSimpleIntVector::operator[](unsigned int i) { return *m_array[i]; }

void KvSimpleIntVector::_clear(int destroyElements) { _clearArray(m_array, destroyElements); }

void KvSimpleIntVector::_alloc(unsigned int slots) { _allocArray(m_array, slots); }

}  // namespace QZ_HTTP
