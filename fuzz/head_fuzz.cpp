// The response header parser on random header blocks: every query, parsing
// into a used parser against a fresh one, names looked up in any case, the
// challenges filed only for 401 and 407 and only under their own scheme word,
// and a model written here for the status line, the header lines (bare LF line
// ends, folded lines) and the framing (Content-Length, Transfer-Encoding).

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "base/KvQoDownloadUtil.h"
#include "http/KvHttpHeadPhaser.h"
#include "http/KvResponse.h"

using namespace QZ_HTTP;
using qzfuzz::kv;
using qzfuzz::str;

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(std::string const& s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The line at `at` up to its LF, without the LF and a CR before it; false when no LF comes.
bool takeLine(std::string const& text, size_t& at, std::string& line) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) return false;
    size_t end = lf > at && text[lf - 1] == '\r' ? lf - 1 : lf;
    line = text.substr(at, end - at);
    at = lf + 1;
    return true;
}

struct Model {
    bool statusOk = false;
    int code = 0;
    std::string version, reason;
    // The header lines as the parser should store them: names and values trimmed, a
    // folded line joined to the value before it with one space.
    std::vector<std::pair<std::string, std::string>> fields;
};

Model modelOf(std::string const& text) {
    Model m;
    size_t at = 0;
    std::string status;
    if (!takeLine(text, at, status)) return m;
    size_t sp = status.find(' ');
    if (sp == std::string::npos || status.size() < sp + 4) return m;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (status[i] < '0' || status[i] > '9') return m;
        m.code = m.code * 10 + (status[i] - '0');
    }
    if (status.size() > sp + 4 && status[sp + 4] != ' ') return m;
    m.statusOk = true;
    m.version = status.substr(0, sp);
    m.reason = status.size() > sp + 4 ? status.substr(sp + 5) : "";
    std::string line;
    while (takeLine(text, at, line) && !line.empty()) {
        if ((line[0] == ' ' || line[0] == '\t') && !m.fields.empty()) {
            std::string more = trim(line);
            std::string& value = m.fields.back().second;
            if (!more.empty()) value += (value.empty() ? "" : " ") + more;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        m.fields.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
    }
    return m;
}

// Whether Content-Length (all digits, every value the same, 63 bits) and Transfer-Encoding
// ("chunked" alone, empty list elements aside) leave the head valid; sets the length and
// the coding when they do.
bool framingOk(Model const& m, long long& length, bool& hasLength, bool& chunked) {
    length = 0;
    hasLength = false;
    int codings = 0;
    bool onlyChunked = true;
    for (auto const& f : m.fields) {
        // Names are compared up to a NUL, as the parser compares them.
        std::string name = lower(f.first.substr(0, f.first.find('\0')));
        if (name != "content-length" && name != "transfer-encoding") continue;
        std::string rest = f.second;
        for (;;) {
            size_t comma = rest.find(',');
            std::string item = trim(rest.substr(0, comma));
            if (name == "content-length") {
                if (item.empty() || item.size() > 19) return false;
                for (char c : item)
                    if (c < '0' || c > '9') return false;
                unsigned long long v = std::stoull(item);
                if (v > 9223372036854775807ULL) return false;
                if (hasLength && static_cast<long long>(v) != length) return false;
                length = static_cast<long long>(v);
                hasLength = true;
            } else if (!item.empty()) {
                ++codings;
                onlyChunked = onlyChunked && lower(item) == "chunked";
            }
            if (comma == std::string::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    chunked = codings == 1 && onlyChunked;
    return codings == 0 || chunked;
}

// Names of the header lines of text, as the parser should have stored them.
std::vector<std::string> namesIn(std::string const& text) {
    std::vector<std::string> names;
    for (auto const& f : modelOf(text).fields) names.push_back(f.first);
    return names;
}

struct Answers {
    int valid, code, length, range, chunked;
    std::string version, reason, etag, modified, location;
    std::vector<std::string> auth, proxyAuth, props;
    bool operator==(Answers const& o) const {
        return valid == o.valid && code == o.code && length == o.length && range == o.range &&
               chunked == o.chunked && version == o.version && reason == o.reason &&
               etag == o.etag && modified == o.modified && location == o.location &&
               auth == o.auth && proxyAuth == o.proxyAuth && props == o.props;
    }
};

Answers ask(KvHttpHeadPhaser& h, std::vector<std::string> const& names) {
    Answers a;
    a.valid = h.isValid();
    a.code = h.getResponseCode();
    a.length = h.getContentLength();
    a.range = h.getContentRange();
    a.chunked = h.isChunked();
    a.version = str(h.getHttpVersion());
    a.reason = str(h.getResponseString());
    a.etag = str(h.getEtag());
    a.modified = str(h.getLastModified());
    a.location = str(h.getLocation());
    for (int i = -1; i <= 5; ++i) {
        a.auth.push_back(str(h.getAuthHeader(i)));
        a.proxyAuth.push_back(str(h.getProxyAuthHeader(i)));
    }
    for (std::string const& n : names) a.props.push_back(str(h.getProperty(kv(n))));
    return a;
}

void checkAnswers(KvHttpHeadPhaser& h, std::string const& text) {
    std::vector<std::string> names = namesIn(text);
    Answers a = ask(h, names);
    FUZZ_CHECK(a.valid == 0 || a.valid == 1);
    FUZZ_CHECK(a.chunked == 0 || a.chunked == 1);
    // Slots 0 and beyond 3 never hold a challenge.
    FUZZ_CHECK(a.auth[0].empty() && a.auth[1].empty() && a.auth[5].empty() && a.auth[6].empty());
    FUZZ_CHECK(a.proxyAuth[0].empty() && a.proxyAuth[1].empty() && a.proxyAuth[5].empty() &&
               a.proxyAuth[6].empty());
    if (!a.valid) {
        // Refused only for its status line or its framing.
        Model const m = modelOf(text);
        long long length = 0;
        bool hasLength = false, chunked = false;
        FUZZ_CHECK(!m.statusOk || !framingOk(m, length, hasLength, chunked));
        FUZZ_CHECK(a.code == 0 && a.length == 0 && a.range == 0 && a.chunked == 0);
        FUZZ_CHECK(a.version.empty() && a.reason.empty() && a.location.empty());
        for (std::string const& p : a.props) FUZZ_CHECK(p.empty());
        FUZZ_CHECK(h.getFieldCount() == 0 && h.getFieldName(0).empty());
        return;
    }
    FUZZ_CHECK(a.code >= 0 && a.code <= 999);
    FUZZ_CHECK(a.version.find(' ') == std::string::npos);
    // Names are looked up without regard to case; values come back trimmed.
    for (size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(str(h.getProperty(kv(upper(names[i])))) == a.props[i]);
        FUZZ_CHECK(str(h.getProperty(kv(lower(names[i])))) == a.props[i]);
        std::string const& v = a.props[i];
        if (!v.empty()) {
            FUZZ_CHECK(v.front() != ' ' && v.front() != '\t' && v.back() != ' ' &&
                       v.back() != '\t');
            FUZZ_CHECK(v.find('\n') == std::string::npos);
        }
    }
    // The model: the status line, the framing, and the value of every name asked (the
    // first line of that name; names are compared up to a NUL, as strcmp would, so a
    // query holding one is skipped).
    Model const m = modelOf(text);
    FUZZ_CHECK(m.statusOk);
    FUZZ_CHECK(a.code == m.code && a.version == m.version && a.reason == m.reason);
    long long length = 0;
    bool hasLength = false, chunked = false;
    FUZZ_CHECK(framingOk(m, length, hasLength, chunked));
    FUZZ_CHECK(h.getContentLength64() == length && h.hasContentLength() == (hasLength ? 1 : 0));
    FUZZ_CHECK(a.chunked == (chunked ? 1 : 0));
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].find('\0') != std::string::npos) continue;
        for (auto const& f : m.fields) {
            if (lower(f.first.substr(0, f.first.find('\0'))) == lower(names[i])) {
                FUZZ_CHECK(a.props[i] == f.second);
                break;
            }
        }
    }
    // Every header line in order, as the model has them, and a response filled from the
    // head holds the same lines and status line.
    FUZZ_CHECK(h.getFieldCount() == m.fields.size());
    KvResponse response;
    response.setHead(h);
    FUZZ_CHECK(response.getStatus() == m.code && str(response.getReason()) == m.reason);
    FUZZ_CHECK(response.getHeaderCount() == static_cast<int>(m.fields.size()));
    for (unsigned int i = 0; i < m.fields.size(); ++i) {
        FUZZ_CHECK(str(h.getFieldName(i)) == m.fields[i].first);
        FUZZ_CHECK(str(h.getFieldValue(i)) == m.fields[i].second);
        FUZZ_CHECK(str(response.getHeaderName(static_cast<int>(i))) == m.fields[i].first);
        FUZZ_CHECK(str(response.getHeaderValue(static_cast<int>(i))) == m.fields[i].second);
    }
    FUZZ_CHECK(h.getFieldName(h.getFieldCount()).empty());
    // Challenges only for their status, each under the scheme word it begins with.
    char const* words[4] = {"", "ntlm", "digest", "basic"};
    for (int scheme = 1; scheme <= 3; ++scheme) {
        std::string const& w = a.auth[scheme + 1];
        std::string const& p = a.proxyAuth[scheme + 1];
        if (a.code != 401) FUZZ_CHECK(w.empty());
        if (a.code != 407) FUZZ_CHECK(p.empty());
        if (!w.empty()) FUZZ_CHECK(lower(w).compare(0, strlen(words[scheme]), words[scheme]) == 0);
        if (!p.empty()) FUZZ_CHECK(lower(p).compare(0, strlen(words[scheme]), words[scheme]) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::string first = fdp.ConsumeRandomLengthString(64 * 1024);
    std::string second = fdp.ConsumeRemainingBytesAsString();

    KvHttpHeadPhaser h(kv(first));
    checkAnswers(h, first);
    Answers firstAnswers = ask(h, namesIn(first));

    // A second header parsed into the used parser answers as a fresh parser, once
    // valid; an invalid one leaves the parser invalid.
    KvHttpHeadPhaser fresh(kv(second));
    h.init(kv(second));
    checkAnswers(h, second);
    std::vector<std::string> names = namesIn(second);
    Answers used = ask(h, names);
    Answers clean = ask(fresh, names);
    FUZZ_CHECK(used.valid == clean.valid);
    if (clean.valid) FUZZ_CHECK(used == clean);

    // Parsing the first text again gives the first answers again.
    h.init(kv(first));
    if (firstAnswers.valid) FUZZ_CHECK(ask(h, namesIn(first)) == firstAnswers);
    return 0;
}
