// qzget: a command-line downloader on qzhttp, in the manner of curl and wget.
//
//   qzget [options] URL
//
// The body is streamed from the connection's input stream to the output in
// blocks, so any size downloads in constant memory. On failure the result
// code and its text go to standard error and the exit status is 1 (2 for a
// usage error). Options are a table (kOptions): a new one is one more row.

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
#include "http/KvURL.h"
#include "http/KvURLConnection.h"
#include "net/KvInputStream.h"

using namespace QZ_HTTP;

namespace {

const int kExitFailure = 1;
const int kExitUsage = 2;
// Block moved from the body stream to the output per read.
const int kBlockSize = 64 * 1024;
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
    std::string tlsError;  // why the TLS handshake failed, as OpenSSL words it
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

// Copies the body to out; returns a result code of the downloader's table.
int copyBody(KvInputStream* body, FILE* out, char const* outName, bool showProgress) {
    static char block[kBlockSize];
    Progress progress(showProgress, body->getLength64());
    long long done = 0;
    int result = KvDownloader::Ok;
    while (!body->eof()) {
        body->read(block, kBlockSize);
        int n = body->gcount();
        if (n > 0 && std::fwrite(block, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            progress.finish();
            std::fprintf(stderr, "qzget: writing %s: %s\n", outName, std::strerror(errno));
            return -1;
        }
        done += n;
        if (body->bad()) {
            result = body->isTimeout() ? KvDownloader::ErrReadTimeOut : KvDownloader::ErrRead;
            break;
        }
        progress.update(done, false);
    }
    progress.update(done, true);
    progress.finish();
    return result;
}

// Opens the output only once the response is known good, so that a failed
// request leaves no empty file behind.
FILE* openOutput(std::string const& name) {
    if (name.empty() || name == "-") return stdout;
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr)
        std::fprintf(stderr, "qzget: cannot open %s: %s\n", name.c_str(), std::strerror(errno));
    return f;
}

int closeOutput(FILE* f, std::string const& name) {
    int failed = (f == stdout) ? std::fflush(f) : std::fclose(f);
    if (failed != 0) {
        std::fprintf(stderr, "qzget: writing %s: %s\n",
                     name.empty() ? "standard output" : name.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Runs the exchange and streams the body; returns a result code, or -1 after
// a local error that has been reported already.
int download(Options& o) {
    KvURL* url = KvURL::create(KvSimpleString(o.url.c_str()), o.config.isEncodeURL());
    if (url == nullptr) return KvDownloader::ErrURL;
    KvURLConnection* connection = url->openConnection(&o.config);
    if (connection == nullptr) {
        delete url;
        return KvDownloader::ErrProtocol;
    }
    connection->setSocketTimeOut(o.timeOut);
    int result = KvDownloader::Ok;
    KvInputStream* body = nullptr;
    if (!connection->connect()) {
        result = connection->getLastError();
        if (result == KvDownloader::Ok) result = 20;  // a failure never reads as success
        o.tlsError = connection->getTlsErrorText().c_str();
    } else {
        body = connection->getInputStream();
        if (body == nullptr || body->fail()) {
            result = KvDownloader::ErrStream;
        } else {
            FILE* out = openOutput(o.output);
            if (out == nullptr) {
                result = -1;
            } else {
                bool showProgress = !o.silent && isatty(STDERR_FILENO);
                char const* name = o.output.empty() ? "standard output" : o.output.c_str();
                result = copyBody(body, out, name, showProgress);
                if (closeOutput(out, o.output) != 0 && result == KvDownloader::Ok) result = -1;
            }
        }
    }
    delete body;
    delete connection;
    delete url;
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
    } else if (result > 0) {
        std::fprintf(stderr, "qzget: error %d: %s\n", result, KvGetResultText(result).c_str());
    }
    return kExitFailure;
}
