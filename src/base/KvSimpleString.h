#ifndef QZHTTP_BASE_KVSIMPLESTRING_H
#define QZHTTP_BASE_KVSIMPLESTRING_H

#include <iosfwd>
#include <string>
#include <string_view>

namespace QZ_HTTP {

// Header of a string block; the characters follow it directly.
struct KvStringData {
    unsigned int length;    // characters of the text, terminator not counted
    unsigned int capacity;  // characters the block can hold, terminator not counted
};

// Byte string with explicit length and a terminating NUL, in a heap block
// that each string owns alone (copies are deep).
class KvSimpleString {
public:
    static const unsigned int npos = 0xFFFFFFFFu;

    KvSimpleString();
    KvSimpleString(KvSimpleString const& other);
    KvSimpleString(char const* s, unsigned int n = npos);
    KvSimpleString(KvSimpleString const& other, unsigned int pos, unsigned int n);
    // From standard strings, all their bytes (NULs included); explicit, so that a
    // literal still picks the char const* constructor. Longer texts are cut.
    explicit KvSimpleString(std::string const& s);
    explicit KvSimpleString(std::string_view s);
    ~KvSimpleString();

    KvSimpleString& operator=(char const* s);
    KvSimpleString& operator=(KvSimpleString const& other);
    KvSimpleString& assign(char const* s);
    KvSimpleString& assign(char const* first, char const* last);

    unsigned int length() const;
    bool empty() const;
    char const* c_str() const;
    char& operator[](unsigned int i);
    const char& operator[](unsigned int i) const;
    int compare(char const* s) const;
    int compare(KvSimpleString const& other) const;
    unsigned int copy(char* dst, unsigned int n, unsigned int pos = 0) const;
    KvSimpleString substr(unsigned int pos = 0, unsigned int n = npos) const;

    // The text as a standard string or view, all length() bytes (NULs included); the
    // view is valid until the string changes or goes.
    std::string str() const;
    explicit operator std::string() const;
    std::string_view view() const;

    unsigned int find(char c, unsigned int pos = 0) const;
    unsigned int find(char const* s, unsigned int pos = 0) const;
    unsigned int rfind(char c, unsigned int pos = npos) const;
    unsigned int rfind(char const* s, unsigned int pos = npos) const;

    KvSimpleString& append(KvSimpleString const& s);
    KvSimpleString& append(char const* s);
    KvSimpleString& append(int n, char c);
    KvSimpleString& operator+=(KvSimpleString const& s);
    KvSimpleString& operator+=(char const* s);
    KvSimpleString& operator+=(char c);

private:
    KvStringData* _getData() const;
    static unsigned int _safeStrLen(char const* s);
    void _allocBuffer(unsigned int n);
    static void _freeBuffer(KvStringData* d);
    void _release();
    void _assignCopy(unsigned int n, char const* s);
    void _concatCopy(unsigned int n, char const* s);
    // Installs a new block for n characters and hands back the old header, not yet freed,
    // so that callers may still read from the old text.
    KvStringData* _takeBlock(unsigned int n);

    // Longest text a string holds: one less than npos, so that a length never reads as
    // "not found" and count + 1 never wraps; longer texts are cut to it.
    static const unsigned int kMaxLength = npos - 1;

    char* m_text;
};

KvSimpleString operator+(KvSimpleString const& a, KvSimpleString const& b);
KvSimpleString operator+(KvSimpleString const& a, char const* b);
KvSimpleString operator+(char const* a, KvSimpleString const& b);
bool operator==(KvSimpleString const& a, KvSimpleString const& b);
bool operator==(KvSimpleString const& a, char const* b);
bool operator==(char const* a, KvSimpleString const& b);
bool operator!=(KvSimpleString const& a, KvSimpleString const& b);
bool operator!=(KvSimpleString const& a, char const* b);
bool operator!=(char const* a, KvSimpleString const& b);
// Writes the length() bytes of s, NULs included.
std::ostream& operator<<(std::ostream& os, KvSimpleString const& s);

}  // namespace QZ_HTTP

#endif
