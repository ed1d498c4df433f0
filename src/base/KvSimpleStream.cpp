#include "base/KvSimpleStream.h"

namespace QZ_HTTP {

KvSimpleStream::KvSimpleStream() : m_state(0), m_file(nullptr), m_closesFile(1) {}

KvSimpleStream::KvSimpleStream(FILE* f) : m_state(0), m_file(f), m_closesFile(f ? 0 : 1) {}

KvSimpleStream::KvSimpleStream(char const* path, int mode) : KvSimpleStream() {
    KvSimpleStream::open(path, mode);
}

KvSimpleStream::~KvSimpleStream() {
    if (m_closesFile == 1) close();
}

char const* KvSimpleStream::_modeText(int mode) {
    struct ModeText {
        int mode;  // without kModeAtEnd
        char const* text;
    };
    // The only mode values that can be opened, and their fopen texts.
    static const ModeText kModeTexts[] = {
        {kModeRead, "r"},
        {kModeWrite, "w"},
        {kModeWrite | kModeTruncate, "w"},
        {kModeWrite | kModeAppend, "a"},
        {kModeBinary | kModeRead, "rb"},
        {kModeBinary | kModeWrite, "wb"},
        {kModeBinary | kModeWrite | kModeTruncate, "wb"},
        {kModeBinary | kModeWrite | kModeAppend, "ab"},
        {kModeRead | kModeWrite, "r+"},
        {kModeRead | kModeWrite | kModeTruncate, "w+"},
        {kModeRead | kModeWrite | kModeAppend, "a+"},
        {kModeBinary | kModeRead | kModeWrite, "r+b"},
        {kModeBinary | kModeRead | kModeWrite | kModeTruncate, "w+b"},
        {kModeBinary | kModeRead | kModeWrite | kModeAppend, "a+b"},
    };
    for (ModeText const& entry : kModeTexts) {
        if (entry.mode == mode) return entry.text;
    }
    return nullptr;
}

void KvSimpleStream::open(char const* path, int mode) {
    close();
    char const* text = _modeText(mode & ~kModeAtEnd);
    if (text == nullptr || path == nullptr) {
        _setState(kFailBit);
        return;
    }
    m_file = fopen(path, text);
    if (m_file == nullptr) {
        _setState(kFailBit);
        return;
    }
    m_closesFile = 1;
    _setState(0);
    if ((mode & kModeAtEnd) && fseek(m_file, 0, SEEK_END) != 0) {
        fclose(m_file);
        m_file = nullptr;
        _setState(kFailBit);
    }
}

void KvSimpleStream::close() {
    if (m_file == nullptr) return;
    if (fclose(m_file) != 0) _setState(kFailBit);
    m_file = nullptr;
}

int KvSimpleStream::is_open() const { return m_file != nullptr; }

int KvSimpleStream::eof() const { return (m_state & kEofBit) != 0; }

int KvSimpleStream::fail() const { return (m_state & kFailBit) != 0; }

int KvSimpleStream::bad() const { return (m_state & kBadBit) != 0; }

void KvSimpleStream::_setState(int s) { m_state = s; }

int KvSimpleStream::_seek(int offset, ios_base::seekdir dir) {
    if (m_file == nullptr) return -1;
    switch (dir) {
        case ios_base::beg:
            return fseek(m_file, offset, SEEK_SET);
        case ios_base::cur:
            return fseek(m_file, offset, SEEK_CUR);
        case ios_base::end:
            return fseek(m_file, offset, SEEK_END);
    }
    return -1;  // not one of the three origins
}

}  // namespace QZ_HTTP
