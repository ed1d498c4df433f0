// One URL: its settings on the downloader, its proxy, its request and output, the library
// call, the retries of --retry, the exit code, the message and the text of -w.

#ifndef QZGET_FETCH_H
#define QZGET_FETCH_H

#include <cstddef>
#include <string>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvResponse.h"
#include "qzget/options.h"
#include "qzget/output.h"
#include "qzget/proxy.h"
#include "qzget/request.h"
#include "qzget/url.h"
#include "qzget/writeout.h"

namespace qzget {

// The longest single wait of --retry, in seconds (curl's bound too).
constexpr double kMaxRetryDelay = 600;

// Whether --retry tries again after this exit code and final status (0: none): a connect
// failure, a time-out, 408, 429 or a 5xx.
bool retryable(int exitCode, int status);

// Fetches the URLs of the options in turn with one downloader, so that with keep-alive
// they share a connection.
class Fetcher {
public:
    // data: the body the -d family made; dump: the -D file, open or not. Both outlive the
    // fetcher.
    Fetcher(Options const& o, std::string const& data, DumpFile& dump);
    Fetcher(Fetcher const&) = delete;
    Fetcher& operator=(Fetcher const&) = delete;

    // Fetches URL number index; returns its exit code. With -w its text goes to standard
    // output after it.
    int fetch(size_t index);

private:
    // Where the result of one URL leads, besides its exit code.
    struct Attempt {
        int result = QZ_HTTP::KvDownloader::Ok;  // -1: refused before any request
        int status = 0;                          // the final HTTP status; 0: none
        int exitCode = 0;
        std::string detail;  // why, beyond the result's text
        bool wroteStdout = false;
    };

    bool prepare(TypedURL const& typed, size_t index, Attempt& a);
    bool resumeAtOffset(Attempt& a);
    Attempt once(bool mayRetry);
    Attempt resumeOnce();
    int decideOutput(OutputSink& sink);
    void connectFailed(Attempt& a, int failure, double elapsed);
    void trace(int incoming, std::string const& head);
    int report(Attempt const& a);
    void writeOut(int exitCode);

    Options const& m_o;
    std::string const& m_data;
    DumpFile& m_dump;
    QZ_HTTP::KvDownloaderConfig m_config;
    QZ_HTTP::KvDownloader m_downloader;
    ProxySetting m_proxy;
    bool m_useProxy = false;
    std::string m_url;          // as handed to the library
    std::string m_shown;        // as it may be printed
    std::string m_path;         // output file; empty: standard output
    bool m_headerName = false;  // -J applies to this URL
    RequestPlan m_plan;
    QZ_HTTP::KvResponse m_response;
    TransferFacts m_facts;         // for -w
    int m_redirects = 0;           // redirect heads this attempt followed
    int m_lastStatus = 0;          // of the last head that came in
    bool m_sentConnect = false;    // the last head that went out asked a proxy for a tunnel
    bool m_tunnelRefused = false;  // and the proxy answered it with no tunnel
    Meter* m_meter = nullptr;
    OutputSink* m_sink = nullptr;
};

}  // namespace qzget

#endif
