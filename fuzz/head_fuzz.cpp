// The response header parser on random header blocks: every query, parsing
// into a used parser against a fresh one, names looked up in any case, the
// challenges filed only for 401 and 407 and only under their own scheme word.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/KvQoDownloadUtil.h"
#include "http/KvHttpHeadPhaser.h"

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

// Names of the header lines of text, as the parser should have stored them.
std::vector<std::string> namesIn(std::string const& text) {
    std::vector<std::string> names;
    size_t start = text.find("\r\n");
    if (start == std::string::npos) return names;
    start += 2;
    while (start + 1 < text.size()) {
        size_t colon = text.find(':', start);
        size_t end = text.find("\r\n", start);
        if (colon == std::string::npos || end == std::string::npos || colon >= end) break;
        names.push_back(str(KvQoDownloadUtil::strTrim(kv(text.substr(start, colon - start)))));
        start = end + 2;
    }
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
        FUZZ_CHECK(a.code == 0 && a.length == 0 && a.range == 0 && a.chunked == 0);
        FUZZ_CHECK(a.version.empty() && a.reason.empty() && a.location.empty());
        for (std::string const& p : a.props) FUZZ_CHECK(p.empty());
        return;
    }
    FUZZ_CHECK(a.code >= -99 && a.code <= 999);
    FUZZ_CHECK(a.version.find(' ') == std::string::npos);
    // Names are looked up without regard to case; values come back trimmed.
    for (size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(str(h.getProperty(kv(upper(names[i])))) == a.props[i]);
        FUZZ_CHECK(str(h.getProperty(kv(lower(names[i])))) == a.props[i]);
        std::string const& v = a.props[i];
        if (!v.empty()) {
            FUZZ_CHECK(v.front() != ' ' && v.front() != '\t' && v.back() != ' ' &&
                       v.back() != '\t');
            FUZZ_CHECK(v.find("\r\n") == std::string::npos);
        }
    }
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
