#include "http/KvRequestWriter.h"

#include "http/KvRequest.h"

namespace QZ_HTTP {

namespace {

char const kAccept[] = "Accept: */*\r\n";
char const kPragma[] = "Pragma: no-cache\r\n";
char const kCacheControl[] = "Cache-Control: no-cache,no-store\r\n";

void line(std::string& out, char const* name, KvSimpleString const& value) {
    out += name;
    out += ": ";
    out.append(value.c_str(), value.length());
    out += "\r\n";
}

// The caller's line i as given; an empty value has no blank after the colon.
void callerLine(std::string& out, KvRequest const& request, int i) {
    KvSimpleString name = request.getHeaderName(i);
    KvSimpleString value = request.getHeaderValue(i);
    out.append(name.c_str(), name.length());
    out += ':';
    if (!value.empty()) {
        out += ' ';
        out.append(value.c_str(), value.length());
    }
    out += "\r\n";
}

bool named(KvRequest const& request, int i, char const* name) {
    KvSimpleString n = request.getHeaderName(i);
    size_t k = 0;
    for (; k < n.length() && name[k] != '\0'; ++k) {
        char a = n[static_cast<unsigned int>(k)];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != name[k]) return false;
    }
    return k == n.length() && name[k] == '\0';
}

KvSimpleString toSimple(std::string const& s) { return KvSimpleString(s); }

}  // namespace

const char KvRequestWriter::kChunkEnd[] = "\r\n";
const char KvRequestWriter::kLastChunk[] = "0\r\n\r\n";

KvSimpleString KvRequestWriter::write(const KvRequest& request, const Plan& plan) {
    std::string out;
    KvSimpleString method = request.getMethod();
    out.append(method.c_str(), method.length());
    out += ' ';
    out.append(plan.target.c_str(), plan.target.length());
    out += " HTTP/1.1\r\n";

    int const count = request.getHeaderCount();
    bool const ownHost = request.hasHeader("Host");
    if (ownHost) {
        for (int i = 0; i < count; ++i)
            if (named(request, i, "host")) callerLine(out, request, i);
    } else {
        line(out, "Host", plan.authority);
    }
    bool const dropProxyAuth = plan.insideTunnel;
    for (int i = 0; i < count; ++i) {
        if (named(request, i, "host")) continue;
        if (dropProxyAuth && named(request, i, "proxy-authorization")) continue;
        callerLine(out, request, i);
    }

    if (!request.replacesLibraryLine("User-Agent")) line(out, "User-Agent", plan.userAgent);
    if (!request.replacesLibraryLine("Accept")) out += kAccept;
    if (!request.replacesLibraryLine("Pragma")) out += kPragma;
    if (!request.replacesLibraryLine("Cache-Control")) out += kCacheControl;
    if (!plan.acceptEncoding.empty() && !request.hasHeader("Accept-Encoding"))
        line(out, "Accept-Encoding", plan.acceptEncoding);
    if (plan.rangeStart > 0 && !request.hasHeader("Range")) {
        out += "Range: bytes=";
        out += std::to_string(plan.rangeStart);
        out += "-\r\n";
    }
    if (!plan.proxyAuthorization.empty() && !request.hasHeader("Proxy-Authorization"))
        line(out, "Proxy-Authorization", plan.proxyAuthorization);
    if (!plan.serverAuthorization.empty() && !request.hasHeader("Authorization"))
        line(out, "Authorization", plan.serverAuthorization);
    if (plan.proxyConnection) out += "Proxy-Connection: Keep-Alive\r\n";
    out += plan.connection == KeepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
    if (plan.framing == ContentLength) {
        out += "Content-Length: ";
        out += std::to_string(plan.contentLength < 0 ? 0 : plan.contentLength);
        out += "\r\n";
    } else if (plan.framing == Chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    }
    out += "\r\n";
    return toSimple(out);
}

KvSimpleString KvRequestWriter::writeConnect(const KvRequest& request, const Plan& plan) {
    std::string out("CONNECT ");
    out.append(plan.authority.c_str(), plan.authority.length());
    out += " HTTP/1.1\r\n";
    line(out, "Host", plan.authority);
    line(out, "User-Agent", plan.userAgent);
    if (request.hasHeader("Proxy-Authorization")) {
        for (int i = 0; i < request.getHeaderCount(); ++i)
            if (named(request, i, "proxy-authorization")) callerLine(out, request, i);
    } else if (!plan.proxyAuthorization.empty()) {
        line(out, "Proxy-Authorization", plan.proxyAuthorization);
    }
    out += "Proxy-Connection: Keep-Alive\r\n\r\n";
    return toSimple(out);
}

std::string KvRequestWriter::chunkSizeLine(size_t n) {
    static char const digits[] = "0123456789abcdef";
    char text[2 * sizeof(size_t) + 2];
    size_t at = sizeof text;
    text[--at] = '\n';
    text[--at] = '\r';
    do {
        text[--at] = digits[n & 0xF];
        n >>= 4;
    } while (n != 0);
    return std::string(text + at, sizeof text - at);
}

void KvRequestWriter::appendChunk(std::string& out, const char* data, size_t n) {
    if (n == 0 || data == nullptr) return;
    out += chunkSizeLine(n);
    out.append(data, n);
    out += kChunkEnd;
}

}  // namespace QZ_HTTP
