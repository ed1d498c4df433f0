#include "base/KvSimpleVector.h"

#include <new>

namespace QZ_HTTP {

namespace {

// Smallest growth step; smaller requested steps are raised to it.
const unsigned int kMinStep = 4;
// A step that came from a negative int is kept as given, but growth then uses kMinStep.
const unsigned int kLargestStep = 0x7FFFFFFFu;

}  // namespace

KvSimpleVector::KvSimpleVector(int capacity, int step)
    : m_capacity(static_cast<unsigned int>(capacity)),
      m_step(static_cast<unsigned int>(step)),
      m_count(0) {
    if (m_step < kMinStep) m_step = kMinStep;
}

KvSimpleVector::~KvSimpleVector() {}

unsigned int KvSimpleVector::size() const { return m_count; }

bool KvSimpleVector::empty() const { return m_count == 0; }

void KvSimpleVector::clear() { _clear(1); }

void KvSimpleVector::_clear(int) { m_count = 0; }

unsigned int KvSimpleVector::_nextCapacity() {
    if (m_capacity / 4 > m_step) m_step = m_capacity / 4;
    unsigned int growth = m_step > kLargestStep ? kMinStep : m_step;
    unsigned int slots = m_capacity + growth;
    // Wrapping past 2^32 slots would give an array smaller than the elements it must hold.
    if (slots < m_capacity) throw std::bad_alloc();
    return slots;
}

}  // namespace QZ_HTTP
