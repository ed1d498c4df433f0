// One URL: its settings, its proxy, its request and output, the retries of --retry, the
// exit code, the message and the text of -w (Transfer); and the URLs fetched in turn with
// one downloader (Fetcher). The parallel fetch of -Z (parallel.h) drives Transfers too.

#ifndef QZGET_FETCH_H
#define QZGET_FETCH_H

#include <cstddef>
#include <memory>
#include <string>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "qzget/meter.h"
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

// The transfer of URL number index of the options. Its steps:
//
//   prepare(config)                    the URL's settings; false: nothing to fetch
//   beginAttempt(config, sum)          request, output, meter, head trace
//     ... the library runs request(), response(), sink() ...
//   endAttempt(config, result, tls)    exit code, output kept or dropped
//   retryDelay(delay)                  true: wait delay seconds, then begin again
//   finish()                           the message, -w; the exit code
//
// (-C: prepare, then resume instead of the attempt steps.)
class Transfer {
public:
    // data: the body the -d family made; dump: the -D file, open or not. Both outlive the
    // transfer.
    Transfer(Options const& o, std::string const& data, DumpFile& dump, size_t index);
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;

    // Puts this URL's settings into config. False (the outcome set) when it cannot be
    // fetched.
    bool prepare(QZ_HTTP::KvDownloaderConfig& config);

    // Starts an attempt: the request, the output, its meter (its bytes counted in sum too
    // when sum is given: -Z; else a meter of its own on a terminal) and the head trace on
    // config. False (the outcome set) when the request cannot be made.
    bool beginAttempt(QZ_HTTP::KvDownloaderConfig& config, Meter* sum);
    // What the library runs between beginAttempt and endAttempt.
    QZ_HTTP::KvRequest& request() { return *m_request; }
    QZ_HTTP::KvResponse& response() { return m_response; }
    OutputSink& sink() { return *m_sink; }
    // The time-out of each wait (--connect-timeout).
    unsigned int waitTime() const { return static_cast<unsigned int>(m_o.connectTimeout); }
    // The library's result of the attempt; tlsError: why a TLS handshake failed, when
    // known.
    void endAttempt(QZ_HTTP::KvDownloaderConfig& config, int result, std::string const& tlsError);

    // -C: one attempt through the downloader's save, which resumes from the file's end.
    void resume(QZ_HTTP::KvDownloader& downloader, QZ_HTTP::KvDownloaderConfig& config);

    // After an attempt: true when --retry tries again, after delay seconds (the message
    // told).
    bool retryDelay(double& delay);

    // After the last attempt: the message and the text of -w; returns the exit code.
    int finish();

private:
    // Where an attempt leads, besides its exit code.
    struct Attempt {
        int result = QZ_HTTP::KvDownloader::Ok;  // -1: refused before any request
        int status = 0;                          // the final HTTP status; 0: none
        int exitCode = 0;
        std::string detail;  // why, beyond the result's text
        bool wroteStdout = false;
    };

    bool resumeAtOffset();
    bool mayRetry() const { return m_attempts < m_o.retries; }
    int decideOutput(OutputSink& sink);
    void connectFailed(int failure, double elapsed);
    void trace(int incoming, std::string const& head);
    void clearMeter();
    int report();
    void writeOut(int exitCode);

    Options const& m_o;
    std::string const& m_data;
    DumpFile& m_dump;
    size_t m_index;
    TypedURL m_typed;
    ProxySetting m_proxy;
    bool m_useProxy = false;
    bool m_prepared = false;    // prepare succeeded
    std::string m_url;          // as handed to the library
    std::string m_shown;        // as it may be printed
    std::string m_path;         // output file; empty: standard output
    bool m_headerName = false;  // -J applies to this URL
    RequestPlan m_plan;
    Attempt m_a;                  // the last attempt's outcome
    long m_attempts = 0;          // attempts ended
    double m_delay = 1;           // the next wait of --retry
    double m_started = 0;         // the first attempt
    double m_attemptStarted = 0;  // this one
    std::unique_ptr<Meter> m_meter;
    std::unique_ptr<OutputSink> m_sink;
    std::unique_ptr<QZ_HTTP::KvRequest> m_request;
    QZ_HTTP::KvResponse m_response;
    long long m_uploaded = 0;      // request body bytes sent
    TransferFacts m_facts;         // for -w
    int m_redirects = 0;           // redirect heads this attempt followed
    int m_lastStatus = 0;          // of the last head that came in
    bool m_sentConnect = false;    // the last head that went out asked a proxy for a tunnel
    bool m_tunnelRefused = false;  // and the proxy answered it with no tunnel
};

// Fetches the URLs of the options in turn with one downloader, so that with keep-alive
// they share a connection.
class Fetcher {
public:
    // data and dump as for Transfer.
    Fetcher(Options const& o, std::string const& data, DumpFile& dump);
    Fetcher(Fetcher const&) = delete;
    Fetcher& operator=(Fetcher const&) = delete;

    // Fetches URL number index; returns its exit code. With -w its text goes to standard
    // output after it.
    int fetch(size_t index);

private:
    void once(Transfer& t);

    Options const& m_o;
    std::string const& m_data;
    DumpFile& m_dump;
    QZ_HTTP::KvDownloaderConfig m_config;
    QZ_HTTP::KvDownloader m_downloader;
};

}  // namespace qzget

#endif
