#include "base/KvSimpleOStream.h"

#include <string.h>

namespace QZ_HTTP {

namespace {

// Room for the decimal text of any int, sign included, with its terminator.
const int kIntTextSize = 32;

}  // namespace

KvSimpleOStream::KvSimpleOStream() {}

KvSimpleOStream::KvSimpleOStream(FILE* f) : KvSimpleStream(f) {}

KvSimpleOStream::KvSimpleOStream(char const* path, int mode) : KvSimpleStream(path, mode) {}

void KvSimpleOStream::open(char const* path, int mode) {
    KvSimpleStream::open(path, mode | kModeWrite);
}

KvSimpleOStream& KvSimpleOStream::write(char const* data, unsigned int n) {
    bool written = m_file != nullptr && data != nullptr && fwrite(data, 1, n, m_file) == n;
    _setState(written ? 0 : kBadBit);
    return *this;
}

KvSimpleOStream& KvSimpleOStream::put(char c) {
    _setState(m_file != nullptr && fputc(c, m_file) != EOF ? 0 : kBadBit);
    return *this;
}

KvSimpleOStream& KvSimpleOStream::flush() {
    if (fail() || bad()) return *this;
    // fflush(NULL) would flush every stream of the process, so no file is a bad stream.
    if (m_file == nullptr) {
        _setState(kBadBit);
        return *this;
    }
    _setState(fflush(m_file) != 0 ? kEofBit : 0);
    return *this;
}

long KvSimpleOStream::tellp() { return m_file != nullptr ? ftell(m_file) : -1; }

KvSimpleOStream& KvSimpleOStream::seekp(int offset, ios_base::seekdir dir) {
    _setState(_seek(offset, dir) != 0 ? kBadBit : 0);
    return *this;
}

KvSimpleOStream& KvSimpleOStream::operator<<(int v) {
    char text[kIntTextSize];
    int n = snprintf(text, sizeof text, "%d", v);
    return write(text, static_cast<unsigned int>(n));
}

KvSimpleOStream& KvSimpleOStream::operator<<(char c) { return write(&c, 1); }

KvSimpleOStream& KvSimpleOStream::operator<<(char const* s) {
    if (s != nullptr) write(s, static_cast<unsigned int>(strlen(s)));
    return *this;
}

KvSimpleOStream& KvSimpleOStream::operator<<(KvSimpleString const& s) {
    if (!s.empty()) write(s.c_str(), s.length());
    return *this;
}

KvSimpleOStream& KvSimpleOStream::operator<<(KvSimpleOStream& (*manipulator)(KvSimpleOStream&)) {
    return manipulator(*this);
}

KvSimpleOStream& endl(KvSimpleOStream& os) {
    os.put('\n');
    return os.flush();
}

}  // namespace QZ_HTTP
