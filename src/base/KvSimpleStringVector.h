#ifndef QZHTTP_BASE_KVSIMPLESTRINGVECTOR_H
#define QZHTTP_BASE_KVSIMPLESTRINGVECTOR_H

#include "base/KvSimpleString.h"
#include "base/KvSimpleVector.h"

namespace QZ_HTTP {

// Vector of owned heap copies of KvSimpleString values.
class KvSimpleStringVector : public KvSimpleVector {
public:
    KvSimpleStringVector(int capacity, int step);
    ~KvSimpleStringVector() override;

    // Appends a heap copy of value.
    void push_back(KvSimpleString const& value);
    // The element at i; i < size() is the caller's duty.
    KvSimpleString& operator[](unsigned int i);

protected:
    void _clear(int destroyElements) override;
    void _alloc(unsigned int slots) override;

private:
    KvSimpleString** m_array;
};

}  // namespace QZ_HTTP

#endif
