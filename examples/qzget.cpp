// qzget: a command-line downloader on qzhttp, in the manner of curl and wget.
//
//   qzget [options] URL
//
// The body is streamed to the output in blocks, so any size downloads in constant
// memory: to standard output through KvDownloader::stream, to a file (-o) through
// KvDownloader::save, which replaces the file only when the download succeeds, or
// appends to it with -C -. On failure the result code and its text go to standard
// error and the exit status is 1 (2 for a usage error). Options are a table
// (kOptions): a new one is one more row.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/KvSimpleString.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvResultText.h"

using namespace QZ_HTTP;

namespace {

const int kExitFailure = 1;
const int kExitUsage = 2;
// Bodies from this size on get a progress bar (small ones finish at once).
const long long kLargeBody = 1024 * 1024;
// The progress line is redrawn at most this often.
const double kProgressInterval = 0.1;

struct Options {
    std::string output;  // empty: standard output
    std::string url;
    unsigned int timeOut = 0;
    bool silent = false;
    bool help = false;
    bool location = false;  // -L: follow redirects
    long maxRedirs = 10;    // hops -L follows at most
    bool resume = false;    // -C -: append the rest to the output file
    std::string tlsError;   // why the TLS handshake failed, as OpenSSL words it
    KvDownloaderConfig config;
};

// Splits "A:B" at its first colon; no colon gives an empty second part.
void splitCredentials(char const* text, KvSimpleString& user, KvSimpleString& password) {
    char const* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        user = text;
        password = "";
    } else {
        user = KvSimpleString(text, static_cast<unsigned int>(colon - text));
        password = colon + 1;
    }
}

// Parses a whole decimal number within [low, high].
bool parseNumber(char const* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// "HOST:PORT", split at the last colon so that "[::1]:8080" works too.
bool parseHostPort(char const* text, KvSimpleString& host, int& port) {
    char const* colon = std::strrchr(text, ':');
    long value = 0;
    if (colon == nullptr || colon == text || !parseNumber(colon + 1, 1, 65535, value)) return false;
    host = KvSimpleString(text, static_cast<unsigned int>(colon - text));
    port = static_cast<int>(value);
    return true;
}

bool optOutput(Options& o, char const* arg) {
    o.output = arg;
    return true;
}

bool useProxy(Options& o, char const* arg, KvDownloaderConfig::ProxyType type) {
    KvSimpleString host;
    int port = 0;
    if (!parseHostPort(arg, host, port)) return false;
    o.config.setUseProxy(1);
    o.config.setProxyType(type);
    o.config.setProxy(host);
    o.config.setProxyPort(port);
    return true;
}

bool optProxy(Options& o, char const* arg) {
    return useProxy(o, arg, KvDownloaderConfig::HttpProxy);
}

bool optSocks(Options& o, char const* arg) {
    return useProxy(o, arg, KvDownloaderConfig::SocksProxy);
}

bool optUser(Options& o, char const* arg) {
    KvSimpleString user, password;
    splitCredentials(arg, user, password);
    o.config.setUsername(user);
    o.config.setPassword(password);
    return true;
}

bool optProxyUser(Options& o, char const* arg) {
    KvSimpleString user, password;
    splitCredentials(arg, user, password);
    o.config.setProxyUsername(user);
    o.config.setProxyPassword(password);
    return true;
}

bool optTimeOut(Options& o, char const* arg) {
    long value = 0;
    if (!parseNumber(arg, 0, 86400 * 365, value)) return false;
    o.timeOut = static_cast<unsigned int>(value);
    return true;
}

bool optAuth(Options& o, char const* arg) {
    if (std::strcmp(arg, "classic") == 0) {
        o.config.setAuthProfile(KvDownloaderConfig::ClassicAuth);
    } else if (std::strcmp(arg, "modern") == 0) {
        o.config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    } else {
        return false;
    }
    return true;
}

bool optAgent(Options& o, char const* arg) {
    o.config.setAgentStr(arg);
    return true;
}

bool optNoEncode(Options& o, char const*) {
    o.config.setEncodeURL(0);
    return true;
}

bool optCACert(Options& o, char const* file) {
    o.config.setCAFile(KvSimpleString(file));
    return true;
}

bool optInsecure(Options& o, char const*) {
    o.config.setVerifyPeer(0);
    return true;
}

bool optLocation(Options& o, char const*) {
    o.location = true;
    return true;
}

bool optMaxRedirs(Options& o, char const* arg) { return parseNumber(arg, 0, 1000, o.maxRedirs); }

// Only "-" is known: resume at the end of the output file.
bool optContinueAt(Options& o, char const* arg) {
    if (std::strcmp(arg, "-") != 0) return false;
    o.resume = true;
    return true;
}

bool optSilent(Options& o, char const*) {
    o.silent = true;
    return true;
}

bool optHelp(Options& o, char const*) {
    o.help = true;
    return true;
}

struct OptionInfo {
    char const* name;
    char const* argName;  // null: the option takes no argument
    char const* help;
    bool (*apply)(Options&, char const*);
};

OptionInfo const kOptions[] = {
    {"-o", "FILE", "write the body to FILE (default: standard output)", optOutput},
    {"-x", "HOST:PORT", "use the HTTP proxy at HOST:PORT", optProxy},
    {"--socks", "HOST:PORT", "use the SOCKS 4/4a/5 proxy at HOST:PORT", optSocks},
    {"-u", "USER:PASS", "credentials for the server (NTLM, Digest or Basic)", optUser},
    {"-U", "USER:PASS", "credentials for the proxy (SOCKS 5: user name and password)",
     optProxyUser},
    {"-m", "SECONDS", "time-out of the connect and of each send and receive (default: none)",
     optTimeOut},
    {"--auth", "PROFILE",
     "401/407 answers: modern (default: NTLMv2, RFC 7616 Digest) or classic (NTLMv1, RFC 2069)",
     optAuth},
    {"-A", "TEXT", "User-Agent text", optAgent},
    {"--no-encode", nullptr, "send the URL as given, without percent-encoding", optNoEncode},
    {"--cacert", "FILE", "https: trust the CAs of this PEM file instead of the system's",
     optCACert},
    {"-k", nullptr, "https: accept any certificate (no chain or host check: insecure)",
     optInsecure},
    {"--insecure", nullptr, "the same as -k", optInsecure},
    {"-L", nullptr, "follow redirects (301, 302, 303, 307, 308)", optLocation},
    {"--location", nullptr, "the same as -L", optLocation},
    {"--max-redirs", "N", "with -L: follow at most N redirects (default: 10)", optMaxRedirs},
    {"-C", "-", "resume: append the rest of the body to the -o FILE that is there", optContinueAt},
    {"--continue-at", "-", "the same as -C", optContinueAt},
    {"-s", nullptr, "silent: no progress bar", optSilent},
    {"-h", nullptr, "show this help", optHelp},
};

void printUsage(FILE* out) {
    std::fprintf(out, "usage: qzget [options] URL\n");
    for (OptionInfo const& option : kOptions) {
        std::string left = option.name;
        if (option.argName != nullptr) left += std::string(" ") + option.argName;
        std::fprintf(out, "  %-18s %s\n", left.c_str(), option.help);
    }
}

OptionInfo const* findOption(char const* name) {
    for (OptionInfo const& option : kOptions)
        if (std::strcmp(option.name, name) == 0) return &option;
    return nullptr;
}

// Returns false (after a message) on a usage error.
bool parseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        char const* word = argv[i];
        if (word[0] != '-' || word[1] == '\0') {
            if (!o.url.empty()) {
                std::fprintf(stderr, "qzget: only one URL may be given\n");
                return false;
            }
            o.url = word;
            continue;
        }
        OptionInfo const* option = findOption(word);
        if (option == nullptr) {
            std::fprintf(stderr, "qzget: unknown option %s\n", word);
            return false;
        }
        char const* arg = nullptr;
        if (option->argName != nullptr) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qzget: %s needs %s\n", word, option->argName);
                return false;
            }
            arg = argv[++i];
        }
        if (!option->apply(o, arg)) {
            std::fprintf(stderr, "qzget: bad value for %s: %s\n", word, arg);
            return false;
        }
    }
    if (!o.help && o.url.empty()) {
        std::fprintf(stderr, "qzget: no URL given\n");
        return false;
    }
    if (o.resume && (o.output.empty() || o.output == "-")) {
        std::fprintf(stderr, "qzget: -C - needs -o FILE\n");
        return false;
    }
    return true;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A one-line progress bar on standard error, drawn only where it helps.
class Progress {
public:
    Progress(bool enabled, long long total) : m_enabled(enabled), m_total(total) {}

    void update(long long done, bool final) {
        if (!m_enabled || (m_total > 0 ? m_total : done) < kLargeBody) return;
        double t = now();
        if (!final && t - m_last < kProgressInterval) return;
        m_last = t;
        m_drawn = true;
        double mib = static_cast<double>(done) / (1024.0 * 1024.0);
        if (m_total > 0) {
            const int width = 40;
            int percent = static_cast<int>(done * 100 / m_total);
            int filled = static_cast<int>(done * width / m_total);
            std::string bar(static_cast<size_t>(filled), '=');
            bar.resize(width, ' ');
            std::fprintf(stderr, "\r[%s] %3d%% %8.1f MiB", bar.c_str(), percent, mib);
        } else {
            std::fprintf(stderr, "\r%8.1f MiB", mib);
        }
    }

    void finish() {
        if (m_drawn) std::fputc('\n', stderr);
    }

private:
    bool m_enabled;
    long long m_total;
    double m_last = 0;
    bool m_drawn = false;
};

// Standard output as the sink of KvDownloader::stream, with the progress bar.
class StdoutSink : public KvBodySink {
public:
    explicit StdoutSink(bool showProgress) : m_showProgress(showProgress) {}
    ~StdoutSink() override { finish(); }

    int begin(long long length) override {
        m_progress = new Progress(m_showProgress, length);
        return KvDownloader::Ok;
    }
    int write(char const* data, int n) override {
        if (std::fwrite(data, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
            return KvDownloader::ErrFile;
        m_done += n;
        if (m_progress != nullptr) m_progress->update(m_done, false);
        return KvDownloader::Ok;
    }
    void finish() {
        if (m_progress == nullptr) return;
        m_progress->update(m_done, true);
        m_progress->finish();
        delete m_progress;
        m_progress = nullptr;
    }

private:
    bool m_showProgress;
    Progress* m_progress = nullptr;
    long long m_done = 0;
};

// Runs the download; returns a result code of the downloader's table.
int download(Options& o) {
    o.config.setFollowRedirects(o.location ? static_cast<int>(o.maxRedirs) : 0);
    KvDownloader d(&o.config);
    KvSimpleString url(o.url.c_str());
    long long bytes = 0;
    int result = KvDownloader::Ok;
    if (o.output.empty() || o.output == "-") {
        StdoutSink sink(!o.silent && isatty(STDERR_FILENO));
        result = d.stream(url, o.timeOut, sink, bytes);
        sink.finish();
        if (std::fflush(stdout) != 0 && result == KvDownloader::Ok) result = KvDownloader::ErrFile;
    } else {
        result = d.save(url, o.output.c_str(), o.timeOut, bytes, o.resume ? 1 : 0);
    }
    o.tlsError = d.getTlsErrorText().c_str();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Today's servers want the modern answers; the library's default stays classic.
    o.config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    if (!parseArguments(argc, argv, o)) {
        printUsage(stderr);
        return kExitUsage;
    }
    if (o.help) {
        printUsage(stdout);
        return 0;
    }
    int result = download(o);
    if (result == KvDownloader::Ok) return 0;
    if (result > 0 && !o.tlsError.empty()) {
        std::fprintf(stderr, "qzget: error %d: %s: %s\n", result, KvGetResultText(result).c_str(),
                     o.tlsError.c_str());
    } else if (result == KvDownloader::ErrFile) {
        std::fprintf(stderr, "qzget: error %d: %s: %s\n", result, KvGetResultText(result).c_str(),
                     o.output.empty() ? "standard output" : o.output.c_str());
    } else if (result > 0) {
        std::fprintf(stderr, "qzget: error %d: %s\n", result, KvGetResultText(result).c_str());
    }
    return kExitFailure;
}
