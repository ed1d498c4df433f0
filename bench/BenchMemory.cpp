/*
 * Counts the heap use, stack depth and resident set of the benchmark process. Its malloc family
 * forwards to glibc and passes the blocks through noteAlloc and noteFree, which update shared
 * atomic counters while tracking is on. heapTrackStart and heapTrackStop bracket a measurement.
 * The stack is measured apart from that: stackPaint fills a region and remembers its bounds, and
 * stackDepth looks for what later calls overwrote.
 */
#include "BenchMemory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// glibc's own allocator entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<long long> g_blocks{0};

// Counts malloc_usable_size, the block's real room, not the size asked for, so that noteFree can
// subtract the same figure without a size kept per block.
void noteAlloc(void* p) {
    if (!p || !g_tracking.load(std::memory_order_relaxed)) return;
    long long live = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                     static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread stored its value or
    // another one stored a higher one.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    g_blocks.fetch_add(1);
}

void noteFree(void* p) {
    if (!p || !g_tracking.load(std::memory_order_relaxed)) return;
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    noteAlloc(p);
    return p;
}

void free(void* ptr) {
    // The size has to be read while the block still exists, hence before the release.
    noteFree(ptr);
    __libc_free(ptr);
}

void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    noteAlloc(p);
    return p;
}

void* realloc(void* ptr, std::size_t size) {
    noteFree(ptr);
    void* p = __libc_realloc(ptr, size);
    // A failed realloc keeps the old block: count it again.
    noteAlloc(p ? p : (size ? ptr : nullptr));
    return p;
}

void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    noteAlloc(p);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    // The error is the return value here, and *out stays as it was.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace bench {

void heapTrackStart() {
    g_live = 0;
    g_peak = 0;
    g_blocks = 0;
    // Switched on last, so that no allocation is counted before the counters are zero.
    g_tracking = true;
}

HeapPeak heapTrackStop() {
    g_tracking = false;
    return HeapPeak{g_peak.load(), g_live.load(), g_blocks.load()};
}

long long heapLiveNow() { return g_live.load(); }

namespace {

const unsigned char kPaint = 0xA5;
std::uintptr_t g_paintLow = 0;
std::uintptr_t g_paintHigh = 0;

}  // namespace

__attribute__((noinline)) void stackPaint(std::size_t bytes) {
    // The region lies below this frame, which is where the next call's frames go.
    volatile unsigned char* region = static_cast<unsigned char*>(__builtin_alloca(bytes));
    // The volatile writes keep the compiler from dropping a fill that nothing in this function
    // reads.
    for (std::size_t i = 0; i < bytes; ++i) region[i] = kPaint;
    g_paintLow = reinterpret_cast<std::uintptr_t>(region);
    g_paintHigh = g_paintLow + bytes;
}

__attribute__((noinline)) std::size_t stackDepth() {
    // Reads the painted region from its low end up to the first byte that changed.
    volatile unsigned char const* p = reinterpret_cast<unsigned char const*>(g_paintLow);
    std::size_t untouched = 0;
    while (g_paintLow + untouched < g_paintHigh && p[untouched] == kPaint) ++untouched;
    // With 65536 bytes painted and the lowest 60000 intact, the calls reached 5536 bytes deep.
    return (g_paintHigh - g_paintLow) - untouched;
}

long rssNowKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        // strtol skips the blanks after the label and stops at the unit. Without such a line the
        // result stays -1.
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

long rssPeakKiB() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace bench
