// The response-head scanner on random bytes: fed whole and in random pieces it ends
// in the same state with the same head and the same count of bytes taken, and both
// agree with a model written here (leading line ends skipped, every byte counted
// against the cap, the head ending at its first empty line, whose line ends are CR LF or
// a bare LF, nothing taken after it).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "net/KvHeadScanner.h"

using QZ_HTTP::KvHeadScanner;

namespace {

struct Outcome {
    KvHeadScanner::State state = KvHeadScanner::Scanning;
    std::string head;
    size_t taken = 0;
};

Outcome model(std::string const& wire, unsigned int cap) {
    Outcome o;
    size_t start = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (i + 1 > cap) {
            o.state = KvHeadScanner::TooLarge;
            o.taken = i + 1;
            return o;
        }
        if (o.head.empty() && start == i && (wire[i] == '\r' || wire[i] == '\n')) {
            start = i + 1;
            continue;
        }
        o.head += wire[i];
        // An empty line ends the head; lines end in CR LF or a bare LF.
        size_t n = o.head.size();
        bool end =
            n >= 2 && o.head[n - 1] == '\n' &&
            (o.head[n - 2] == '\n' || (n >= 3 && o.head[n - 2] == '\r' && o.head[n - 3] == '\n'));
        if (end) {
            o.state = KvHeadScanner::Complete;
            o.taken = i + 1;
            return o;
        }
    }
    o.taken = wire.size();
    return o;
}

Outcome scan(std::string const& wire, unsigned int cap, FuzzedDataProvider* pieces) {
    KvHeadScanner scanner(cap);
    Outcome o;
    size_t at = 0;
    while (at < wire.size() && scanner.state() == KvHeadScanner::Scanning) {
        size_t piece =
            pieces ? pieces->ConsumeIntegralInRange<size_t>(0, wire.size() - at) : wire.size() - at;
        size_t n = scanner.feed(wire.data() + at, piece);
        if (n > piece) std::abort();
        if (scanner.state() == KvHeadScanner::Scanning && n != piece) std::abort();
        at += n;
        if (pieces && pieces->remaining_bytes() == 0) pieces = nullptr;  // the rest in one piece
    }
    if (scanner.state() != KvHeadScanner::Scanning && scanner.feed("\r\n", 2) != 0) std::abort();
    o.state = scanner.state();
    o.head.assign(scanner.head().c_str(), scanner.head().length());
    o.taken = at;
    return o;
}

bool same(Outcome const& a, Outcome const& b) {
    if (a.state != b.state || a.taken != b.taken) return false;
    return a.state == KvHeadScanner::TooLarge || a.head == b.head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider in(data, size);
    unsigned int cap = in.ConsumeIntegralInRange<unsigned int>(1, 2048);
    std::string wire = in.ConsumeRandomLengthString(4096);
    Outcome expected = model(wire, cap);
    if (!same(expected, scan(wire, cap, nullptr))) std::abort();
    if (!same(expected, scan(wire, cap, &in))) std::abort();
    return 0;
}
