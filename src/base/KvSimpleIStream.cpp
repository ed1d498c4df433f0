#include "base/KvSimpleIStream.h"

namespace QZ_HTTP {

KvSimpleIStream::KvSimpleIStream() : m_count(0) {}

KvSimpleIStream::KvSimpleIStream(FILE* f) : KvSimpleStream(f), m_count(0) {}

KvSimpleIStream::KvSimpleIStream(char const* path, int mode)
    : KvSimpleStream(path, mode), m_count(0) {}

void KvSimpleIStream::open(char const* path, int mode) {
    KvSimpleStream::open(path, mode | kModeRead);
    // Input always starts at the beginning, whatever the position-at-end bit asked for.
    if (m_file != nullptr && fseek(m_file, 0, SEEK_SET) != 0) _setState(kBadBit);
}

KvSimpleIStream& KvSimpleIStream::read(char* buf, unsigned int n) {
    m_count = 0;
    if (m_file == nullptr || buf == nullptr) {
        _setState(kBadBit);
        return *this;
    }
    size_t got = fread(buf, 1, n, m_file);
    m_count = static_cast<int>(got);
    _setState(got < n ? kEofBit : 0);
    return *this;
}

KvSimpleIStream& KvSimpleIStream::seekg(int offset, ios_base::seekdir dir) {
    _setState(_seek(offset, dir) != 0 ? kBadBit : 0);
    return *this;
}

long KvSimpleIStream::tellg() {
    if (fail() || m_file == nullptr) return -1;
    return ftell(m_file);  // -1 when the position cannot be determined
}

KvSimpleIStream& KvSimpleIStream::ignore(unsigned int n, int delimiter) {
    m_count = 0;
    if (m_file == nullptr) {
        _setState(kBadBit);
        return *this;
    }
    for (unsigned int i = 0; i < n; ++i) {
        int c = fgetc(m_file);
        if (c == EOF) {
            _setState(kEofBit);
            return *this;
        }
        ++m_count;
        if (c == delimiter) break;
    }
    _setState(0);
    return *this;
}

KvSimpleIStream& KvSimpleIStream::getline(char* buf, unsigned int n, char delimiter) {
    if (m_file == nullptr || buf == nullptr) {
        _setState(kBadBit);
        return *this;
    }
    m_count = 0;
    int state = 0;
    unsigned int stored = 0;
    for (;;) {
        if (stored == n) {
            state |= kFailBit;
            break;
        }
        int c = fgetc(m_file);
        if (c == EOF) {  // fgetc gives 0xFF bytes as 255, so only the end of file stops here
            state |= kEofBit;
            break;
        }
        buf[stored++] = static_cast<char>(c);
        if (static_cast<char>(c) == delimiter) break;
    }
    buf[stored] = '\0';
    m_count = static_cast<int>(stored);
    if (stored == 0) state |= kFailBit;
    _setState(state);
    return *this;
}

int KvSimpleIStream::get() {
    if (m_file == nullptr) {
        _setState(kBadBit);
        return -1;
    }
    int c = fgetc(m_file);
    if (c == EOF) {
        _setState(kEofBit);
        return -1;
    }
    _setState(0);
    m_count = 1;
    return c;
}

int KvSimpleIStream::peek() { return get(); }

int KvSimpleIStream::gcount() const { return m_count; }

KvSimpleIStream& KvSimpleIStream::putback(char c) {
    if (m_file == nullptr || fseek(m_file, -1, SEEK_CUR) != 0) {
        _setState(kBadBit);
        return *this;
    }
    // Read the byte again: only the character just read may be put back.
    int again = fgetc(m_file);
    bool same = again != EOF && again == static_cast<unsigned char>(c);
    _setState(same && fseek(m_file, -1, SEEK_CUR) == 0 ? 0 : kBadBit);
    return *this;
}

}  // namespace QZ_HTTP
