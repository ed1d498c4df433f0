#include "http/KvHeadScanner.h"

namespace QZ_HTTP {

namespace {

// CR LF CR LF: the last four bytes of a complete head.
const unsigned int kHeadEnd = 0x0D0A0D0Au;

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
    while (m_state == Scanning && taken < n) {
        if (++m_received > m_maxSize) {
            m_state = TooLarge;
            return taken + 1;
        }
        unsigned char c = static_cast<unsigned char>(bytes[taken++]);
        if (!m_started && (c == '\r' || c == '\n')) {
            keepFrom = taken;
            continue;
        }
        m_started = true;
        m_tail = (m_tail << 8) | c;
        if (m_tail == kHeadEnd) m_state = Complete;
    }
    _append(bytes + keepFrom, taken - keepFrom);
    return taken;
}

// The text operations stop at a NUL, so the run is appended as room that is then
// filled in place: one growth per feed, whatever bytes it holds.
void KvHeadScanner::_append(char const* bytes, size_t n) {
    if (n == 0) return;
    unsigned int at = m_head.length();
    m_head.append(static_cast<int>(n), '\0');
    for (size_t i = 0; i < n; ++i) m_head[at + static_cast<unsigned int>(i)] = bytes[i];
}

}  // namespace QZ_HTTP
