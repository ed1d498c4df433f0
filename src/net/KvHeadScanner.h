#ifndef QZHTTP_NET_KVHEADSCANNER_H
#define QZHTTP_NET_KVHEADSCANNER_H

#include <stddef.h>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// Finds one response head in arriving bytes, fed in any split: line ends before
// the status line are skipped, the rest is kept up to and including the empty
// line that ends the head. A line ends in CR LF or in a bare LF (as old and embedded
// servers write them). Skipped bytes count toward the size cap too, so that
// they cannot go on forever. No byte after the head is consumed, so the body
// stays where it is (on the socket, say) for its own reader.
class KvHeadScanner {
public:
    enum State {
        Scanning,  // the end of the head has not been seen yet
        Complete,  // head() holds the whole head
        TooLarge   // more than the cap arrived before the end
    };

    explicit KvHeadScanner(unsigned int maxSize);

    // Takes bytes up to the end of the head: all n while the state stays Scanning,
    // those up to the head's last byte when it becomes Complete, those up to the
    // first byte past the cap when it becomes TooLarge. Returns how many it took;
    // 0 once the state is no longer Scanning.
    size_t feed(char const* bytes, size_t n);

    State state() const { return m_state; }
    // The bytes kept so far; the whole head once Complete.
    KvSimpleString const& head() const { return m_head; }
    // Starts over for the next head of the same exchange (after an interim head).
    void restart();

private:
    // Appends n bytes, NULs included, in one growth of the text.
    void _append(char const* bytes, size_t n);

    unsigned int m_maxSize;
    State m_state;
    KvSimpleString m_head;
    unsigned int m_received;  // bytes taken, skipped ones included
    bool m_started;           // a byte other than a line end was kept
    unsigned int m_tail;      // the last four kept bytes, as a big-endian shift register
};

}  // namespace QZ_HTTP

#endif
