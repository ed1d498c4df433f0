#include "net/KvHeadScanner.h"

#include <string.h>

namespace QZ_HTTP {

namespace {

// Whether the kept bytes, whose last four are `tail` (the newest lowest), end in an empty
// line: a LF right after a LF, or after a LF and one CR. A line ends in CR LF or in a bare
// LF, so this covers CR LF CR LF, LF LF, CR LF LF and LF CR LF.
bool endsHead(unsigned int tail) {
    return (tail & 0xFFFFu) == 0x0A0Au || (tail & 0xFFFFFFu) == 0x0A0D0Au;
}

}  // namespace

KvHeadScanner::KvHeadScanner(unsigned int maxSize) : m_maxSize(maxSize) { restart(); }

void KvHeadScanner::restart() {
    m_state = Scanning;
    m_head = KvSimpleString();
    m_received = 0;
    m_started = false;
    m_tail = 0;
}

size_t KvHeadScanner::feed(char const* bytes, size_t n) {
    size_t taken = 0;
    size_t keepFrom = 0;  // the run of kept bytes within this feed begins here
    // The line ends before the head are dropped, byte by byte.
    while (m_state == Scanning && !m_started && taken < n) {
        if (++m_received > m_maxSize) {
            m_state = TooLarge;
            return taken + 1;
        }
        unsigned char c = static_cast<unsigned char>(bytes[taken++]);
        if (c == '\r' || c == '\n') {
            keepFrom = taken;
            continue;
        }
        m_started = true;
        m_tail = c;
    }
    if (m_state == Scanning && taken < n) {
        // Within the head only a LF can end it: the run is searched for LFs, and at each
        // the bytes ending there (those of earlier feeds from m_tail) are looked at.
        size_t const budget = m_maxSize - m_received;  // bytes that may still come
        size_t const scan = n - taken < budget ? n - taken : budget;
        size_t const start = taken;
        size_t end = start + scan;
        char const* p = bytes + start;
        while (p < bytes + end) {
            void const* hit = memchr(p, '\n', static_cast<size_t>(bytes + end - p));
            if (hit == nullptr) break;
            size_t at = static_cast<size_t>(static_cast<char const*>(hit) - bytes);
            unsigned int tail = m_tail;
            for (size_t i = at >= start + 3 ? at - 3 : start; i <= at; ++i)
                tail = (tail << 8) | static_cast<unsigned char>(bytes[i]);
            if (endsHead(tail)) {
                end = at + 1;
                m_state = Complete;
                break;
            }
            p = static_cast<char const*>(hit) + 1;
        }
        for (size_t i = end >= start + 4 ? end - 4 : start; i < end; ++i)
            m_tail = (m_tail << 8) | static_cast<unsigned char>(bytes[i]);
        m_received += static_cast<unsigned int>(end - start);
        taken = end;
        if (m_state == Scanning && taken < n) {
            // The next byte is one more than the head may hold.
            m_state = TooLarge;
            return taken + 1;
        }
    }
    _append(bytes + keepFrom, taken - keepFrom);
    return taken;
}

// The run is appended as room that is then filled in place (the text operations would
// stop at a NUL): one growth per feed, whatever bytes it holds.
void KvHeadScanner::_append(char const* bytes, size_t n) {
    if (n == 0) return;
    unsigned int at = m_head.length();
    m_head.append(static_cast<int>(n), '\0');
    memcpy(&m_head[at], bytes, n);
}

}  // namespace QZ_HTTP
