// KvURL parsing with and without the escape step (the host and port checked
// against a model of the authority), re-parsing into a used object, and the two
// percent-coding functions with buffers of every size around the result.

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

// The host and port of the authority of text (the part between "://" and the next "/"),
// read as RFC 3986 does: the host follows the last "@", the user information before it
// holds no brackets, a bracketed literal is followed by nothing or ":" and the port, a
// host of another form holds no bracket, and the port is digits of value 1 to 65535 or
// empty (the scheme's default). ok is false when the authority breaks these rules.
struct Authority {
    bool ok = false;
    std::string host;
    int port = 0;
};

Authority referenceAuthority(KvSimpleString const& input) {
    Authority r;
    std::string t = str(KvQoDownloadUtil::strTrim(input));
    size_t sep = t.find("://");
    std::string scheme = sep == std::string::npos ? "http" : t.substr(0, sep);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t begin = sep == std::string::npos ? 0 : sep + 3;
    size_t end = t.find('/', begin);
    if (end == std::string::npos) return r;
    std::string authority = t.substr(begin, end - begin);
    size_t at = authority.rfind('@');
    std::string hostPort = authority;
    if (at != std::string::npos) {
        if (authority.substr(0, at).find_first_of("[]") != std::string::npos) return r;
        hostPort = authority.substr(at + 1);
    }
    std::string rest;
    if (!hostPort.empty() && hostPort[0] == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string::npos) return r;
        r.host = hostPort.substr(0, close + 1);
        rest = hostPort.substr(close + 1);
    } else {
        size_t colon = hostPort.find(':');
        r.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) rest = hostPort.substr(colon);
        if (r.host.find_first_of("[]") != std::string::npos) return r;
    }
    if (!rest.empty() && rest[0] != ':') return r;
    std::string digits = rest.empty() ? std::string() : rest.substr(1);
    if (digits.empty()) {
        r.port = scheme == "https" ? 443 : 80;
    } else {
        if (digits.find_first_not_of("0123456789") != std::string::npos) return r;
        digits.erase(0, digits.find_first_not_of('0'));
        if (digits.empty() || digits.size() > 5 || std::stol(digits) > 65535) return r;
        r.port = static_cast<int>(std::stol(digits));
    }
    r.ok = true;
    return r;
}

void checkValid(KvURL& u, int encode, KvSimpleString const& input) {
    Parts p = partsOf(u);
    // An authority that breaks the rules makes the URL invalid; a valid URL has the
    // host and port the rules give, and no user information anywhere.
    Authority expected = referenceAuthority(input);
    if (!expected.ok) FUZZ_CHECK(!p.valid);
    if (!p.valid) return;
    FUZZ_CHECK(p.host == expected.host);
    FUZZ_CHECK(p.port == expected.port);
    FUZZ_CHECK(p.host.find('@') == std::string::npos);
    // The canonical text names every part, the port always.
    FUZZ_CHECK(p.url ==
               p.protocol + "://" + p.host + ":" + std::to_string(p.port) + p.path + p.filename);
    FUZZ_CHECK(p.port >= 1 && p.port <= 65535);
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
        checkValid(u, encode, a);
        KvURL* made = KvURL::create(a, encode);
        FUZZ_CHECK((made != nullptr) == (u.isValid() != 0));
        if (made) FUZZ_CHECK(partsOf(*made) == partsOf(u));
        delete made;
        // A second parse into a used object: valid ones equal a fresh parse.
        KvURL fresh(b, encode);
        u.init(b, encode);
        FUZZ_CHECK(u.isValid() == fresh.isValid());
        if (fresh.isValid()) FUZZ_CHECK(partsOf(u) == partsOf(fresh));
        checkValid(u, encode, b);
    }
    checkCoding(first);
    return 0;
}
