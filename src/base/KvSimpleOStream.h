#ifndef QZHTTP_BASE_KVSIMPLEOSTREAM_H
#define QZHTTP_BASE_KVSIMPLEOSTREAM_H

#include <stdio.h>

#include "base/KvSimpleStream.h"
#include "base/KvSimpleString.h"
#include "base/ios_base.h"

namespace QZ_HTTP {

// Output file stream. The constructors with a path open with the base open, mode unchanged.
class KvSimpleOStream : public KvSimpleStream {
public:
    KvSimpleOStream();
    explicit KvSimpleOStream(FILE* f);
    KvSimpleOStream(char const* path, int mode);

    // The base open with the write bit added.
    void open(char const* path, int mode);
    KvSimpleOStream& write(char const* data, unsigned int n);
    KvSimpleOStream& put(char c);
    KvSimpleOStream& flush();
    long tellp();
    KvSimpleOStream& seekp(int offset, QZ_HTTP::ios_base::seekdir dir);

    KvSimpleOStream& operator<<(int v);
    KvSimpleOStream& operator<<(char c);
    // A null s writes nothing and leaves the state.
    KvSimpleOStream& operator<<(char const* s);
    // Writes length() bytes; an empty string writes nothing and leaves the state.
    KvSimpleOStream& operator<<(KvSimpleString const& s);
    KvSimpleOStream& operator<<(KvSimpleOStream& (*manipulator)(KvSimpleOStream&));
};

// Writes a line feed and flushes.
KvSimpleOStream& endl(KvSimpleOStream& os);

}  // namespace QZ_HTTP

#endif
