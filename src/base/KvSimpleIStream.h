#ifndef QZHTTP_BASE_KVSIMPLEISTREAM_H
#define QZHTTP_BASE_KVSIMPLEISTREAM_H

#include <stdio.h>

#include "base/KvSimpleStream.h"
#include "base/ios_base.h"

namespace QZ_HTTP {

// Input file stream. The constructors with a path open with the base open, mode unchanged.
class KvSimpleIStream : public KvSimpleStream {
public:
    KvSimpleIStream();
    explicit KvSimpleIStream(FILE* f);
    KvSimpleIStream(char const* path, int mode);

    // The base open with the read bit added, then positioned at the start.
    void open(char const* path, int mode);
    KvSimpleIStream& read(char* buf, unsigned int n);
    KvSimpleIStream& seekg(int offset, QZ_HTTP::ios_base::seekdir dir);
    long tellg();
    // Skips up to n characters, through the first one equal to delimiter.
    KvSimpleIStream& ignore(unsigned int n, int delimiter);
    // Stores up to n characters, the delimiter included, then a NUL: buf holds n + 1 bytes.
    KvSimpleIStream& getline(char* buf, unsigned int n, char delimiter);
    // The next character, or -1 at the end of the file.
    int get();
    // Like get(): the character is consumed.
    int peek();
    int gcount() const;
    // Steps back over the last character read when it equals c.
    KvSimpleIStream& putback(char c);

private:
    int m_count;  // characters taken by the last read, ignore, getline or successful get
};

}  // namespace QZ_HTTP

#endif
