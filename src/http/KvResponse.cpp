#include "http/KvResponse.h"

#include "base/KvConvert.h"
#include "http/KvHttpHeadPhaser.h"

namespace QZ_HTTP {

KvResponse::KvResponse() { clear(); }

void KvResponse::clear() {
    status = 0;
    reason.clear();
    version = 0;
    lines.clear();
    url.clear();
    bodyBytes = 0;
    wireBytes = 0;
    connectFailure = ConnectOk;
    authErrorText.clear();
}

int KvResponse::versionNumber(const KvSimpleString& text) {
    std::string t = text.str();
    if (t.compare(0, 5, "HTTP/") != 0 || t.size() < 6 || !isAsciiDigit(t[5])) return 0;
    int major = t[5] - '0';
    if (t.size() == 6) return major * 10;
    if (t.size() == 8 && t[6] == '.' && isAsciiDigit(t[7])) return major * 10 + (t[7] - '0');
    return 0;
}

void KvResponse::setHead(KvHttpHeadPhaser& head) {
    // The lines straight from the head's own text, one copy each.
    setHead(head.getResponseCode(), head.getResponseString(), head.getHttpVersion(), {});
    unsigned int const n = head.getFieldCount();
    lines.reserve(n);
    for (unsigned int i = 0; i < n; ++i)
        lines.emplace_back(std::string(head.fieldName(i)), std::string(head.fieldValue(i)));
}

void KvResponse::setHead(int code, const KvSimpleString& text, const KvSimpleString& versionText,
                         const std::vector<std::pair<KvSimpleString, KvSimpleString>>& fields) {
    status = code;
    reason = text.str();
    version = versionNumber(versionText);
    lines.clear();
    lines.reserve(fields.size());
    for (auto const& f : fields) lines.emplace_back(f.first.str(), f.second.str());
}

void KvResponse::setURL(const KvSimpleString& u) { url = u.str(); }

void KvResponse::setBodyBytes(long long bytes) { bodyBytes = bytes; }

void KvResponse::setWireBytes(long long bytes) { wireBytes = bytes; }

void KvResponse::addBodyBytes(long long bytes) { bodyBytes += bytes; }

void KvResponse::setConnectFailure(int failure) { connectFailure = failure; }

void KvResponse::setAuthErrorText(const KvSimpleString& text) {
    authErrorText.assign(text.c_str(), text.length());
}

int KvResponse::getStatus() const { return status; }

KvSimpleString KvResponse::getReason() const { return KvSimpleString(reason); }

int KvResponse::getVersion() const { return version; }

int KvResponse::_find(const char* name, size_t from) const {
    if (name == nullptr) return -1;
    for (size_t i = from; i < lines.size(); ++i)
        if (sameTextNoCase(lines[i].first, name)) return static_cast<int>(i);
    return -1;
}

KvSimpleString KvResponse::getHeader(const char* name) const {
    int i = _find(name, 0);
    return i >= 0 ? KvSimpleString(lines[static_cast<size_t>(i)].second) : KvSimpleString();
}

std::vector<KvSimpleString> KvResponse::getHeaders(const char* name) const {
    std::vector<KvSimpleString> out;
    for (int i = _find(name, 0); i >= 0; i = _find(name, static_cast<size_t>(i) + 1))
        out.emplace_back(lines[static_cast<size_t>(i)].second);
    return out;
}

int KvResponse::getHeaderCount() const { return static_cast<int>(lines.size()); }

KvSimpleString KvResponse::getHeaderName(int i) const {
    if (i < 0 || i >= getHeaderCount()) return KvSimpleString();
    return KvSimpleString(lines[static_cast<size_t>(i)].first);
}

KvSimpleString KvResponse::getHeaderValue(int i) const {
    if (i < 0 || i >= getHeaderCount()) return KvSimpleString();
    return KvSimpleString(lines[static_cast<size_t>(i)].second);
}

KvSimpleString KvResponse::getURL() const { return KvSimpleString(url); }

long long KvResponse::getBodyBytes() const { return bodyBytes; }

long long KvResponse::getWireBytes() const { return wireBytes; }

int KvResponse::getConnectFailure() const { return connectFailure; }

KvSimpleString KvResponse::getAuthErrorText() const {
    return KvSimpleString(authErrorText.c_str(), static_cast<unsigned int>(authErrorText.size()));
}

}  // namespace QZ_HTTP
