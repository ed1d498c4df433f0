#ifndef QZHTTP_BASE_KVSIMPLEINTVECTOR_H
#define QZHTTP_BASE_KVSIMPLEINTVECTOR_H

#include "base/KvSimpleVector.h"

namespace QZ_HTTP {

// Vector of owned heap copies of int values.
class KvSimpleIntVector : public KvSimpleVector {
public:
    KvSimpleIntVector(int capacity, int step);
    ~KvSimpleIntVector() override;

    // Appends a heap copy of value.
    void push_back(int const& value);
    // The element at i; i < size() is the caller's duty.
    int& operator[](unsigned int i);

protected:
    void _clear(int destroyElements) override;
    void _alloc(unsigned int slots) override;

private:
    int** m_array;
};

}  // namespace QZ_HTTP

#endif
