#ifndef QZHTTP_DOWNLOAD_KVMULTI_H
#define QZHTTP_DOWNLOAD_KVMULTI_H

#include <functional>
#include <memory>

#include "download/KvDownloader.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"

namespace QZ_HTTP {

class KvDownloaderConfig;

// Many transfers in one thread. Each transfer is the exchange KvDownloader::perform runs
// (the same steps: lookup, connect, SOCKS, the proxy's CONNECT, TLS, the request and its
// body, the head and body, every 401/407 round, redirects, keep-alive), driven step by
// step whenever its connection is ready instead of blocking a thread. Transfers beyond
// the connection limits wait in the order they were added; connections kept idle serve
// the next transfer to the same target. Each transfer's time-out and the settings'
// maximal time bound it alone.
//
// Names are resolved by a resolver thread (getaddrinfo, so /etc/hosts and the system's
// name services answer as for a blocking call); a literal address needs no lookup, and a
// slow lookup delays only the transfers waiting for it.
//
// A KvMulti belongs to one thread at a time; different ones may run in different threads.
//
//     KvDownloaderConfig config;
//     KvMulti multi(&config);
//     multi.add(request, response, sink, 30, [](int result) { ... });
//     while (multi.run(-1) > 0) {
//     }
class KvMulti {
public:
    // config (not owned) must outlive the multi; its settings apply to every transfer.
    explicit KvMulti(KvDownloaderConfig* config);
    // Ends every transfer still running; their done callbacks are not called.
    ~KvMulti();
    KvMulti(KvMulti const&) = delete;
    KvMulti& operator=(KvMulti const&) = delete;

    // Starts a transfer; returns its id (> 0). request, response and sink must live until
    // done is called. done runs on the thread calling run(), with the result code that
    // KvDownloader::perform would return for the same exchange. timeOut as for perform.
    // May be called from inside done and from a sink.
    int add(const KvRequest& request, KvResponse& response, KvBodySink& sink, unsigned int timeOut,
            std::function<void(int result)> done);
    // Ends a transfer: its done(36) runs at the next run(). Unknown or finished ids are
    // ignored. May be called from inside done and from a sink.
    void cancel(int id);
    // Drives the transfers, waiting for the network at most waitMs (0: not at all; -1:
    // until no transfer is left). Returns how many are running. Not to be re-entered
    // (from done or a sink it returns -1 at once).
    int run(int waitMs);
    // Transfers added and not yet finished (done not yet called).
    int getRunning();
    // At most total connections open at once (0: no limit, the default).
    void setMaxConnections(int total);
    // At most perHost connections at once per origin (scheme, host, port); default 8,
    // 0: no limit.
    void setMaxPerHost(int perHost);
    // For a caller's own event loop: a descriptor that is readable when run(0) has work,
    // and the longest time to wait before calling run(0) anyway (-1: no timer).
    int getWaitDescriptor();
    int getTimeoutMs();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace QZ_HTTP

#endif
