#include "download/KvMulti.h"

#include <climits>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvConnectionPool.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvSteps.h"
#include "http/KvURL.h"

namespace QZ_HTTP {

namespace {

// The block every body of the multi moves through: a step writes into it only while it
// runs, never across a wait, so one block serves them all.
const int kBlock = KvDownloader::kPumpBlockSpace;
// Idle connections the multi keeps at most (and TLS sessions).
const int kMinKept = 64;

// Scheme, host and port of a URL text: the origin its connections count against.
std::string originOf(KvSimpleString const& url) {
    KvURL* target = KvURL::createAsTyped(url);
    if (target == nullptr) return std::string();
    std::string key = KvQoDownloadUtil::lowerCase(target->getProtocol()).c_str();
    key += "://";
    key += KvQoDownloadUtil::lowerCase(target->getHost()).c_str();
    key += ':';
    key += std::to_string(target->getPort());
    delete target;
    return key;
}

// The pool's origin key of a URL text (KvConnectionPool::originKey).
std::string poolOriginOf(KvSimpleString const& url) {
    KvURL* target = KvURL::createAsTyped(url);
    if (target == nullptr) return std::string();
    std::string key = KvConnectionPool::originKey(*target);
    delete target;
    return key;
}

}  // namespace

struct KvMulti::Impl {
    // The caller's sink, which stops taking bytes once its transfer is cancelled (a sink
    // may cancel its own transfer): the step then ends with 36 at once.
    class Guard : public KvBodySink {
    public:
        Guard(KvBodySink& inner, bool const& cancelled) : inner(inner), cancelled(cancelled) {}
        int begin(long long length) override {
            return cancelled ? KvDownloader::ErrStopped : inner.begin(length);
        }
        int write(char const* data, int n) override {
            return cancelled ? KvDownloader::ErrStopped : inner.write(data, n);
        }

    private:
        KvBodySink& inner;
        bool const& cancelled;
    };

    struct Transfer {
        int id = 0;
        KvRequest const* request = nullptr;
        KvResponse* response = nullptr;
        KvBodySink* sink = nullptr;
        unsigned int timeOut = 0;
        std::function<void(int)> done;
        std::string origin;
        std::string poolOrigin;  // KvConnectionPool::originKey
        bool counted = false;    // holds a place of the connection limits
        std::unique_ptr<KvDownloader> downloader;
        KvTask<int> task;
        KvStepLoop::Slot slot;
        bool started = false;
        bool cancelled = false;
        int result = 0;
        std::unique_ptr<Guard> guard;
    };

    KvDownloaderConfig* config;
    KvStepLoop loop;
    KvConnectionPool pool;
    std::unique_ptr<char[]> block;
    int maxTotal = 0;
    int maxPerHost = 8;
    int nextId = 0;
    bool running = false;
    std::unordered_map<int, std::unique_ptr<Transfer>> transfers;
    std::deque<Transfer*> waiting;  // in the order they were added
    std::unordered_map<std::string, int> perOrigin;
    int started = 0;
    int cancels = 0;                  // cancel() calls not yet taken
    bool mayAdmit = false;            // a transfer waits and something changed since admit()
    int streaming = 0;                // transfers started as streams of an HTTP/2 connection
    std::vector<Transfer*> finished;  // done not called yet
    std::vector<KvStepLoop::Slot*> ready;

    explicit Impl(KvDownloaderConfig* c)
        : config(c), pool(kMinKept, KvDownloader::kKeepIdleSeconds), block(new char[kBlock]) {
        pool.setPerTarget(maxPerHost);
    }

    // A transfer to an origin that an HTTP/2 connection serves is a stream: it takes no
    // connection, and the server's stream limit queues it.
    bool multiplexed(Transfer const& t) const {
        return !t.poolOrigin.empty() && pool.multiplexes(t.poolOrigin);
    }

    bool admissible(Transfer const& t) const {
        if (multiplexed(t)) return true;
        if (maxTotal > 0 && started >= maxTotal) return false;
        if (maxPerHost > 0 && !t.origin.empty()) {
            auto it = perOrigin.find(t.origin);
            if (it != perOrigin.end() && it->second >= maxPerHost) return false;
        }
        return true;
    }

    // Starts the waiting transfers the limits let go, in order; a transfer that may not go
    // yet leaves the ones behind it to the same origin waiting too.
    bool admit() {
        mayAdmit = false;
        bool any = false;
        for (size_t i = 0; i < waiting.size();) {
            Transfer* t = waiting[i];
            if (t->cancelled || !admissible(*t)) {
                ++i;
                continue;
            }
            waiting.erase(waiting.begin() + static_cast<long>(i));
            launch(*t);
            any = true;
        }
        return any;
    }

    void launch(Transfer& t) {
        t.started = true;
        t.counted = !multiplexed(t);
        if (t.counted) {
            ++started;
            if (!t.origin.empty()) ++perOrigin[t.origin];
        } else {
            ++streaming;
        }
        t.downloader.reset(new KvDownloader(config, &pool, block.get()));
        t.guard.reset(new Guard(*t.sink, t.cancelled));
        t.task = t.downloader->performAsync(*t.request, *t.response, *t.guard, t.timeOut);
        if (loop.start(t.slot, t.task)) end(t);
    }

    // The step has finished: its value is the result.
    void end(Transfer& t) {
        try {
            t.result = t.task.result();
        } catch (...) {
            t.result = KvDownloader::ErrStopped;
            release(t);
            throw;
        }
        release(t);
        // Cancelled by one of the callbacks of its own step: the cancel holds.
        if (t.cancelled) {
            t.cancelled = false;
            --cancels;
            t.result = KvDownloader::ErrStopped;
        }
        finished.push_back(&t);
    }

    // Frees what the transfer holds of the limits and its step.
    void release(Transfer& t) {
        loop.cancel(t.slot);
        t.task.reset();
        t.downloader.reset();
        if (t.started && t.counted) {
            mayAdmit = !waiting.empty();
            --started;
            if (!t.origin.empty() && --perOrigin[t.origin] <= 0) perOrigin.erase(t.origin);
        } else if (t.started) {
            --streaming;
        }
        t.started = false;
        t.counted = false;
    }

    void cancelNow(Transfer& t) {
        if (t.started) {
            release(t);
        } else {
            for (size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i] == &t) {
                    waiting.erase(waiting.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
        t.result = KvDownloader::ErrStopped;
        finished.push_back(&t);
    }

    // Calls done for each finished transfer, which may add and cancel others.
    void report() {
        while (!finished.empty()) {
            std::vector<Transfer*> batch;
            batch.swap(finished);
            for (size_t i = 0; i < batch.size(); ++i) {
                std::unique_ptr<Transfer> owned = std::move(transfers[batch[i]->id]);
                transfers.erase(batch[i]->id);
                if (!owned->done) continue;
                try {
                    owned->done(owned->result);
                } catch (...) {
                    // The rest are reported at the next run().
                    finished.insert(finished.begin(), batch.begin() + static_cast<long>(i) + 1,
                                    batch.end());
                    throw;
                }
            }
        }
    }

    bool hasImmediateWork() const { return !finished.empty() || cancels > 0 || mayAdmit; }

    void takeCancels() {
        if (cancels <= 0) return;
        cancels = 0;
        std::vector<Transfer*> cancelled;
        for (auto& entry : transfers)
            if (entry.second->cancelled) cancelled.push_back(entry.second.get());
        for (Transfer* t : cancelled) {
            t->cancelled = false;
            cancelNow(*t);
        }
    }

    // One pass: cancels, admissions, the network for at most waitMs, the reports.
    void pass(int waitMs) {
        takeCancels();
        admit();
        if (!finished.empty()) waitMs = 0;
        if (started > 0 || streaming > 0 || loop.waits() > 0) {
            ready.clear();
            loop.collect(waitMs, ready);
            for (KvStepLoop::Slot* slot : ready) {
                Transfer* t = static_cast<Transfer*>(slot->owner);
                loop.resume(*slot);
                if (t->task.done()) end(*t);
            }
        }
        report();
        if (transfers.empty() && !config->isKeepAlive()) pool.dropIdleHttp2();
    }
};

KvMulti::KvMulti(KvDownloaderConfig* config) : impl(new Impl(config)) {}

KvMulti::~KvMulti() {
    // Every step is destroyed with what it holds (its connections closed); done is not
    // called.
    for (auto& entry : impl->transfers) impl->loop.cancel(entry.second->slot);
    for (auto& entry : impl->transfers) {
        entry.second->task.reset();
        entry.second->downloader.reset();
    }
    impl->transfers.clear();
    impl->pool.clear();
}

int KvMulti::add(const KvRequest& request, KvResponse& response, KvBodySink& sink,
                 unsigned int timeOut, std::function<void(int result)> done) {
    std::unique_ptr<Impl::Transfer> t(new Impl::Transfer());
    t->id = ++impl->nextId;
    if (impl->nextId == INT_MAX) impl->nextId = 0;
    t->request = &request;
    t->response = &response;
    t->sink = &sink;
    t->timeOut = timeOut;
    t->done = std::move(done);
    t->origin = originOf(request.getURL());
    t->poolOrigin = poolOriginOf(request.getURL());
    t->slot.owner = t.get();
    int const id = t->id;
    impl->waiting.push_back(t.get());
    impl->transfers[id] = std::move(t);
    impl->mayAdmit = true;
    return id;
}

void KvMulti::cancel(int id) {
    auto it = impl->transfers.find(id);
    if (it == impl->transfers.end()) return;
    Impl::Transfer& t = *it->second;
    for (Impl::Transfer* f : impl->finished)
        if (f == &t) return;  // done is due already
    if (t.cancelled) return;
    t.cancelled = true;
    ++impl->cancels;
}

int KvMulti::run(int waitMs) {
    if (impl->running) return -1;
    impl->running = true;
    // Also when a callback's exception leaves: what the last pass left to send goes before
    // the caller waits on the descriptor.
    struct Leave {
        bool& flag;
        KvStepLoop& loop;
        ~Leave() {
            loop.runDeferred();
            flag = false;
        }
    } leave{impl->running, impl->loop};
    long long const end = waitMs < 0 ? LLONG_MAX : KvHttpURLConnection::nowMs() + waitMs;
    do {
        long long const now = KvHttpURLConnection::nowMs();
        int const left = end == LLONG_MAX ? -1
                         : end <= now     ? 0
                                      : static_cast<int>(end - now < INT_MAX ? end - now : INT_MAX);
        impl->pass(left);
        if (waitMs >= 0 && KvHttpURLConnection::nowMs() >= end && !impl->hasImmediateWork()) break;
    } while (!impl->transfers.empty());
    return getRunning();
}

int KvMulti::getRunning() { return static_cast<int>(impl->transfers.size()); }

void KvMulti::setMaxConnections(int total) {
    impl->maxTotal = total > 0 ? total : 0;
    impl->mayAdmit = !impl->waiting.empty();
}

void KvMulti::setMaxPerHost(int perHost) {
    impl->maxPerHost = perHost > 0 ? perHost : 0;
    impl->mayAdmit = !impl->waiting.empty();
    impl->pool.setPerTarget(perHost > 0 ? perHost : kMinKept);
}

int KvMulti::getWaitDescriptor() { return impl->loop.descriptor(); }

int KvMulti::getTimeoutMs() {
    if (impl->hasImmediateWork()) return 0;
    long long const due = impl->loop.nextDeadline();
    if (due == LLONG_MAX) return -1;
    long long const left = due - KvHttpURLConnection::nowMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace QZ_HTTP
