// KvURL parsing with and without the escape step, re-parsing into a used
// object, and the two percent-coding functions with buffers of every size
// around the result.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"

using namespace QZ_HTTP;
using qzfuzz::str;

namespace {

struct Parts {
    int valid;
    std::string url, protocol, host, path, filename;
    int port;
    bool operator==(Parts const& o) const {
        return valid == o.valid && url == o.url && protocol == o.protocol && host == o.host &&
               path == o.path && filename == o.filename && port == o.port;
    }
};

Parts partsOf(KvURL& u) {
    Parts p{u.isValid(),      str(u.getURL()),      str(u.getProtocol()), str(u.getHost()),
            str(u.getPath()), str(u.getFilename()), u.getPort()};
    return p;
}

void checkValid(KvURL& u, int encode) {
    Parts p = partsOf(u);
    if (!p.valid) return;
    // The canonical text names every part, the port always.
    FUZZ_CHECK(p.url ==
               p.protocol + "://" + p.host + ":" + std::to_string(p.port) + p.path + p.filename);
    FUZZ_CHECK(p.port >= 0 && p.port <= 65535);
    FUZZ_CHECK(!p.filename.empty());
    FUZZ_CHECK(!p.path.empty() && p.path.front() == '/' && p.path.back() == '/');
    for (char c : p.protocol) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (char c : p.url) FUZZ_CHECK(c != '\0' && std::strchr(KvURL::httpURLValid, c) != nullptr);
    if (encode) {
        // The escaped path and file name keep only letters, digits, "*+-./:@_" and the "%"
        // of escapes; the host and port are never escaped.
        for (char c : p.path + p.filename)
            FUZZ_CHECK(std::strchr("*+-./:@_%", c) != nullptr || (c >= '0' && c <= '9') ||
                       (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    }
    // The canonical text parses to itself.
    KvURL again(u.getURL(), 0);
    FUZZ_CHECK(again.isValid());
    FUZZ_CHECK(partsOf(again) == p);
    // A connection exists for http and https only; nothing is connected here.
    KvDownloaderConfig config;
    KvURLConnection* c = u.openConnection(&config);
    FUZZ_CHECK((c != nullptr) == (p.protocol == "http" || p.protocol == "https"));
    delete c;
}

// What URLdecode writes for src, its zero bytes included.
std::string referenceDecode(std::string const& src) {
    auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < src.size();) {
        if (src[i] == '%' && i + 2 < src.size() && hexv(src[i + 1]) >= 0 && hexv(src[i + 2]) >= 0) {
            out += static_cast<char>(hexv(src[i + 1]) * 16 + hexv(src[i + 2]));
            i += 3;
        } else {
            out += src[i++];
        }
    }
    return out;
}

std::string referenceEncode(std::string const& src) {
    static char const kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : src) {
        bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c != 0 && std::strchr("!$()*+,-._", c) != nullptr);
        if (kept) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Runs a coding function with a heap buffer of exactly len bytes, so that a write
// past it is caught; returns its result and the buffer.
template <typename F>
int code(F f, std::string const& src, unsigned int len, std::string& out) {
    std::vector<char> dst(len);
    int r = f(src.c_str(), dst.data(), len);
    out.assign(dst.data(), len);
    return r;
}

void checkCoding(std::string const& text) {
    std::string src = text.substr(0, text.find('\0'));  // the functions read up to a NUL
    std::string enc = referenceEncode(src);
    std::string out;
    unsigned int n = static_cast<unsigned int>(enc.size());
    FUZZ_CHECK(code(KvURL::toURLencode, src, n + 1, out) == 0);
    FUZZ_CHECK(out == enc + '\0');
    FUZZ_CHECK(code(KvURL::toURLencode, src, n + 7, out) == 0);
    FUZZ_CHECK(out.compare(0, n, enc) == 0 && out.find_first_not_of('\0', n) == std::string::npos);
    if (n > 0) FUZZ_CHECK(code(KvURL::toURLencode, src, n, out) == -1);
    if (n > 1) FUZZ_CHECK(code(KvURL::toURLencode, src, n / 2, out) == -1);

    std::string dec = referenceDecode(src);
    unsigned int m = static_cast<unsigned int>(dec.size());
    FUZZ_CHECK(m <= src.size());
    FUZZ_CHECK(code(KvURL::URLdecode, src, m + 1, out) == 0);
    FUZZ_CHECK(out == dec + '\0');
    if (m > 0) FUZZ_CHECK(code(KvURL::URLdecode, src, m, out) == -1);
    FUZZ_CHECK(code(KvURL::URLdecode, src, 1, out) == (m == 0 ? 0 : -1));
    // Decoding what was encoded gives the text back.
    FUZZ_CHECK(code(KvURL::URLdecode, enc, n + 1, out) == 0);
    FUZZ_CHECK(out.compare(0, src.size(), src) == 0 && out[src.size()] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::string first = fdp.ConsumeRandomLengthString(8192);
    std::string second = fdp.ConsumeRemainingBytesAsString();
    KvSimpleString a = qzfuzz::kv(first), b = qzfuzz::kv(second);

    for (int encode = 0; encode <= 1; ++encode) {
        KvURL u(a, encode);
        checkValid(u, encode);
        KvURL* made = KvURL::create(a, encode);
        FUZZ_CHECK((made != nullptr) == (u.isValid() != 0));
        if (made) FUZZ_CHECK(partsOf(*made) == partsOf(u));
        delete made;
        // A second parse into a used object: valid ones equal a fresh parse.
        KvURL fresh(b, encode);
        u.init(b, encode);
        FUZZ_CHECK(u.isValid() == fresh.isValid());
        if (fresh.isValid()) FUZZ_CHECK(partsOf(u) == partsOf(fresh));
        checkValid(u, encode);
    }
    checkCoding(first);
    return 0;
}
