#ifndef QZHTTP_BASE_KVSIMPLESTREAM_H
#define QZHTTP_BASE_KVSIMPLESTREAM_H

#include <stdio.h>

#include "base/ios_base.h"

namespace QZ_HTTP {

// Base of the file streams over a standard I/O FILE: opening, closing and state bits.
// Open modes are bit sets: 1 read, 2 write, 4 position at the end, 8 append, 16 truncate,
// 32 binary. An operation that sets the state replaces the whole value.
class KvSimpleStream {
public:
    // Open mode bits.
    static constexpr int kModeRead = 1;
    static constexpr int kModeWrite = 2;
    static constexpr int kModeAtEnd = 4;
    static constexpr int kModeAppend = 8;
    static constexpr int kModeTruncate = 16;
    static constexpr int kModeBinary = 32;

    KvSimpleStream();
    // A handle given here is not closed by the destructor (close() and open() do close it).
    explicit KvSimpleStream(FILE* f);
    KvSimpleStream(char const* path, int mode);
    virtual ~KvSimpleStream();
    KvSimpleStream(KvSimpleStream const&) = delete;
    KvSimpleStream& operator=(KvSimpleStream const&) = delete;

    // Closes the current file and opens path; a mode outside the known set sets the failure bit.
    void open(char const* path, int mode);
    void close();
    int is_open() const;
    int eof() const;
    int fail() const;  // the failure bit alone, not the bad bit
    int bad() const;

protected:
    static constexpr int kEofBit = 1;
    static constexpr int kFailBit = 2;
    static constexpr int kBadBit = 4;

    // The fopen text of a mode without kModeAtEnd, or null when it cannot be opened.
    static char const* _modeText(int mode);
    void _setState(int s);
    // fseek with an origin of ios_base::seekdir; 0 on success, -1 without a file.
    int _seek(int offset, QZ_HTTP::ios_base::seekdir dir);

    int m_state;
    FILE* m_file;
    int m_closesFile;  // 1: the destructor closes the file
};

}  // namespace QZ_HTTP

#endif
