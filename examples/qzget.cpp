// qzget: a command-line downloader on qzhttp, in the manner of curl and wget.
//
//   qzget [options] URL...
//
// The body is streamed to the output in blocks, so any size downloads in constant
// memory: to standard output, or to a file (-o, -O) through a temporary file in the same
// folder that replaces the file only when the download succeeds; -C - appends to the
// file through KvDownloader::save. Each URL is fetched in turn with one downloader, so
// that with keep-alive they share a connection. Options are a table (kOptions), exit
// codes another (kExitCodes); --help and the man page print both.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/KvConvert.h"
#include "base/KvSimpleString.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvFileSink.h"
#include "download/KvResultText.h"
#include "http/KvHttpURLConnection.h"

#ifndef QZGET_VERSION
#define QZGET_VERSION "unknown"
#endif

using namespace QZ_HTTP;

namespace {

// Exit codes; the numbers are curl's where the meaning is the same.
enum Exit {
    ExitOk = 0,
    ExitProtocol = 1,
    ExitUsage = 2,
    ExitURL = 3,
    ExitProxyResolve = 5,
    ExitResolve = 6,
    ExitConnect = 7,
    ExitBadReply = 8,
    ExitPartial = 18,
    ExitHttpFail = 22,
    ExitWrite = 23,
    ExitMemory = 27,
    ExitTimeOut = 28,
    ExitRange = 33,
    ExitTlsHandshake = 35,
    ExitRedirects = 47,
    ExitEmptyReply = 52,
    ExitSend = 55,
    ExitReceive = 56,
    ExitCertificate = 60,
    ExitLogin = 67,
    ExitHttpStatus = 90,
    ExitNotFollowed = 91,
    ExitNoBody = 92,
    ExitOther = 99
};

struct ExitInfo {
    int code;
    char const* text;
};

ExitInfo const kExitCodes[] = {
    {ExitOk, "success"},
    {ExitProtocol, "unsupported protocol (only http and https)"},
    {ExitUsage, "usage error: unknown option, bad value, missing URL"},
    {ExitURL, "malformed URL"},
    {ExitProxyResolve, "could not resolve the proxy's host name"},
    {ExitResolve, "could not resolve the host name"},
    {ExitConnect, "could not connect to the server or proxy (SOCKS handshake included)"},
    {ExitBadReply, "the response head is not valid HTTP, too large or too many interim heads"},
    {ExitPartial, "the body was cut or could not be read to its end"},
    {ExitHttpFail, "with -f: HTTP status 400 or above but 401 and 407 (nothing written)"},
    {ExitWrite, "local write error (output file, -D file, -O name unusable)"},
    {ExitMemory, "out of memory"},
    {ExitTimeOut, "time-out (-m, --connect-timeout)"},
    {ExitRange, "-C: the server did not resume at the end of the file, or -C N is not its end"},
    {ExitTlsHandshake, "TLS handshake failed"},
    {ExitRedirects, "more redirects than --max-redirs, or a redirect loop"},
    {ExitEmptyReply, "no response head arrived"},
    {ExitSend, "sending the request failed"},
    {ExitReceive, "no response was received"},
    {ExitCertificate, "the server's certificate was not accepted"},
    {ExitLogin, "authentication not satisfied (401 or 407)"},
    {ExitHttpStatus, "without -f: HTTP status 400 or above but 401 and 407 (nothing written)"},
    {ExitNotFollowed, "another status without a body: a redirect not followed (no -L)"},
    {ExitNoBody, "a 2xx status but 200, 204 and 205: its body is not handed out (nothing written)"},
    {ExitOther, "any other failure"},
};

// Serialises what the download thread (-v) and the progress meter write to stderr.
std::mutex gStderr;

struct OutputSlot {
    bool remoteName = false;  // -O: the name comes from the URL
    std::string file;         // -o FILE ("-": standard output)
};

// A proxy as parseProxy reads it.
struct ProxySetting {
    KvDownloaderConfig::ProxyType type = KvDownloaderConfig::HttpProxy;
    int socksVersion = 0;
    int remoteName = 0;
    std::string host;  // brackets kept for an IPv6 literal
    std::string bareHost;
    int port = 1080;
    std::string user, password;
};

struct Options {
    std::vector<std::string> urls;
    std::vector<OutputSlot> outputs;  // paired with urls in order
    bool help = false;
    bool version = false;
    bool include = false;
    bool verbose = false;
    bool silent = false;
    bool showError = false;
    bool fail = false;
    bool location = false;
    bool resume = false;  // -C - (or -C N: then resumeAt is N)
    long resumeAt = -1;
    bool noEncode = false;
    bool hasUser = false;
    bool hasProxyUser = false;
    long maxRedirs = 10;
    long retries = 0;
    long maxTime = 0;
    long connectTimeout = 0;
    std::string dumpHeader;
    std::string user, password;
    std::string proxy;          // -x or --socks text; empty: none given
    bool noProxy = false;       // -x "": no proxy, whatever the environment says
    ProxySetting proxySetting;  // proxy parsed
    std::string proxyUser, proxyPassword;
    std::string agent;
    std::string caFile;
    bool insecure = false;
    int authProfile = KvDownloaderConfig::ModernAuth;
};

// ---- small text helpers

std::string lower(std::string text) {
    for (char& c : text) c = toLowerAscii(c);
    return text;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether text[i] starts a %XX escape.
bool isEscape(std::string const& text, size_t i) {
    return text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
           isHexDigit(text[i + 2]);
}

// Decodes each %XX; a "%" without two hex digits stays as it is. Not KvURL::URLdecode: that
// one ends its output at a decoded %00, which would hide it from remoteFileName's check.
std::string percentDecode(std::string const& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isEscape(text, i)) {
            out += static_cast<char>(charToInt(text[i + 1]) * 16 + charToInt(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Escapes the bytes that cannot stand in a URL as typed; everything else, reserved
// characters and existing %XX escapes included, stays as it is. "~" is escaped too
// (%7E means the same) because the library's URL parser does not take it literally.
std::string escapeTyped(std::string const& text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape = c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}~", c) != nullptr ||
                      (c == '%' && !isEscape(text, i));
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Splits "A:B" at its first colon; no colon gives an empty second part.
void splitCredentials(std::string const& text, std::string& user, std::string& password) {
    size_t colon = text.find(':');
    user = text.substr(0, colon);
    password = colon == std::string::npos ? "" : text.substr(colon + 1);
}

// Parses a whole decimal number within [low, high].
bool parseNumber(char const* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// ---- URLs

// A URL as the user typed it, taken apart where qzget needs it.
struct TypedURL {
    std::string scheme;    // lower case
    std::string userinfo;  // before "@" in the authority (never shown, never sent)
    bool hasUserinfo = false;
    std::string hostPort;  // the authority without userinfo
    std::string host;      // without brackets and port
    std::string rest;      // path and query, fragment removed
};

// Host and port text ("[::1]:80", "h:80", "h") split; brackets removed from the host.
bool splitHostPort(std::string const& text, std::string& host, std::string& port) {
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        std::string after = text.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        port = after.empty() ? "" : after.substr(1);
        return !host.empty();
    }
    size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = colon == std::string::npos ? "" : text.substr(colon + 1);
    return !host.empty() && host.find(':') == std::string::npos;
}

TypedURL splitTyped(std::string text) {
    TypedURL u;
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    size_t sep = text.find("://");
    if (sep == std::string::npos) {
        u.scheme = "http";
    } else {
        u.scheme = lower(text.substr(0, sep));
        text.erase(0, sep + 3);
    }
    size_t end = text.find_first_of("/?");
    std::string authority = text.substr(0, end);
    u.rest = end == std::string::npos ? "" : text.substr(end);
    if (u.rest.empty() || u.rest[0] == '?') u.rest = "/" + u.rest;
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        u.hasUserinfo = true;
        u.userinfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    u.hostPort = authority;
    std::string port;
    if (!splitHostPort(authority, u.host, port)) u.host = authority;
    return u;
}

// The URL as it may be shown: no userinfo.
std::string shownURL(TypedURL const& u) { return u.scheme + "://" + u.hostPort + u.rest; }

// The file name -O takes from the URL: the last path segment, percent-decoded. Empty when
// it would be no plain name in the current folder.
std::string remoteFileName(TypedURL const& u) {
    std::string path = u.rest.substr(0, u.rest.find('?'));
    std::string name = percentDecode(path.substr(path.rfind('/') + 1));
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return "";
    return name;
}

// ---- proxies

// "[scheme://][user:pw@]host[:port][/]"; schemes http, socks4, socks4a, socks5, socks5h.
bool parseProxy(std::string text, ProxySetting& p) {
    size_t sep = text.find("://");
    std::string scheme = "http";
    if (sep != std::string::npos) {
        scheme = lower(text.substr(0, sep));
        text.erase(0, sep + 3);
    }
    if (scheme == "http") {
        p.type = KvDownloaderConfig::HttpProxy;
    } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
               scheme == "socks5h") {
        p.type = KvDownloaderConfig::SocksProxy;
        p.socksVersion = scheme[5] - '0';
        p.remoteName = (scheme == "socks4a" || scheme == "socks5h") ? 1 : 0;
    } else {
        return false;
    }
    if (!text.empty() && text.back() == '/') text.pop_back();
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        std::string user, password;
        splitCredentials(text.substr(0, at), user, password);
        p.user = percentDecode(user);
        p.password = percentDecode(password);
        text.erase(0, at + 1);
    }
    std::string port;
    if (!splitHostPort(text, p.bareHost, port)) return false;
    p.host = text.substr(0, text[0] == '[' ? text.find(']') + 1 : text.rfind(':'));
    long value = 1080;
    if (!port.empty() && !parseNumber(port.c_str(), 1, 65535, value)) return false;
    p.port = static_cast<int>(value);
    return true;
}

std::string env(char const* name) {
    char const* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// The address of an IPv4 or IPv6 literal (without brackets) as bytes; empty for a name.
std::string ipAddress(std::string const& text) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 16);
    return "";
}

// True when no_proxy (or NO_PROXY) names host: "*", the host itself or a domain it is in.
// An IP literal matches only the same address, never a suffix of it.
bool bypassesProxy(std::string const& host) {
    std::string list = env("no_proxy");
    if (list.empty()) list = env("NO_PROXY");
    std::string name = lower(host);
    std::string address = ipAddress(name);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(start, comma - start);
        start = comma + 1;
        size_t b = entry.find_first_not_of(" \t"), e = entry.find_last_not_of(" \t");
        if (b == std::string::npos) continue;
        entry = lower(entry.substr(b, e - b + 1));
        if (entry == "*") return true;
        std::string entryHost, port;
        if (splitHostPort(entry, entryHost, port)) entry = entryHost;
        while (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (!address.empty()) {
            if (ipAddress(entry) == address) return true;
            continue;
        }
        if (name == entry || (name.size() > entry.size() &&
                              name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

// The proxy text of the environment for a URL, as curl reads it (no upper-case HTTP_PROXY).
// varName receives where it came from.
std::string environmentProxy(TypedURL const& u, std::string& varName) {
    std::vector<char const*> names;
    if (u.scheme == "http") names = {"http_proxy"};
    if (u.scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (char const* name : names) {
        std::string value = env(name);
        if (!value.empty()) {
            varName = name;
            return value;
        }
    }
    return "";
}

// ---- time

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string sizeText(double bytes) {
    static char const* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clockText(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// ---- progress meter

// A one-line meter on stderr, redrawn by a thread of its own every quarter second:
// bytes, total and percentage when the size is known, rate and time left.
class Meter {
public:
    static constexpr std::chrono::milliseconds kInterval{250};

    explicit Meter(bool enabled) : m_enabled(enabled) {}
    ~Meter() { stop(false); }

    // growingFile: with -C -, the bytes done are the file's growth past its size now.
    void start(std::string const& growingFile = "") {
        if (!m_enabled) return;
        m_file = growingFile;
        m_fileStart = fileSize();
        m_start = now();
        m_thread = std::thread([this] { run(); });
    }
    void setTotal(long long total) { m_total = total; }
    void add(long long n) { m_done += n; }

    // Draws the last line and ends it (success or bytes moved), or clears it.
    void stop(bool success) {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        std::lock_guard<std::mutex> lock(gStderr);
        if (success || done() > 0) {
            draw(true);
            std::fputc('\n', stderr);
        } else if (m_width > 0) {
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
        }
        m_width = 0;
        std::fflush(stderr);
    }

    // Called with gStderr held before other text goes to stderr: clears the line.
    void clearLine() {
        if (m_width == 0) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
        m_width = 0;
    }

private:
    long long fileSize() const {
        struct stat st;
        if (m_file.empty() || ::stat(m_file.c_str(), &st) != 0) return 0;
        return static_cast<long long>(st.st_size);
    }
    long long done() const { return m_file.empty() ? m_done.load() : fileSize() - m_fileStart; }

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, kInterval, [this] { return m_stopping; })) {
            std::lock_guard<std::mutex> out(gStderr);
            draw(false);
        }
    }

    void draw(bool final) {
        long long done = this->done();
        long long total = m_total.load();
        double elapsed = now() - m_start;
        double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        char line[160];
        if (total > 0) {
            long long percent = done * 100 / total;
            std::string left = final ? "in " + clockText(elapsed)
                               : rate > 0
                                   ? "ETA " + clockText(static_cast<double>(total - done) / rate)
                                   : "ETA --:--:--";
            std::snprintf(line, sizeof line, "%10s / %-10s %3lld%%  %10s/s  %s",
                          sizeText(static_cast<double>(done)).c_str(),
                          sizeText(static_cast<double>(total)).c_str(), percent,
                          sizeText(rate).c_str(), left.c_str());
        } else {
            std::snprintf(line, sizeof line, "%10s  %10s/s%s%s",
                          sizeText(static_cast<double>(done)).c_str(), sizeText(rate).c_str(),
                          final ? "  in " : "", final ? clockText(elapsed).c_str() : "");
        }
        size_t width = std::strlen(line);
        std::fprintf(stderr, "\r%s%*s", line,
                     static_cast<int>(m_width > width ? m_width - width : 0), "");
        if (width > m_width) m_width = width;
        std::fflush(stderr);
    }

    bool m_enabled;
    std::string m_file;
    long long m_fileStart = 0;
    double m_start = 0;
    std::atomic<long long> m_done{0};
    std::atomic<long long> m_total{-1};
    size_t m_width = 0;  // of the line drawn, under gStderr
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

// ---- output

// The body's destination: standard output, or a file through KvFileSink (a temporary file
// in its folder with the file's mode, renamed over it at the end; directly when the path is
// a device). The response heads of -i go first.
class OutputSink : public KvBodySink {
public:
    OutputSink(std::string const& path, Meter& meter) : m_path(path), m_meter(meter) {}
    ~OutputSink() override { abandon(); }

    std::string heads;  // -i: written before the body

    int begin(long long length) override {
        m_meter.setTotal(length);
        return open() ? KvDownloader::Ok : KvDownloader::ErrFile;
    }
    int write(char const* data, int n) override {
        if (!put(data, static_cast<size_t>(n))) return KvDownloader::ErrFile;
        m_meter.add(n);
        m_wrote = true;
        return KvDownloader::Ok;
    }
    // True once a body byte went out (standard output cannot take it back).
    bool wroteBody() const { return m_wrote; }

    // Ends a good download: flushes, or syncs and renames the file. False on a write error.
    bool commit() {
        if (!m_open && !open()) return false;
        m_open = false;
        if (toStdout()) return std::fflush(stdout) == 0;
        return m_file.commit() == KvDownloader::Ok;
    }
    // Drops a failed download's temporary file.
    void abandon() {
        if (m_open && toStdout()) std::fflush(stdout);
        m_open = false;
        m_file.abort();
    }

private:
    bool toStdout() const { return m_path.empty() || m_path == "-"; }
    bool open() {
        if (m_open) return true;
        if (!toStdout() && m_file.open(m_path.c_str(), KvFileSink::Replace) != KvDownloader::Ok)
            return false;
        m_open = true;
        return put(heads.data(), heads.size());
    }
    bool put(char const* data, size_t n) {
        if (n == 0) return true;
        if (toStdout()) return std::fwrite(data, 1, n, stdout) == n;
        return m_file.write(data, static_cast<int>(n)) == KvDownloader::Ok;
    }

    std::string m_path;
    Meter& m_meter;
    KvFileSink m_file;
    bool m_open = false;
    bool m_wrote = false;
};

// ---- option table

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

// What of an option's value a usage error may show (credentials never), and what of it
// is overwritten in the command line once read.
enum class Shown {
    Value,     // all of it
    Proxy,     // the proxy URL with everything before its "@" as ***
    Password,  // USER:PASS with PASS as ***
};

struct OptionInfo {
    char shortName;        // 0: long form only
    char const* longName;  // with its "--"
    char const* argName;   // null: the option takes no argument
    char const* help;
    bool (*apply)(Options&, char const*);
    Shown shown = Shown::Value;
};

OptionInfo const kOptions[] = {
    {'o', "--output", "FILE", "write the body to FILE (\"-\": standard output); one per URL",
     setOutput},
    {'O', "--remote-name", nullptr, "write the body to the URL's file name; one per URL",
     setRemoteName},
    {'i', "--include", nullptr, "put the response heads in the output before the body",
     setFlag<&Options::include>},
    {'D', "--dump-header", "FILE", "write the response heads to FILE (\"-\": standard output)",
     setDumpHeader},
    {'v', "--verbose", nullptr, "show request (\"> \") and response (\"< \") heads on stderr",
     setFlag<&Options::verbose>},
    {'s', "--silent", nullptr, "no progress meter and no error message", setFlag<&Options::silent>},
    {'S', "--show-error", nullptr, "with -s: still print the error message",
     setFlag<&Options::showError>},
    {'f', "--fail", nullptr, "HTTP status 400 or above: exit 22 (401 and 407: 67)",
     setFlag<&Options::fail>},
    {'u', "--user", "USER:PASS", "credentials for the server (NTLM, Digest or Basic)", setUser,
     Shown::Password},
    {'x', "--proxy", "URL",
     "proxy: [http|socks4|socks4a|socks5|socks5h]://[USER:PASS@]HOST[:PORT]; \"\": none", setProxy,
     Shown::Proxy},
    {0, "--socks", "HOST:PORT", "SOCKS 4 or 5 proxy (the version the proxy speaks)", setSocks,
     Shown::Proxy},
    {'U', "--proxy-user", "USER:PASS", "credentials for the proxy", setProxyUser, Shown::Password},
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
    {0, "--cacert", "FILE", "https: trust the CAs of this PEM file instead of the system's",
     setCACert},
    {'k', "--insecure", nullptr, "https: accept any certificate (no chain or host check)",
     setFlag<&Options::insecure>},
    {0, "--auth", "PROFILE",
     "401/407 answers: modern (default: NTLMv2, RFC 7616 Digest) or classic (NTLMv1, RFC 2069)",
     setAuth},
    {0, "--no-encode", nullptr, "send the URL exactly as given, no byte escaped",
     setFlag<&Options::noEncode>},
    {'h', "--help", nullptr, "show this help", setFlag<&Options::help>},
    {'V', "--version", nullptr, "show the versions of qzget, qzhttp and OpenSSL",
     setFlag<&Options::version>},
};

void printHelp(FILE* out) {
    std::fprintf(out, "usage: qzget [options] URL...\n\noptions:\n");
    for (OptionInfo const& option : kOptions) {
        std::string left = option.shortName != 0 ? std::string("-") + option.shortName + ", "
                                                 : std::string("    ");
        left += option.longName;
        if (option.argName != nullptr) left += std::string(" ") + option.argName;
        std::fprintf(out, "  %-29s %s\n", left.c_str(), option.help);
    }
    std::fprintf(out,
                 "\nenvironment (without -x): http_proxy, https_proxy or HTTPS_PROXY, then\n"
                 "all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists hosts and domains that\n"
                 "bypass every proxy (\"*\": all; an IP address matches only itself).\n\n"
                 "exit codes:\n");
    for (ExitInfo const& e : kExitCodes) std::fprintf(out, "  %3d  %s\n", e.code, e.text);
}

void printVersion() {
    std::printf("qzget %s (qzhttp %s)\n%s\n", QZGET_VERSION, KvGetVersion(),
                OpenSSL_version(OPENSSL_VERSION));
}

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

bool usageError(char const* format, char const* a, char const* b = "") {
    std::fprintf(stderr, "qzget: ");
    std::fprintf(stderr, format, a, b);
    std::fprintf(stderr, "\nqzget: try 'qzget --help'\n");
    return false;
}

// The value as a usage error shows it: a proxy's userinfo and a password read ***.
std::string shownValue(OptionInfo const& option, std::string value) {
    if (option.shown == Shown::Password) {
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

// Applies the option; then a password in the value (a word of argv, or its end) is
// overwritten, so that other users cannot read it in /proc/PID/cmdline (ps), as curl does.
bool applyOption(Options& o, OptionInfo const& option, char* arg) {
    if (!option.apply(o, arg))
        return usageError("bad value for %s: %s", option.longName, shownValue(option, arg).c_str());
    if (option.shown == Shown::Password) hidePassword(arg);
    if (option.shown == Shown::Proxy) hideUserinfoPassword(arg, "");
    return true;
}

// Short options bundle ("-sSL"); the last of a bundle may take its argument from the rest
// of the word ("-ofile") or from the next word. Returns false on a usage error.
bool parseArguments(int argc, char** argv, Options& o) {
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
                return usageError("unknown option %s",
                                  std::string(word).substr(0, std::strcspn(word, "=")).c_str());
            char* arg = nullptr;
            if (option->argName != nullptr) {
                if (i + 1 >= argc) return usageError("%s needs %s", word, option->argName);
                arg = argv[++i];
            }
            if (!applyOption(o, *option, arg)) return false;
            continue;
        }
        for (char* p = word + 1; *p != '\0'; ++p) {
            OptionInfo const* option = findShort(*p);
            char flag[3] = {'-', *p, '\0'};
            if (option == nullptr) return usageError("unknown option %s", flag);
            if (option->argName == nullptr) {
                if (!applyOption(o, *option, nullptr)) return false;
                continue;
            }
            char* arg = p + 1;
            if (*arg == '\0') {
                if (i + 1 >= argc) return usageError("%s needs %s", flag, option->argName);
                arg = argv[++i];
            }
            if (!applyOption(o, *option, arg)) return false;
            break;
        }
    }
    if (o.help || o.version) return true;
    if (o.urls.empty()) return usageError("no URL given%s", "");
    if (o.outputs.size() > o.urls.size()) {
        // As curl: a warning, and the outputs without a URL are dropped.
        if (!o.silent) std::fprintf(stderr, "qzget: warning: got more output options than URLs\n");
        o.outputs.resize(o.urls.size());
    }
    if (o.resume && o.resumeAt < 0) {
        for (size_t i = 0; i < o.urls.size(); ++i)
            if (i >= o.outputs.size() || (!o.outputs[i].remoteName &&
                                          (o.outputs[i].file.empty() || o.outputs[i].file == "-")))
                return usageError("-C - needs -o FILE or -O for every URL%s", "");
    }
    return true;
}

// ---- one download

// Where the result of one URL leads, besides its exit code.
struct Attempt {
    int result = KvDownloader::Ok;
    int exitCode = ExitOk;
    std::string detail;  // why, beyond the result's text
    bool wroteStdout = false;
};

bool resolves(std::string const& host) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (list != nullptr) ::freeaddrinfo(list);
    return rc == 0;
}

// The longest single wait of --retry, in seconds (curl's bound too).
constexpr double kMaxRetryDelay = 600;

bool retryable(int exitCode, int result) {
    return exitCode == ExitConnect || exitCode == ExitTimeOut || result == 408 || result == 429 ||
           (result >= 500 && result <= 599);
}

class Fetcher {
public:
    explicit Fetcher(Options& o) : m_o(o), m_downloader(&m_config) {}

    // Fetches URL number index; returns its exit code.
    int fetch(size_t index) {
        TypedURL typed = splitTyped(m_o.urls[index]);
        m_shown = shownURL(typed);
        Attempt a;
        if (!prepare(typed, index, a)) return report(a);
        double delay = 1;
        for (long attempt = 0;; ++attempt) {
            a = once(typed);
            if (a.exitCode == ExitOk || attempt >= m_o.retries ||
                !retryable(a.exitCode, a.result) || a.wroteStdout)
                break;
            if (!m_o.silent || m_o.showError) {
                std::lock_guard<std::mutex> lock(gStderr);
                std::fprintf(stderr, "qzget: error %d: %s (%s); retrying in %.0f s, %ld left\n",
                             a.result, KvGetResultText(a.result).c_str(), m_shown.c_str(), delay,
                             m_o.retries - attempt);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(delay * 1000)));
            delay = std::min(delay * 2, kMaxRetryDelay);
        }
        return report(a);
    }

private:
    // Settings for this URL; false (with a's code set) when it cannot be fetched.
    bool prepare(TypedURL const& typed, size_t index, Attempt& a) {
        m_config.setAuthProfile(m_o.authProfile);
        m_config.setFollowRedirects(m_o.location ? static_cast<int>(m_o.maxRedirs) : 0);
        m_config.setMaxTime(static_cast<unsigned int>(m_o.maxTime));
        m_config.setKeepAlive(m_o.urls.size() > 1 ? 1 : 0);
        m_config.setEncodeURL(0);
        if (!m_o.agent.empty()) m_config.setAgentStr(m_o.agent.c_str());
        if (!m_o.caFile.empty()) m_config.setCAFile(KvSimpleString(m_o.caFile.c_str()));
        m_config.setVerifyPeer(m_o.insecure ? 0 : 1);
        std::string user, password;
        if (m_o.hasUser) {
            user = m_o.user;
            password = m_o.password;
        } else if (typed.hasUserinfo) {
            splitCredentials(typed.userinfo, user, password);
            user = percentDecode(user);
            password = percentDecode(password);
        }
        m_config.setUsername(KvSimpleString(user.c_str(), static_cast<unsigned int>(user.size())));
        m_config.setPassword(
            KvSimpleString(password.c_str(), static_cast<unsigned int>(password.size())));

        // -x (or --socks), else the environment; no_proxy applies to both.
        std::string varName;
        std::string proxyText = m_o.noProxy         ? ""
                                : m_o.proxy.empty() ? environmentProxy(typed, varName)
                                                    : m_o.proxy;
        m_proxy = ProxySetting();
        m_useProxy = !proxyText.empty() && !bypassesProxy(typed.host);
        if (m_useProxy) {
            if (!m_o.proxy.empty()) {
                m_proxy = m_o.proxySetting;
            } else if (!parseProxy(proxyText, m_proxy)) {
                a.exitCode = ExitUsage;
                a.result = -1;
                a.detail = "bad proxy in " + varName;
                return false;
            }
            if (m_o.hasProxyUser) {
                m_proxy.user = m_o.proxyUser;
                m_proxy.password = m_o.proxyPassword;
            }
        }
        m_config.setUseProxy(m_useProxy ? 1 : 0);
        m_config.setProxyType(m_proxy.type);
        m_config.setProxy(KvSimpleString(m_proxy.host.c_str()));
        m_config.setProxyPort(m_proxy.port);
        m_config.setSocksVersion(m_proxy.socksVersion);
        m_config.setSocksRemoteName(m_proxy.remoteName);
        m_config.setProxyUsername(KvSimpleString(m_proxy.user.c_str()));
        m_config.setProxyPassword(KvSimpleString(m_proxy.password.c_str()));

        // The library escapes nothing (setEncodeURL(0)): qzget has done what is needed.
        m_url = typed.scheme + "://" + typed.hostPort +
                (m_o.noEncode ? typed.rest : escapeTyped(typed.rest));
        m_path.clear();
        if (index < m_o.outputs.size()) {
            OutputSlot const& slot = m_o.outputs[index];
            m_path = slot.remoteName ? remoteFileName(typed) : slot.file;
            if (slot.remoteName && m_path.empty()) {
                a.exitCode = ExitWrite;
                a.result = -1;
                a.detail = "no usable file name in the URL for -O";
                return false;
            }
            // A file named "-" from -O; "-o -" is standard output.
            if (slot.remoteName && m_path == "-") m_path = "./-";
        }
        if (m_path == "-") m_path.clear();
        return resumeAtOffset(a);
    }

    // -C N resumes through save, which asks for the rest from the file's end: N has to be
    // the size of the output file. False (with a's code set) when it is not.
    bool resumeAtOffset(Attempt& a) {
        if (m_o.resumeAt <= 0) return true;
        struct stat st;
        long long size = -1;
        if (!m_path.empty() && ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            size = static_cast<long long>(st.st_size);
        if (size == m_o.resumeAt) return true;
        a.exitCode = ExitRange;
        a.result = -1;
        a.detail = "-C " + std::to_string(m_o.resumeAt) + ": " +
                   (m_path.empty() ? std::string("resuming needs -o FILE or -O")
                    : size < 0     ? "no file " + m_path
                                   : m_path + " holds " + std::to_string(size) +
                                     " bytes; qzget resumes only where the file ends");
        return false;
    }

    Attempt once(TypedURL const& typed) {
        Attempt a;
        Meter meter(!m_o.silent && isatty(STDERR_FILENO));
        OutputSink sink(m_path, meter);
        m_meter = &meter;
        m_sink = &sink;
        m_config.setHeadTrace([this](int incoming, KvSimpleString const& head) {
            trace(incoming, std::string(head.c_str(), head.length()));
        });
        KvSimpleString url(m_url.c_str(), static_cast<unsigned int>(m_url.size()));
        unsigned int waitTime = static_cast<unsigned int>(m_o.connectTimeout);
        long long bytes = 0;
        double started = now();
        if (m_o.resume) {
            meter.start(m_path);
            a.result = m_downloader.save(url, m_path.c_str(), waitTime, bytes, 1);
        } else {
            meter.start();
            a.result = m_downloader.stream(url, waitTime, sink, bytes);
            // 204 and 205 have no body by definition; the library hands out no other 2xx's.
            if (a.result == 204 || a.result == 205) a.result = KvDownloader::Ok;
            if (a.result == KvDownloader::Ok && !sink.commit()) a.result = KvDownloader::ErrFile;
            if (a.result != KvDownloader::Ok) sink.abandon();
            a.wroteStdout = m_path.empty() && sink.wroteBody();
        }
        double elapsed = now() - started;
        meter.stop(a.result == KvDownloader::Ok);
        m_config.setHeadTrace(nullptr);
        m_meter = nullptr;
        m_sink = nullptr;
        a.detail = m_downloader.getTlsErrorText().c_str();
        a.exitCode = exitCodeFor(a.result, typed, elapsed);
        if (a.result == KvDownloader::ErrFile)
            a.detail = m_path.empty() ? "standard output" : m_path;
        return a;
    }

    int exitCodeFor(int result, TypedURL const& typed, double elapsed) {
        switch (result) {
            case KvDownloader::Ok:
                return ExitOk;
            case KvDownloader::ErrAlloc:
                return ExitMemory;
            case KvDownloader::ErrURL:
                return ExitURL;
            case KvDownloader::ErrProtocol:
                return ExitProtocol;
            case KvDownloader::ErrStream:
            case KvHttpURLConnection::ErrNoResponse:
                return ExitReceive;
            case KvDownloader::ErrRead:
                return ExitPartial;
            case KvDownloader::ErrReadTimeOut:
            case KvHttpURLConnection::ErrTimeOut:
                return ExitTimeOut;
            case KvHttpURLConnection::ErrConnect: {
                if (m_useProxy && !resolves(m_proxy.bareHost)) return ExitProxyResolve;
                if (!m_useProxy && !resolves(typed.host)) return ExitResolve;
                // The library tells no refused connect from one that ran out of time.
                double limit = 0;
                if (m_o.connectTimeout > 0) limit = static_cast<double>(m_o.connectTimeout);
                if (m_o.maxTime > 0 && (limit == 0 || m_o.maxTime < limit))
                    limit = static_cast<double>(m_o.maxTime);
                if (limit > 0 && elapsed >= limit - 0.05) return ExitTimeOut;
                return ExitConnect;
            }
            case KvHttpURLConnection::ErrSend:
                return ExitSend;
            case KvHttpURLConnection::ErrNoHead:
                return ExitEmptyReply;
            case KvHttpURLConnection::ErrBadHead:
            case KvHttpURLConnection::ErrHeadTooLarge:
            case KvHttpURLConnection::ErrTooManyInterim:
                return ExitBadReply;
            case KvHttpURLConnection::ErrTlsHandshake:
                return ExitTlsHandshake;
            case KvHttpURLConnection::ErrTlsCertificate:
                return ExitCertificate;
            case KvDownloader::ErrTooManyRedirects:
                return ExitRedirects;
            case KvDownloader::ErrRangeIgnored:
                return ExitRange;
            case KvDownloader::ErrFile:
                return ExitWrite;
            case 401:
            case 407:
                return ExitLogin;
            default:
                break;
        }
        if (result >= 400 && result <= 599) return m_o.fail ? ExitHttpFail : ExitHttpStatus;
        if (result >= 200 && result <= 299) return ExitNoBody;
        if (result >= 100 && result <= 399) return ExitNotFollowed;
        return ExitOther;
    }

    // -v, -i and -D: each head as it goes out or comes in.
    void trace(int incoming, std::string const& head) {
        if (m_o.verbose) {
            std::lock_guard<std::mutex> lock(gStderr);
            if (m_meter != nullptr) m_meter->clearLine();
            size_t start = 0;
            while (start < head.size()) {
                size_t end = head.find('\n', start);
                if (end == std::string::npos) end = head.size();
                std::string line = head.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::fprintf(stderr, "%s%s\n", incoming ? "< " : "> ", line.c_str());
                start = end + 1;
            }
            std::fflush(stderr);
        }
        if (!incoming) return;
        // With -C the file takes only body bytes, so that it stays a copy: -i heads go to
        // standard output.
        if (m_o.include && m_o.resume) {
            std::fwrite(head.data(), 1, head.size(), stdout);
            std::fflush(stdout);
        } else if (m_o.include && m_sink != nullptr) {
            m_sink->heads += head;
        }
        if (m_dumpFile != nullptr) {
            if (std::fwrite(head.data(), 1, head.size(), m_dumpFile) != head.size() ||
                std::fflush(m_dumpFile) != 0)
                m_dumpFailed = true;
        }
    }

    int report(Attempt const& a) {
        int exitCode = a.exitCode;
        if (exitCode == ExitOk && m_dumpFailed) exitCode = ExitWrite;
        if (exitCode == ExitOk || (m_o.silent && !m_o.showError)) return exitCode;
        std::lock_guard<std::mutex> lock(gStderr);
        if (a.result < 0) {
            std::fprintf(stderr, "qzget: %s (%s)\n", a.detail.c_str(), m_shown.c_str());
        } else if (a.result == KvDownloader::Ok) {
            std::fprintf(stderr, "qzget: could not write %s\n", m_o.dumpHeader.c_str());
        } else {
            std::string detail = a.detail.empty() ? "" : ": " + a.detail;
            std::fprintf(stderr, "qzget: error %d: %s%s (%s)\n", a.result,
                         KvGetResultText(a.result).c_str(), detail.c_str(), m_shown.c_str());
        }
        return exitCode;
    }

public:
    FILE* m_dumpFile = nullptr;
    bool m_dumpFailed = false;

private:
    Options& m_o;
    KvDownloaderConfig m_config;
    KvDownloader m_downloader;
    ProxySetting m_proxy;
    bool m_useProxy = false;
    std::string m_url;    // as handed to the library
    std::string m_shown;  // as it may be printed
    std::string m_path;   // output file; empty: standard output
    Meter* m_meter = nullptr;
    OutputSink* m_sink = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArguments(argc, argv, o)) return ExitUsage;
    if (o.help) {
        printHelp(stdout);
        return ExitOk;
    }
    if (o.version) {
        printVersion();
        return ExitOk;
    }
    Fetcher fetcher(o);
    if (!o.dumpHeader.empty()) {
        fetcher.m_dumpFile = o.dumpHeader == "-" ? stdout : std::fopen(o.dumpHeader.c_str(), "wb");
        if (fetcher.m_dumpFile == nullptr) {
            if (!o.silent || o.showError)
                std::fprintf(stderr, "qzget: could not open %s\n", o.dumpHeader.c_str());
            return ExitWrite;
        }
    }
    int exitCode = ExitOk;
    for (size_t i = 0; i < o.urls.size(); ++i) {
        int code = fetcher.fetch(i);
        if (code != ExitOk) exitCode = code;
    }
    if (fetcher.m_dumpFile != nullptr && fetcher.m_dumpFile != stdout &&
        std::fclose(fetcher.m_dumpFile) != 0 && exitCode == ExitOk)
        exitCode = ExitWrite;
    return exitCode;
}
