/*
 * Compresses a string held in memory into one stream of a content coding, using zlib, brotli or
 * zstd. The gzip, zlib and raw deflate variants share one helper and differ only in the window
 * bits they pass it; encode picks an encoder by name and uses its default level. Encoder errors
 * are recorded as gtest failures, not thrown, so the caller carries on with whatever string it
 * gets back.
 */
#include "support/ContentCodings.h"

#include <gtest/gtest.h>
#include <zlib.h>

#ifdef QZHTTP_HAVE_BROTLI
#include <brotli/encode.h>
#endif
#ifdef QZHTTP_HAVE_ZSTD
#include <zstd.h>
#endif

namespace qztest {

namespace {

std::string deflateWith(std::string const& data, int level, int windowBits) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2";
        return std::string();
    }
    // deflateBound covers the worst case for these settings, so a single Z_FINISH call has room to
    // end the stream; total_out then trims the spare bytes.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    EXPECT_EQ(Z_STREAM_END, rc);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string gzipOf(std::string const& data, int level) {
    // zlib reads the wrapper from windowBits: with MAX_WBITS at 15, 31 means gzip, 15 zlib and -15
    // bare deflate.
    return deflateWith(data, level, 16 + MAX_WBITS);
}
std::string zlibOf(std::string const& data, int level) {
    return deflateWith(data, level, MAX_WBITS);
}
std::string rawDeflateOf(std::string const& data, int level) {
    return deflateWith(data, level, -MAX_WBITS);
}

std::string brotliOf(std::string const& data, int quality) {
#ifdef QZHTTP_HAVE_BROTLI
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // The bound is 0 when it would overflow size_t, hence the fallback. size then goes in as the
    // capacity and comes back as the length written.
    std::string out(size != 0 ? size : data.size() + 1024, '\0');
    size = out.size();
    bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), reinterpret_cast<uint8_t const*>(data.data()),
                                    &size, reinterpret_cast<uint8_t*>(&out[0]));
    EXPECT_TRUE(ok);
    out.resize(ok ? size : 0);
    return out;
#else
    (void)data;
    (void)quality;
    ADD_FAILURE() << "built without brotli";
    return std::string();
#endif
}

std::string zstdOf(std::string const& data, int windowLog) {
#ifdef QZHTTP_HAVE_ZSTD
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    if (windowLog > 0) {
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
        ZSTD_CCtx_setPledgedSrcSize(cctx, ZSTD_CONTENTSIZE_UNKNOWN);
    }
    std::string out;
    std::string block(ZSTD_CStreamOutSize(), '\0');
    // A first call that does not end the frame keeps its size unknown.
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
        size_t left;
        // ZSTD_e_continue repeats until the input is consumed, ZSTD_e_end until nothing is left to
        // flush. Each round appends only the o.pos bytes it wrote; empty data still gets a frame
        // from the ZSTD_e_end pass.
        do {
            ZSTD_outBuffer o = {&block[0], block.size(), 0};
            left = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(left)) {
                ADD_FAILURE() << ZSTD_getErrorName(left);
                left = 0;
            }
            out.append(block, 0, o.pos);
        } while (mode == ZSTD_e_continue ? in.pos < in.size : left != 0);
    }
    ZSTD_freeCCtx(cctx);
    return out;
#else
    (void)data;
    (void)windowLog;
    ADD_FAILURE() << "built without zstd";
    return std::string();
#endif
}

std::string encode(std::string const& coding, std::string const& data) {
    if (coding == "gzip") return gzipOf(data);
    if (coding == "deflate") return zlibOf(data);
    if (coding == "raw-deflate") return rawDeflateOf(data);
    if (coding == "br") return brotliOf(data);
    if (coding == "zstd") return zstdOf(data);
    ADD_FAILURE() << "no encoder for " << coding;
    return std::string();
}

}  // namespace qztest
