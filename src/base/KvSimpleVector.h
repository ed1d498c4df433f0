#ifndef QZHTTP_BASE_KVSIMPLEVECTOR_H
#define QZHTTP_BASE_KVSIMPLEVECTOR_H

namespace QZ_HTTP {

// Growable vector of pointers to heap copies that it owns; the element vectors derive
// from it and add the array of their element type.
class KvSimpleVector {
public:
    KvSimpleVector(int capacity, int step);
    virtual ~KvSimpleVector();
    KvSimpleVector(KvSimpleVector const&) = delete;
    KvSimpleVector& operator=(KvSimpleVector const&) = delete;

    unsigned int size() const;
    bool empty() const;
    // Deletes every element and frees the array; capacity and step keep their values.
    void clear();

protected:
    // Frees the array, deleting the elements first when destroyElements is non-zero; count 0.
    virtual void _clear(int destroyElements);
    // Moves the element pointers into a new array of slots entries; the caller restores count.
    virtual void _alloc(unsigned int slots) = 0;

    // The slot count of the next array; raises step to a quarter of the capacity.
    unsigned int _nextCapacity();

    // Shared bodies of the element vectors, working on their typed arrays.
    template <class T>
    void _pushCopy(T**& array, T* copy);
    template <class T>
    void _clearArray(T**& array, int destroyElements);
    template <class T>
    void _allocArray(T**& array, unsigned int slots);

    unsigned int m_capacity;  // slots of the array, or the initial capacity before the first
    unsigned int m_step;      // minimum growth in slots
    unsigned int m_count;     // number of elements
};

template <class T>
void KvSimpleVector::_pushCopy(T**& array, T* copy) {
    if (m_count >= m_capacity || array == nullptr) {
        unsigned int kept = m_count;
        _alloc(_nextCapacity());
        m_count = kept;
    }
    array[m_count++] = copy;
}

template <class T>
void KvSimpleVector::_clearArray(T**& array, int destroyElements) {
    if (array != nullptr) {
        if (destroyElements) {
            for (unsigned int i = 0; i < m_count; ++i) delete array[i];
        }
        delete[] array;
        array = nullptr;
    }
    m_count = 0;
}

template <class T>
void KvSimpleVector::_allocArray(T**& array, unsigned int slots) {
    T** fresh = new T*[slots]();
    unsigned int kept = m_count < slots ? m_count : slots;
    for (unsigned int i = 0; i < kept; ++i) fresh[i] = array[i];
    _clear(0);  // the elements now live in fresh; only the old array goes
    m_capacity = slots;
    array = fresh;
}

}  // namespace QZ_HTTP

#endif
