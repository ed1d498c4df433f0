#include "base/KvSimpleString.h"

#include <stdint.h>
#include <string.h>

#include <new>
#include <ostream>

namespace QZ_HTTP {

namespace {

// Every block holds at least this many characters, so short texts never reallocate.
const unsigned int kMinCapacity = 255;

// Text handed out by c_str() for a string that has no block.
const char kEmptyText[] = "";

unsigned int minOf(unsigned int a, unsigned int b) { return a < b ? a : b; }

}  // namespace

const unsigned int KvSimpleString::npos;
const unsigned int KvSimpleString::kMaxLength;

// ---- construction and destruction ----

KvSimpleString::KvSimpleString() : m_text(nullptr) {}

KvSimpleString::KvSimpleString(KvSimpleString const& other) : m_text(nullptr) { operator=(other); }

KvSimpleString::KvSimpleString(char const* s, unsigned int n) : m_text(nullptr) {
    operator=(s);
    // Keeping the first n characters in place gives the same text as substr(0, n).
    if (n != npos && m_text != nullptr && n < _getData()->length) {
        _getData()->length = n;
        m_text[n] = '\0';
    }
}

KvSimpleString::KvSimpleString(KvSimpleString const& other, unsigned int pos, unsigned int n)
    : m_text(nullptr) {
    operator=(other.substr(pos, n));
}

KvSimpleString::KvSimpleString(std::string const& s) : KvSimpleString(std::string_view(s)) {}

KvSimpleString::KvSimpleString(std::string_view s) : m_text(nullptr) {
    size_t n = s.size() > kMaxLength ? kMaxLength : s.size();
    _assignCopy(static_cast<unsigned int>(n), s.data());
}

KvSimpleString::~KvSimpleString() { _release(); }

// ---- assignment ----

KvSimpleString& KvSimpleString::operator=(char const* s) {
    _assignCopy(_safeStrLen(s), s);
    return *this;
}

KvSimpleString& KvSimpleString::operator=(KvSimpleString const& other) {
    if (this != &other) _assignCopy(other.length(), other.m_text);
    return *this;
}

KvSimpleString& KvSimpleString::assign(char const* s) { return operator=(s); }

KvSimpleString& KvSimpleString::assign(char const* first, char const* last) {
    if (first == nullptr || last == nullptr) return *this;
    // The distance is taken as unsigned, so a reversed range reads as huge and is refused;
    // it is computed on the addresses since the two pointers need not share an array.
    uintptr_t d = reinterpret_cast<uintptr_t>(last) - reinterpret_cast<uintptr_t>(first);
    if (d == 0 || d > strlen(first)) return *this;
    _assignCopy(static_cast<unsigned int>(d), first);
    return *this;
}

// ---- queries ----

unsigned int KvSimpleString::length() const { return m_text ? _getData()->length : 0; }

bool KvSimpleString::empty() const { return length() == 0; }

char const* KvSimpleString::c_str() const { return m_text ? m_text : kEmptyText; }

char& KvSimpleString::operator[](unsigned int i) { return m_text[i]; }

const char& KvSimpleString::operator[](unsigned int i) const { return c_str()[i]; }

int KvSimpleString::compare(char const* s) const { return strcmp(c_str(), s ? s : kEmptyText); }

int KvSimpleString::compare(KvSimpleString const& other) const { return compare(other.c_str()); }

unsigned int KvSimpleString::copy(char* dst, unsigned int n, unsigned int pos) const {
    unsigned int len = length();
    if (n == 0 || dst == nullptr || m_text == nullptr || pos >= len) return 0;
    unsigned int count = minOf(n, len - pos);
    memcpy(dst, m_text + pos, count);
    return count;
}

KvSimpleString KvSimpleString::substr(unsigned int pos, unsigned int n) const {
    unsigned int len = length();
    pos = minOf(pos, len);
    unsigned int count = minOf(n, len - pos);
    KvSimpleString result;
    // count <= kMaxLength, so count + 1 cannot wrap; the result always owns a block.
    result._allocBuffer(count + 1);
    result._assignCopy(count, c_str() + pos);
    return result;
}

std::string KvSimpleString::str() const { return std::string(c_str(), length()); }

KvSimpleString::operator std::string() const { return str(); }

std::string_view KvSimpleString::view() const { return std::string_view(c_str(), length()); }

// ---- searches ----

unsigned int KvSimpleString::find(char c, unsigned int pos) const {
    unsigned int len = length();
    if (pos >= len) return npos;
    // The terminator is searched too, so looking for NUL finds length() at the latest.
    void const* hit = memchr(m_text + pos, c, len - pos + 1);
    return hit ? static_cast<unsigned int>(static_cast<char const*>(hit) - m_text) : npos;
}

unsigned int KvSimpleString::find(char const* s, unsigned int pos) const {
    unsigned int len = length();
    if (pos >= len || s == nullptr) return npos;
    size_t m = strlen(s);
    if (m == 0) return pos;
    if (m > len - pos) return npos;
    for (unsigned int i = pos; i <= len - m; ++i) {
        if (m_text[i] == s[0] && memcmp(m_text + i, s, m) == 0) return i;
    }
    return npos;
}

unsigned int KvSimpleString::rfind(char c, unsigned int pos) const {
    if (m_text == nullptr) return npos;
    unsigned int len = length();
    unsigned int searched = pos < len ? pos + 1 : len;
    if (c == '\0') return searched;
    for (unsigned int i = searched; i > 0; --i) {
        if (m_text[i - 1] == c) return i - 1;
    }
    return npos;
}

unsigned int KvSimpleString::rfind(char const* s, unsigned int pos) const {
    if (m_text == nullptr || s == nullptr) return npos;
    unsigned int len = length();
    size_t m = strlen(s);
    // pos + m < len, written so that neither side can wrap.
    size_t searched = len;
    if (pos != npos && pos < len && m < len - pos) searched = pos + m + 1;
    if (m == 0) return static_cast<unsigned int>(searched);
    if (m > searched) return npos;
    for (size_t start = searched - m + 1; start > 0; --start) {
        if (memcmp(m_text + start - 1, s, m) == 0) return static_cast<unsigned int>(start - 1);
    }
    return npos;
}

// ---- appending ----

KvSimpleString& KvSimpleString::append(KvSimpleString const& s) {
    if (s.m_text != nullptr) _concatCopy(s.length(), s.m_text);
    return *this;
}

KvSimpleString& KvSimpleString::append(char const* s) {
    _concatCopy(_safeStrLen(s), s);
    return *this;
}

KvSimpleString& KvSimpleString::append(int n, char c) {
    if (n <= 0) return *this;
    unsigned int before = length();
    _concatCopy(static_cast<unsigned int>(n), nullptr);
    if (m_text != nullptr) memset(m_text + before, c, length() - before);
    return *this;
}

KvSimpleString& KvSimpleString::operator+=(KvSimpleString const& s) { return append(s); }

KvSimpleString& KvSimpleString::operator+=(char const* s) { return append(s); }

KvSimpleString& KvSimpleString::operator+=(char c) {
    _concatCopy(1, &c);
    return *this;
}

// ---- internal steps ----

KvStringData* KvSimpleString::_getData() const {
    if (m_text == nullptr) return nullptr;
    return reinterpret_cast<KvStringData*>(m_text - sizeof(KvStringData));
}

unsigned int KvSimpleString::_safeStrLen(char const* s) {
    if (s == nullptr) return 0;
    size_t n = strlen(s);
    return n > kMaxLength ? kMaxLength : static_cast<unsigned int>(n);
}

KvStringData* KvSimpleString::_takeBlock(unsigned int n) {
    unsigned int capacity = n > kMinCapacity ? n : kMinCapacity;
    // Header, capacity characters and the terminator; sized in size_t so nothing wraps.
    char* block = new char[sizeof(KvStringData) + static_cast<size_t>(capacity) + 1];
    KvStringData* data = new (block) KvStringData;
    data->length = n;
    data->capacity = capacity;
    KvStringData* old = _getData();
    m_text = block + sizeof(KvStringData);
    m_text[n] = '\0';
    return old;
}

void KvSimpleString::_allocBuffer(unsigned int n) {
    if (n == 0) return;
    _freeBuffer(_takeBlock(n));
}

void KvSimpleString::_freeBuffer(KvStringData* d) {
    if (d != nullptr) delete[] reinterpret_cast<char*>(d);
}

void KvSimpleString::_release() { _freeBuffer(_getData()); }

void KvSimpleString::_assignCopy(unsigned int n, char const* s) {
    if (n > kMaxLength) n = kMaxLength;
    KvStringData* old = nullptr;
    if (m_text == nullptr || _getData()->capacity < n) {
        if (n == 0) return;
        old = _takeBlock(n);
    }
    // s may point into the old text: it is read before the old block goes.
    if (s != nullptr) memmove(m_text, s, n);
    _getData()->length = n;
    m_text[n] = '\0';
    _freeBuffer(old);
}

void KvSimpleString::_concatCopy(unsigned int n, char const* s) {
    if (m_text == nullptr) {
        _assignCopy(n, s);
        return;
    }
    unsigned int oldLength = _getData()->length;
    if (n > kMaxLength - oldLength) n = kMaxLength - oldLength;
    unsigned int newLength = oldLength + n;
    if (_getData()->capacity >= newLength) {
        if (s != nullptr) memmove(m_text + oldLength, s, n);
    } else {
        // Exact growth: the new block holds just the new text. The old block stays
        // alive until both the old characters and s (maybe inside it) have been read.
        char const* oldText = m_text;
        KvStringData* old = _takeBlock(newLength);
        memcpy(m_text, oldText, oldLength);
        if (s != nullptr) memcpy(m_text + oldLength, s, n);
        _freeBuffer(old);
    }
    _getData()->length = newLength;
    m_text[newLength] = '\0';
}

// ---- free operators ----

KvSimpleString operator+(KvSimpleString const& a, KvSimpleString const& b) {
    KvSimpleString result(a);
    result += b;
    return result;
}

KvSimpleString operator+(KvSimpleString const& a, char const* b) {
    KvSimpleString result(a);
    result += b;
    return result;
}

KvSimpleString operator+(char const* a, KvSimpleString const& b) {
    KvSimpleString result(a, KvSimpleString::npos);
    result += b;
    return result;
}

bool operator==(KvSimpleString const& a, KvSimpleString const& b) { return a.compare(b) == 0; }
bool operator==(KvSimpleString const& a, char const* b) { return a.compare(b) == 0; }
bool operator==(char const* a, KvSimpleString const& b) { return b.compare(a) == 0; }
bool operator!=(KvSimpleString const& a, KvSimpleString const& b) { return !(a == b); }
bool operator!=(KvSimpleString const& a, char const* b) { return !(a == b); }
bool operator!=(char const* a, KvSimpleString const& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, KvSimpleString const& s) {
    return os.write(s.c_str(), static_cast<std::streamsize>(s.length()));
}

}  // namespace QZ_HTTP
