#include "qzget/options.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/KvConvert.h"
#include "qzget/exitcode.h"
#include "qzget/text.h"

#ifndef QZGET_VERSION
#define QZGET_VERSION "unknown"
#endif

using QZ_HTTP::KvDownloaderConfig;

namespace qzget {

namespace {

// ---- what each option does to the options

// An option without a value that turns one flag on.
template <bool Options::*F>
bool setFlag(Options& o, char const*) {
    return o.*F = true;
}

bool setOutput(Options& o, char const* arg) {
    OutputSlot slot;
    slot.file = arg;
    o.outputs.push_back(slot);
    return true;
}
bool setRemoteName(Options& o, char const*) {
    OutputSlot slot;
    slot.remoteName = true;
    o.outputs.push_back(slot);
    return true;
}
bool setDumpHeader(Options& o, char const* arg) {
    o.dumpHeader = arg;
    return !o.dumpHeader.empty();
}
bool setUser(Options& o, char const* arg) {
    splitCredentials(arg, o.user, o.password);
    return o.hasUser = true;
}
// An empty value: no proxy, the environment's included.
bool setProxy(Options& o, char const* arg) {
    o.proxy = arg;
    o.proxySetting = ProxySetting();
    o.noProxy = o.proxy.empty();
    return o.noProxy || parseProxy(o.proxy, o.proxySetting);
}
bool setSocks(Options& o, char const* arg) {
    o.noProxy = false;
    o.proxy = std::string("socks5://") + arg;
    o.proxySetting = ProxySetting();
    if (!parseProxy(o.proxy, o.proxySetting)) return false;
    o.proxySetting.socksVersion = 0;  // any SOCKS version: the library tries 4, then 5
    return true;
}
bool setProxyUser(Options& o, char const* arg) {
    splitCredentials(arg, o.proxyUser, o.proxyPassword);
    return o.hasProxyUser = true;
}
bool setAgent(Options& o, char const* arg) {
    o.agent = arg;
    return true;
}
bool setMaxTime(Options& o, char const* arg) {
    return parseNumber(arg, 0, 86400L * 365, o.maxTime);
}
bool setConnectTimeout(Options& o, char const* arg) {
    return parseNumber(arg, 0, 86400L * 365, o.connectTimeout);
}
bool setRetry(Options& o, char const* arg) { return parseNumber(arg, 0, LONG_MAX, o.retries); }
bool setMaxRedirs(Options& o, char const* arg) { return parseNumber(arg, 0, 1000, o.maxRedirs); }
// "-": resume at the end of the output file. A number N: resume at byte N, which qzget can
// do only where the output file ends (checked per URL); 0 asks for the whole body.
bool setContinueAt(Options& o, char const* arg) {
    long value = -1;
    if (std::strcmp(arg, "-") != 0 && !parseNumber(arg, 0, LONG_MAX, value)) return false;
    o.resume = value != 0;
    o.resumeAt = value;
    return true;
}
// As curl: more than the most is the most, 0 the default; a negative number is refused.
bool setParallelMax(Options& o, char const* arg) {
    long value = 0;
    if (!parseNumber(arg, 0, LONG_MAX, value)) return false;
    o.parallelMax = value == 0 ? kDefaultParallelMax : std::min(value, kMostParallel);
    return true;
}
bool setCACert(Options& o, char const* arg) {
    o.caFile = arg;
    return true;
}
bool setAuth(Options& o, char const* arg) {
    if (std::strcmp(arg, "classic") == 0) {
        o.authProfile = KvDownloaderConfig::ClassicAuth;
    } else if (std::strcmp(arg, "modern") == 0) {
        o.authProfile = KvDownloaderConfig::ModernAuth;
    } else {
        return false;
    }
    return true;
}

bool setMethod(Options& o, char const* arg) {
    o.method = arg;
    return QZ_HTTP::KvRequest::isToken(arg);
}
// A word that is no header line at all is dropped with a warning, as curl drops it; one
// the library would refuse is a bad value.
bool setHeaderLine(Options& o, char const* arg) {
    HeaderLine line;
    HeaderWord kind = parseHeaderLine(arg, line);
    if (kind == HeaderWord::Line) o.headers.push_back(line);
    if (kind == HeaderWord::Ignored) o.ignoredHeaders = true;
    return kind != HeaderWord::Refused;
}
template <DataPart::Kind K>
bool addData(Options& o, char const* arg) {
    o.data.push_back(DataPart{K, arg});
    return true;
}
bool setUpload(Options& o, char const* arg) {
    o.uploads.push_back(arg);
    return *arg != '\0';
}
bool setWriteOut(Options& o, char const* arg) {
    o.writeOut = arg;
    return true;
}
// --anyauth, --basic, --digest, --ntlm, --negotiate: the last one given counts.
template <int Schemes, bool Preemptive>
bool setAuthSchemes(Options& o, char const*) {
    o.authSchemes = Schemes;
    o.preemptiveBasic = Preemptive;
    o.negotiate = (Schemes & KvDownloaderConfig::AuthNegotiate) != 0;
    return true;
}

// --http1.1, --http2, --http2-prior-knowledge: the last one given counts.
template <int Version>
bool setHttpVersion(Options& o, char const*) {
    o.httpVersion = Version;
    return true;
}

// ---- the option table

// What of an option's value a usage error may show (credentials never), and what of it
// is overwritten in the command line once read.
enum class Shown {
    Value,     // all of it
    Proxy,     // the proxy URL with everything before its "@" as ***
    Password,  // USER:PASS with PASS as ***
    Name,      // "Name: value" with the value as *** (a token, say)
};

struct OptionInfo {
    char shortName;        // 0: long form only
    char const* longName;  // with its "--"
    char const* argName;   // null: the option takes no argument
    char const* help;
    bool (*apply)(Options&, char const*);  // false: a bad value
    Shown shown = Shown::Value;
};

// In the order of --help and the man page. A new option is a setter above and a row here,
// and its entry in the man page (a test holds the man page to --help).
OptionInfo const kOptions[] = {
    {'o', "--output", "FILE", "write the body to FILE (\"-\": standard output); one per URL",
     setOutput},
    {'O', "--remote-name", nullptr, "write the body to the URL's file name; one per URL",
     setRemoteName},
    {'J', "--remote-header-name", nullptr,
     "with -O: the file name of Content-Disposition; an existing file stays (23)",
     setFlag<&Options::remoteHeaderName>},
    {'i', "--include", nullptr, "put the response heads in the output before the body",
     setFlag<&Options::include>},
    {'D', "--dump-header", "FILE", "write the response heads to FILE (\"-\": standard output)",
     setDumpHeader},
    {'v', "--verbose", nullptr, "show request (\"> \") and response (\"< \") heads on stderr",
     setFlag<&Options::verbose>},
    {'s', "--silent", nullptr, "no progress meter and no error message", setFlag<&Options::silent>},
    {'S', "--show-error", nullptr, "with -s: still print the error message",
     setFlag<&Options::showError>},
    {'f', "--fail", nullptr, "HTTP status 400 or above: exit 22 (401 and 407: 67), no body written",
     setFlag<&Options::fail>},
    {'w', "--write-out", "FORMAT",
     "after each URL write FORMAT (%{http_code} ..., @FILE) to standard output", setWriteOut},
    {'X', "--request", "METHOD", "the request's method (default: GET, or that of -I, -d, -T)",
     setMethod},
    {'H', "--header", "LINE", "add \"Name: value\" to the request; \"Name:\" removes that line",
     setHeaderLine, Shown::Name},
    {'I', "--head", nullptr, "HEAD: only the response head, written to the output",
     setFlag<&Options::head>},
    {'d', "--data", "DATA", "POST DATA as a form (@FILE: its bytes but CR and LF); joined with &",
     addData<DataPart::Form>},
    {0, "--data-raw", "DATA", "as -d, but @ is no file", addData<DataPart::Raw>},
    {0, "--data-binary", "DATA", "as -d, but @FILE is sent as it is", addData<DataPart::Binary>},
    {0, "--json", "DATA", "POST DATA as JSON (@FILE as --data-binary); joined without &",
     addData<DataPart::Json>},
    {'T', "--upload-file", "FILE", "PUT FILE (\"-\": standard input, chunked); one per URL",
     setUpload},
    {'u', "--user", "USER:PASS", "credentials for the server: Basic up front, then any scheme",
     setUser, Shown::Password},
    {0, "--anyauth", nullptr, "with -u: nothing up front, answer the 401 with the best scheme",
     setAuthSchemes<KvDownloaderConfig::AuthAll, false>},
    {0, "--basic", nullptr, "with -u: Basic only",
     setAuthSchemes<KvDownloaderConfig::AuthBasic, true>},
    {0, "--digest", nullptr, "with -u: Digest only",
     setAuthSchemes<KvDownloaderConfig::AuthDigest, false>},
    {0, "--ntlm", nullptr, "with -u: NTLM only",
     setAuthSchemes<KvDownloaderConfig::AuthNtlm, false>},
    {0, "--negotiate", nullptr,
     "Negotiate (Kerberos) only; -u : uses the ticket cache, -u USER:PASS gets a ticket",
     setAuthSchemes<KvDownloaderConfig::AuthNegotiate, false>},
    {'x', "--proxy", "URL",
     "proxy: [http|socks4|socks4a|socks5|socks5h]://[USER:PASS@]HOST[:PORT]; \"\": none", setProxy,
     Shown::Proxy},
    {0, "--socks", "HOST:PORT", "SOCKS 4 or 5 proxy (the version the proxy speaks)", setSocks,
     Shown::Proxy},
    {'U', "--proxy-user", "USER:PASS", "credentials for the proxy", setProxyUser, Shown::Password},
    {0, "--proxy-negotiate", nullptr,
     "the proxy's Negotiate (Kerberos) only; -U : uses the ticket cache",
     setFlag<&Options::proxyNegotiate>},
    {'A', "--user-agent", "TEXT", "User-Agent text", setAgent},
    {'m', "--max-time", "SECONDS", "bound on each URL's whole transfer (default: none)",
     setMaxTime},
    {0, "--connect-timeout", "SECONDS",
     "time-out of the connect and of each wait for the peer (default: none)", setConnectTimeout},
    {0, "--retry", "N",
     "retry N times on connect failures, time-outs, 408, 429 and 5xx (1 s, 2 s, 4 s, ... 600 s)",
     setRetry},
    {'L', "--location", nullptr, "follow redirects (301, 302, 303, 307, 308)",
     setFlag<&Options::location>},
    {0, "--max-redirs", "N", "with -L: follow at most N redirects (default: 10)", setMaxRedirs},
    {'C', "--continue-at", "-|N",
     "resume: append the rest of the body to the output file (N: only where it ends)",
     setContinueAt},
    {'Z', "--parallel", nullptr, "fetch the URLs at once, each with its own output and exit code",
     setFlag<&Options::parallel>},
    {0, "--parallel-max", "N", "with -Z: at most N transfers at once (default 50, at most 300)",
     setParallelMax},
    {0, "--compressed", nullptr,
     "ask for a compressed body (gzip, deflate, br, zstd) and write it decoded",
     setFlag<&Options::compressed>},
    {0, "--cacert", "FILE", "https: trust the CAs of this PEM file instead of the system's",
     setCACert},
    {'k', "--insecure", nullptr, "https: accept any certificate (no chain or host check)",
     setFlag<&Options::insecure>},
    {0, "--http1.1", nullptr, "HTTP/1.1 only (the default)",
     setHttpVersion<KvDownloaderConfig::Http11>},
    {0, "--http2", nullptr, "https: offer HTTP/2 by ALPN and use it when the server picks it",
     setHttpVersion<KvDownloaderConfig::Http2>},
    {0, "--http2-prior-knowledge", nullptr, "HTTP/2 without TLS too (the server must speak it)",
     setHttpVersion<KvDownloaderConfig::Http2PriorKnowledge>},
    {0, "--auth", "PROFILE",
     "401/407 answers: modern (default: NTLMv2, RFC 7616 Digest) or classic (NTLMv1, RFC 2069)",
     setAuth},
    {0, "--no-encode", nullptr,
     "send the URL as given: only space, controls and 8-bit bytes escaped",
     setFlag<&Options::noEncode>},
    {'h', "--help", nullptr, "show this help", setFlag<&Options::help>},
    {'V', "--version", nullptr, "show the versions of qzget, qzhttp and OpenSSL",
     setFlag<&Options::version>},
};

OptionInfo const* findLong(char const* name) {
    for (OptionInfo const& option : kOptions)
        if (std::strcmp(option.longName, name) == 0) return &option;
    return nullptr;
}

OptionInfo const* findShort(char name) {
    for (OptionInfo const& option : kOptions)
        if (option.shortName != 0 && option.shortName == name) return &option;
    return nullptr;
}

// ---- passwords out of sight

// The value as a usage error shows it: a proxy's userinfo and a password read ***.
std::string shownValue(OptionInfo const& option, std::string value) {
    if (option.shown == Shown::Name) {
        size_t sep = value.find_first_of(":;");
        if (sep != std::string::npos && sep + 1 < value.size())
            value.replace(sep + 1, std::string::npos, " ***");
    } else if (option.shown == Shown::Password) {
        size_t colon = value.find(':');
        if (colon != std::string::npos) value.replace(colon + 1, std::string::npos, "***");
    } else if (option.shown == Shown::Proxy) {
        size_t sep = value.find("://");
        size_t start = sep == std::string::npos ? 0 : sep + 3;
        size_t at = value.rfind('@');
        if (at != std::string::npos && at >= start) value.replace(start, at - start, "***");
    }
    return value;
}

// Overwrites the password of "[scheme://]USER:PASS@HOST..." in place with '*': the user
// is what precedes the first ':' of the userinfo, the host what follows its last '@'.
// authorityEnds: the characters that end the authority ("/?#" for a URL).
void hideUserinfoPassword(char* text, char const* authorityEnds) {
    char* start = std::strstr(text, "://");
    start = start == nullptr ? text : start + 3;
    size_t length = std::strcspn(start, authorityEnds);
    char* at = nullptr;
    for (size_t i = 0; i < length; ++i)
        if (start[i] == '@') at = start + i;
    if (at == nullptr) return;
    char* colon = static_cast<char*>(std::memchr(start, ':', static_cast<size_t>(at - start)));
    if (colon != nullptr) std::memset(colon + 1, '*', static_cast<size_t>(at - colon - 1));
}

// Overwrites the password of "USER:PASS" in place with '*'.
void hidePassword(char* text) {
    char* colon = std::strchr(text, ':');
    if (colon != nullptr) std::memset(colon + 1, '*', std::strlen(colon + 1));
}

// ---- parsing

ParseResult usageError(ParseResult result, std::string const& text) {
    result.ok = false;
    result.error = text;
    return result;
}

// Applies the option; then a password in the value (a word of argv, or its end) is
// overwritten. False (with result's error set) on a bad value.
bool applyOption(Options& o, OptionInfo const& option, char* arg, ParseResult& result) {
    if (!option.apply(o, arg)) {
        result = usageError(result, std::string("bad value for ") + option.longName + ": " +
                                        shownValue(option, arg));
        return false;
    }
    if (option.shown == Shown::Password) hidePassword(arg);
    if (option.shown == Shown::Proxy) hideUserinfoPassword(arg, "");
    return true;
}

}  // namespace

ParseResult parseArguments(int argc, char** argv, Options& o) {
    ParseResult result;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        if (optionsDone || word[0] != '-' || word[1] == '\0') {
            o.urls.push_back(word);
            hideUserinfoPassword(word, "/?#");
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            optionsDone = true;
            continue;
        }
        if (word[1] == '-') {
            OptionInfo const* option = findLong(word);
            // "--proxy=URL" is no option, and what follows "=" may hold credentials.
            if (option == nullptr)
                return usageError(result, "unknown option " +
                                              std::string(word).substr(0, std::strcspn(word, "=")));
            char* arg = nullptr;
            if (option->argName != nullptr) {
                if (i + 1 >= argc)
                    return usageError(result, std::string(word) + " needs " + option->argName);
                arg = argv[++i];
            }
            if (!applyOption(o, *option, arg, result)) return result;
            continue;
        }
        for (char* p = word + 1; *p != '\0'; ++p) {
            OptionInfo const* option = findShort(*p);
            std::string const flag = std::string("-") + *p;
            if (option == nullptr) return usageError(result, "unknown option " + flag);
            if (option->argName == nullptr) {
                if (!applyOption(o, *option, nullptr, result)) return result;
                continue;
            }
            char* arg = p + 1;
            if (*arg == '\0') {
                if (i + 1 >= argc) return usageError(result, flag + " needs " + option->argName);
                arg = argv[++i];
            }
            if (!applyOption(o, *option, arg, result)) return result;
            break;
        }
    }
    if (o.help || o.version) return result;
    if (o.urls.empty()) return usageError(result, "no URL given");
    if (o.ignoredHeaders && !o.silent)
        result.warnings.push_back("a -H word without \":\" or \";\" was ignored");
    if (o.outputs.size() > o.urls.size()) {
        // As curl: a warning, and the outputs without a URL are dropped.
        if (!o.silent) result.warnings.push_back("got more output options than URLs");
        o.outputs.resize(o.urls.size());
    }
    if (o.uploads.size() > o.urls.size()) o.uploads.resize(o.urls.size());
    // As curl: one of them chooses the method.
    if (int(o.head) + int(!o.data.empty()) + int(!o.uploads.empty()) > 1)
        return usageError(result, "-I, -d (--data-*, --json) and -T: only one of them");
    if (o.remoteHeaderName && o.include) return usageError(result, "-J and -i cannot be combined");
    if (o.resume && (o.remoteHeaderName || o.head || !o.data.empty() || !o.uploads.empty() ||
                     !o.method.empty() || !o.headers.empty()))
        return usageError(result, "-C resumes a plain GET: no -X, -H, -I, -d, -T or -J with it");
    if (o.resume && o.parallel) return usageError(result, "-C and -Z cannot be combined");
    if (o.resume && o.resumeAt < 0) {
        for (size_t i = 0; i < o.urls.size(); ++i)
            if (i >= o.outputs.size() || (!o.outputs[i].remoteName &&
                                          (o.outputs[i].file.empty() || o.outputs[i].file == "-")))
                return usageError(result, "-C - needs -o FILE or -O for every URL");
    }
    return result;
}

bool hasJson(Options const& o) {
    for (DataPart const& part : o.data)
        if (part.kind == DataPart::Json) return true;
    return false;
}

std::string helpText() {
    std::string text = "usage: qzget [options] URL...\n\noptions:\n";
    for (OptionInfo const& option : kOptions) {
        std::string left = option.shortName != 0 ? std::string("-") + option.shortName + ", "
                                                 : std::string("    ");
        left += option.longName;
        if (option.argName != nullptr) left += std::string(" ") + option.argName;
        left.resize(std::max<size_t>(left.size(), 29), ' ');
        text += "  " + left + " " + option.help + "\n";
    }
    text +=
        "\nenvironment (without -x): http_proxy, https_proxy or HTTPS_PROXY, then\n"
        "all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists hosts and domains that\n"
        "bypass every proxy (\"*\": all; an IP address matches only itself).\n\n"
        "exit codes:\n";
    for (size_t i = 0; i < kExitCodeCount; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "%3d", kExitCodes[i].code);
        text += std::string("  ") + code + "  " + kExitCodes[i].text + "\n";
    }
    return text;
}

std::string versionText() {
    return std::string("qzget ") + QZGET_VERSION + " (qzhttp " + QZ_HTTP::KvGetVersion() + ")\n" +
           OpenSSL_version(OPENSSL_VERSION) + "\n";
}

}  // namespace qzget
