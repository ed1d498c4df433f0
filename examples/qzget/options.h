// qzget's command line: the options struct, the option table behind parsing and --help,
// and the usage errors. Parsing prints nothing; main prints what it returns.

#ifndef QZGET_OPTIONS_H
#define QZGET_OPTIONS_H

#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "qzget/proxy.h"
#include "qzget/request.h"

namespace qzget {

struct OutputSlot {
    bool remoteName = false;  // -O: the name comes from the URL
    std::string file;         // -o FILE ("-": standard output)
};

// -Z: transfers at once without --parallel-max, and the most it may ask for (curl's).
constexpr long kDefaultParallelMax = 50;
constexpr long kMostParallel = 300;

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
    bool compressed = false;
    int authProfile = QZ_HTTP::KvDownloaderConfig::ModernAuth;
    // The server's credentials: the schemes that answer a 401, and whether Basic goes with
    // the first request (-u alone, --basic).
    int authSchemes = QZ_HTTP::KvDownloaderConfig::AuthAll;
    bool preemptiveBasic = true;
    // Negotiate answers the server's 401 (--negotiate, --anyauth), the proxy's 407
    // (--proxy-negotiate, then the proxy's only scheme).
    bool negotiate = false;
    bool proxyNegotiate = false;
    int httpVersion = QZ_HTTP::KvDownloaderConfig::Http11;  // --http1.1, --http2, ...

    // The request.
    std::string method;                // -X; empty: the one the other options choose
    std::vector<HeaderLine> headers;   // -H, in order
    bool head = false;                 // -I
    std::vector<DataPart> data;        // -d, --data-raw, --data-binary, --json, in order
    std::vector<std::string> uploads;  // -T, paired with urls in order
    std::string writeOut;              // -w
    bool remoteHeaderName = false;     // -J
    bool parallel = false;             // -Z
    long parallelMax = kDefaultParallelMax;
    bool ignoredHeaders = false;  // a -H word was no header line
};

// Whether a --json word is among the data.
bool hasJson(Options const& o);

struct ParseResult {
    bool ok = true;
    std::string error;                  // a usage error, without "qzget: "
    std::vector<std::string> warnings;  // to print whether or not parsing succeeded
};

// Reads argv[1..argc-1] into o. Short options bundle ("-sSL"); the last of a bundle may
// take its argument from the rest of the word ("-ofile") or from the next word. Passwords
// in the words (of -u, -U, -x, --socks and a URL's "user:pw@") are overwritten with '*'
// in argv once read, so that other users cannot read them in /proc/PID/cmdline (ps), as
// curl does. An error stops at the first bad word; its text never shows a password.
ParseResult parseArguments(int argc, char** argv, Options& o);

// The text of --help: usage, the options, the environment and the exit codes.
std::string helpText();

// The text of --version: qzget's, qzhttp's and OpenSSL's versions.
std::string versionText();

}  // namespace qzget

#endif
