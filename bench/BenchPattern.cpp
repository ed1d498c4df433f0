/*
 * Generates a deterministic byte stream, compares buffers with it and writes files filled from it.
 * One fill routine derives any range from its offset alone, and the check and the file writer call
 * it block by block from offset 0. No state is kept between calls, so equal offsets give equal
 * bytes.
 */
#include "BenchPattern.h"

#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// splitmix64 of the word index: fast, and any 8-byte word is computed on its own.
std::uint64_t word(std::uint64_t index) {
    std::uint64_t z = index + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Bytes compared or written per step: small enough to stay in the first-level cache.
const std::size_t kBlock = 16 * 1024;

}  // namespace

// Offset 5 with n 20 takes bytes 5 to 7 of word 0, then words 1 and 2 whole, then one byte of word
// 3.
void patternFill(std::uint64_t offset, unsigned char* out, std::size_t n) {
    std::size_t i = 0;
    if (offset % 8 != 0) {  // the rest of the first, partly covered word
        std::uint64_t w = word(offset / 8);
        unsigned char bytes[8];
        std::memcpy(bytes, &w, 8);
        for (unsigned k = offset % 8; k < 8 && i < n; ++k) out[i++] = bytes[k];
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = word((offset + i) / 8);
        std::memcpy(out + i, &w, 8);
    }
    // Whenever bytes remain here, offset + i lies on a word boundary, so the tail starts at byte 0
    // of its word.
    if (i < n) {
        std::uint64_t w = word((offset + i) / 8);
        std::memcpy(out + i, &w, n - i);
    }
}

bool patternCheck(unsigned char const* buf, std::size_t n) {
    unsigned char expected[kBlock];
    for (std::size_t done = 0; done < n; done += kBlock) {
        std::size_t step = n - done < kBlock ? n - done : kBlock;
        patternFill(done, expected, step);
        if (std::memcmp(expected, buf + done, step) != 0) return false;
    }
    return true;
}

bool patternWriteFiles(std::string const& dir, std::vector<std::size_t> const& sizes) {
    std::vector<unsigned char> block(1 << 20);
    for (std::size_t size : sizes) {
        std::string path = dir + "/body-" + sizeName(size);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = true;
        for (std::size_t done = 0; ok && done < size; done += block.size()) {
            std::size_t step = size - done < block.size() ? size - done : block.size();
            patternFill(done, block.data(), step);
            ok = std::fwrite(block.data(), 1, step, f) == step;
        }
        // fclose stands first in the condition so that the file is closed even after a failed
        // write.
        ok = std::fclose(f) == 0 && ok;
        if (!ok) return false;
    }
    return true;
}

// 1536 stays "1536", since only exact multiples are shortened; 1536 KiB becomes "1536K".
std::string sizeName(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + "M";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + "K";
    return std::to_string(bytes);
}

}  // namespace bench
