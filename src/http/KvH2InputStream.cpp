/*
 * Serves the body bytes of an HTTP/2 stream through the KvInputStream calls. All bytes pass
 * through readSomeAsync, which takes a held byte first, then the stream's queue, and moves the
 * connection on only when neither gave any. read repeats it, blocking, until the count is filled
 * or the body ends, and the other calls take single bytes through read. eofState and badState end
 * further reading.
 */
#include "http/KvH2InputStream.h"

#include <climits>
#include <cstring>
#include <utility>

#include "http/KvH2Connection.h"
#include "net/KvAwait.h"
#include "net/KvTransport.h"

namespace QZ_HTTP {

KvH2InputStream::KvH2InputStream(std::shared_ptr<KvH2Stream> s, long long len,
                                 unsigned int timeOutSeconds, long long end)
    : stream(std::move(s)), length(len), timeOut(timeOutSeconds), deadline(end) {}

KvH2InputStream::~KvH2InputStream() {}

KvTask<int> KvH2InputStream::readSomeAsync(char* buf, int len) {
    lastCount = 0;
    if (len <= 0 || eofState || badState) co_return 0;
    // The time-out counts from here: bytes of other streams do not extend it.
    long long due = deadline;
    if (timeOut != 0) {
        long long const byTimeOut = KvTransport::nowMs() + static_cast<long long>(timeOut) * 1000;
        if (byTimeOut < due) due = byTimeOut;
    }
    int placed = 0;
    // The held byte counts as placed, so a call that finds one returns without waiting. With len 5
    // and ten bytes queued, it gives the held byte and four more.
    if (held >= 0) {
        buf[placed++] = static_cast<char>(held);
        held = -1;
    }
    for (;;) {
        size_t const waiting = stream->pending();
        if (waiting > 0 && placed < len) {
            size_t const room = static_cast<size_t>(len - placed);
            size_t const n = waiting < room ? waiting : room;
            std::memcpy(buf + placed, stream->data.data() + stream->dataTaken, n);
            stream->dataTaken += n;
            stream->connection->consumed(*stream, n);
            placed += static_cast<int>(n);
        }
        // Tested before ended, so bytes that came ahead of an abort are still delivered; the next
        // call reports it.
        if (placed > 0) break;
        if (stream->ended) {
            if (stream->abort != 0)
                badState = 1;
            else
                eofState = 1;
            break;
        }
        // The queue is empty here, so bytes placed directly precede any queued in the same round,
        // and the next pass appends those.
        stream->direct = buf + placed;
        stream->directRoom = static_cast<size_t>(len - placed);
        stream->directPlaced = 0;
        int const moved = co_await stream->connection->progress(*stream, due, timeOut);
        size_t const straight = stream->directPlaced;
        stream->direct = nullptr;
        stream->directRoom = 0;
        stream->directPlaced = 0;
        if (straight > 0) {
            stream->connection->consumed(*stream, straight);
            placed += static_cast<int>(straight);
        }
        // What came meanwhile counts, whatever else the wait says.
        if (placed > 0 || stream->pending() > 0 || stream->ended) continue;
        if (moved == 0) {
            timedOut = 1;
            badState = 1;
            break;
        }
        if (moved < 0) {
            badState = 1;
            break;
        }
    }
    // A whole body is over once its last byte is taken.
    if (placed > 0 && stream->ended && stream->abort == 0 && stream->pending() == 0) eofState = 1;
    lastCount = placed;
    co_return placed;
}

KvInputStream& KvH2InputStream::read(char* buf, int len) {
    int total = 0;
    while (total < len && !eofState && !badState) {
        int const n = runBlocking(readSomeAsync(buf + total, len - total));
        if (n <= 0) break;
        total += n;
    }
    // Each readSomeAsync call overwrote lastCount with its own share. A body that ends early sets
    // no failState: 4 of 10 bytes give a count of 4 and eofState.
    lastCount = total;
    if (total < len && !eofState) failState = badState ? 1 : failState;
    return *this;
}

int KvH2InputStream::get() {
    char c = 0;
    read(&c, 1);
    // Unsigned, so that byte 0xFF reads as 255 and not as the -1 of the end.
    return lastCount == 1 ? static_cast<unsigned char>(c) : -1;
}

int KvH2InputStream::peek() {
    int c = get();
    if (c >= 0) {
        held = c;
        // The byte is back: the body is not over while it waits.
        eofState = 0;
    }
    return c;
}

KvInputStream& KvH2InputStream::putback(char c) {
    held = static_cast<unsigned char>(c);
    eofState = 0;
    return *this;
}

KvInputStream& KvH2InputStream::ignore(int n, int delim) {
    int count = 0;
    while (count < n) {
        int c = get();
        if (c < 0) break;
        ++count;
        // The delimiter is taken and counted: on "ab;c" with ';' the count is 3 and 'c' comes
        // next.
        if (c == delim) break;
    }
    lastCount = count;
    return *this;
}

KvInputStream& KvH2InputStream::getline(char* buf, int len, char delim) {
    int stored = 0;
    // One place is kept for the NUL. With len 4, "abc\n" stores "abc" and leaves the delimiter
    // unread, so the next call gives an empty line.
    while (stored + 1 < len) {
        int c = get();
        if (c < 0 || c == delim) break;
        buf[stored++] = static_cast<char>(c);
    }
    if (len > 0) buf[stored] = '\0';
    lastCount = stored;
    return *this;
}

int KvH2InputStream::getLength() { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

}  // namespace QZ_HTTP
