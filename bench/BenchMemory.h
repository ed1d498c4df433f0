#ifndef QZHTTP_BENCH_BENCHMEMORY_H
#define QZHTTP_BENCH_BENCHMEMORY_H

#include <cstddef>

// Memory taken by one download, apart from the caller's buffer: heap blocks of
// the whole process (the benchmark replaces malloc and friends, so libcurl's C
// allocations and the library's operator new both count) and stack depth.
namespace bench {

struct HeapPeak {
    long long peakBytes;  // highest sum of live blocks allocated since heapTrackStart
    long long endBytes;   // live bytes still held at heapTrackStop
    long long blocks;     // number of allocations in between
};

// Starts counting from zero; blocks freed later but allocated before do not count.
void heapTrackStart();
HeapPeak heapTrackStop();
// The live bytes counted so far (blocks allocated since heapTrackStart, less those freed).
long long heapLiveNow();

// Paints `bytes` of the stack below the caller with a pattern; stackDepth, called
// from the same function afterwards, tells how deep the calls in between reached.
void stackPaint(std::size_t bytes);
std::size_t stackDepth();

// Current resident set in KiB (VmRSS), and the peak so far (ru_maxrss) in KiB.
long rssNowKiB();
long rssPeakKiB();

}  // namespace bench

#endif
