#include "download/KvDownloader.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/KvQoDownloadUtil.h"
#include "download/KvDecodingSink.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvFileSink.h"
#include "http/KvBodyReader.h"
#include "http/KvConnectionPool.h"
#include "http/KvContentDecoder.h"
#include "http/KvHttpHeadPhaser.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvSteps.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"

namespace QZ_HTTP {

namespace {

// Reads the whole body; places at most length bytes in buffer, counts all. The bytes
// of a read that fails are placed and counted too, so that buffer always holds the
// first min(bodyBytes, length) bytes of the body and nothing else.
int readBody(KvBodyReader& stream, unsigned char* buffer, int length, long long& bodyBytes) {
    char* scratch = new (std::nothrow) char[KvDownloader::iobufsz];
    if (scratch == nullptr) return KvDownloader::ErrAlloc;
    int result = KvDownloader::Ok;
    int placed = 0;
    while (!stream.atEnd()) {
        // Straight into the buffer while it has room: the stream then moves large
        // pieces without a copy. The bytes of a longer body pass through the scratch
        // block and are dropped.
        int room = length - placed;
        int n = 0;
        if (room > 0) {
            n = stream.read(reinterpret_cast<char*>(buffer) + placed, room);
            placed += n;
        } else {
            n = stream.read(scratch, KvDownloader::iobufsz);
        }
        bodyBytes += n;
        if (stream.isBad()) {
            result = stream.isTimeout() ? KvDownloader::ErrReadTimeOut : KvDownloader::ErrRead;
            break;
        }
    }
    delete[] scratch;
    return result;
}

// Block through which a body goes to a sink or a file.
const int kStreamBlock = KvDownloader::kPumpBlock;
// Each read into the block lands at the body's offset within a page (body byte k at k mod
// kPage): the kernel copies from page-cache pages with byte k at that offset, and a copy
// to a place a little ahead of its source in the page runs at a fraction of its speed.
const int kPage = 4096;

// The first page boundary within a pump block's space. A block as large as this one is
// mapped on its own by malloc and begins 16 bytes past a boundary: reads placed from
// there would all land just ahead of their source (a third of the copy's speed here).
char* pageStart(char* space) {
    uintptr_t const at = reinterpret_cast<uintptr_t>(space);
    return space + ((kPage - at % kPage) % kPage);
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location may hold bytes a URL text cannot (spaces, UTF-8): they are percent-escaped,
// escapes already there are kept. Applied after resolution, which drops the fragment.
KvSimpleString escapeLocation(KvSimpleString const& text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < text.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != 0 && std::strchr(KvURL::httpURLValid, c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return KvSimpleString(out.c_str(), static_cast<unsigned int>(out.size()));
}

// The scheme of an absolute URL text, lower case.
std::string schemeOf(KvSimpleString const& text) {
    std::string t = KvQoDownloadUtil::lowerCase(text).c_str();
    return t.substr(0, t.find(':'));
}

// Progress callbacks are called at most this often, and once at the end.
const long long kProgressEveryMs = 100;

// Moves the whole body from stream to sink; the bytes of a read that fails are handed
// on too, so that a cut body leaves every byte that arrived. progress, when set, hears of
// the bytes moved out of total (-1: unknown); false from it stops the call (36).
KvTask<int> pumpThrough(char* block, KvBodyReader& stream, KvBodySink& sink, long long& bodyBytes,
                        KvRequest::Progress const* progress, long long total) {
    bool const watched = progress != nullptr && *progress;
    long long lastCall = watched ? KvHttpURLConnection::nowMs() : 0;
    int result = sink.begin(stream.getLength());
    char* const base = pageStart(block);
    while (result == KvDownloader::Ok && !stream.atEnd()) {
        char* const at = base + bodyBytes % kPage;
        int n = co_await stream.readSomeAsync(at, kStreamBlock);
        if (n > 0) {
            result = sink.write(at, n);
            if (result != KvDownloader::Ok) break;
            bodyBytes += n;
        }
        if (stream.isBad()) {
            result = stream.isTimeout() ? KvDownloader::ErrReadTimeOut : KvDownloader::ErrRead;
        } else if (watched && KvHttpURLConnection::nowMs() - lastCall >= kProgressEveryMs) {
            lastCall = KvHttpURLConnection::nowMs();
            if (!(*progress)(bodyBytes, total)) result = KvDownloader::ErrStopped;
        }
    }
    if (result == KvDownloader::Ok && watched && !(*progress)(bodyBytes, total))
        result = KvDownloader::ErrStopped;
    co_return result;
}

// The method of the request that follows a redirect of that status: a 301 or 302 turns a
// POST into a GET, a 303 every method but HEAD; a 307 or 308 keeps it (as do the others).
bool redirectBecomesGet(int status, KvSimpleString const& method) {
    if (status == 303) return method != "HEAD" && method != "GET";
    if (status == 301 || status == 302) return method == "POST";
    return false;
}

// Passes at most `room` bytes on to a file: a part of a resource never writes past the
// range it announced. A byte beyond it gives 34, the bytes within it are kept.
class PartSink : public KvBodySink {
public:
    PartSink(KvFileSink& file, long long room) : file(file), room(room) {}
    int write(char const* data, int n) override {
        int take = static_cast<long long>(n) < room ? n : static_cast<int>(room);
        int result = take > 0 ? file.write(data, take) : KvDownloader::Ok;
        room -= take;
        if (result == KvDownloader::Ok && take < n) result = KvDownloader::ErrRangeIgnored;
        return result;
    }

private:
    KvFileSink& file;
    long long room;
};

// Appends the body to a vector, up to a limit.
class VectorSink : public KvBodySink {
public:
    VectorSink(std::vector<unsigned char>& body, size_t maxBytes)
        : body(body), maxBytes(maxBytes) {}
    int begin(long long length) override {
        if (length < 0) return KvDownloader::Ok;
        if (static_cast<unsigned long long>(length) > maxBytes) return KvDownloader::ErrTooLarge;
        try {
            body.reserve(static_cast<size_t>(length));
        } catch (std::exception const&) {
            return KvDownloader::ErrAlloc;
        }
        return KvDownloader::Ok;
    }
    int write(char const* data, int n) override {
        size_t room = maxBytes - body.size();
        size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        unsigned char const* bytes = reinterpret_cast<unsigned char const*>(data);
        try {
            body.insert(body.end(), bytes, bytes + take);
        } catch (std::exception const&) {
            return KvDownloader::ErrAlloc;
        }
        return take < static_cast<size_t>(n) ? KvDownloader::ErrTooLarge : KvDownloader::Ok;
    }

private:
    std::vector<unsigned char>& body;
    size_t maxBytes;
};

// Hands each piece to a caller's function.
class CallbackSink : public KvBodySink {
public:
    explicit CallbackSink(std::function<bool(const unsigned char*, size_t)>& onBytes)
        : onBytes(onBytes) {}
    int write(char const* data, int n) override {
        if (!onBytes) return KvDownloader::Ok;
        bool more = onBytes(reinterpret_cast<unsigned char const*>(data), static_cast<size_t>(n));
        return more ? KvDownloader::Ok : KvDownloader::ErrStopped;
    }

private:
    std::function<bool(const unsigned char*, size_t)>& onBytes;
};

// Places at most length bytes of a body in a caller's buffer and counts them all, as
// readBody does (for a body that is decoded on its way).
class BufferSink : public KvBodySink {
public:
    BufferSink(unsigned char* buffer, int length) : buffer(buffer), room(length) {}
    int write(char const* data, int n) override {
        int take = n < room ? n : room;
        if (take > 0) std::memcpy(buffer + placed, data, static_cast<size_t>(take));
        placed += take;
        room -= take;
        return KvDownloader::Ok;
    }

private:
    unsigned char* buffer;
    int room;
    int placed = 0;
};

// The content codings of the response of ex to decode (none when the settings do not ask):
// 0, 38 for codings that cannot be decoded, 34 for an encoded part of a range (a 206: a
// whole body to a request for a range, the server having ignored it, decodes as any other).
int codingsOf(KvDownloaderConfig& config, KvHttpHeadPhaser* head, bool ranged,
              std::vector<KvContentDecoder::Coding>& chain) {
    chain.clear();
    if (!config.isAcceptEncoding() || head == nullptr) return KvDownloader::Ok;
    KvResponse parsed;
    parsed.setHead(*head);
    int const planned = KvContentDecoder::plan(parsed.getHeaders("Content-Encoding"), chain);
    if (planned != KvDownloader::Ok) return planned;
    if (ranged && head->getResponseCode() == 206 && !chain.empty())
        return KvDownloader::ErrRangeIgnored;
    return KvDownloader::Ok;
}

}  // namespace

KvBodySink::~KvBodySink() {}

int KvBodySink::begin(long long) { return KvDownloader::Ok; }

// The objects of one exchange, deleted together.
struct KvDownloader::Exchange {
    // perform: the request of the current hop (the caller's, as redirects change it) and
    // its body, kept across hops, so that a 307 or 308 starts the same body over.
    std::unique_ptr<KvRequest> request;
    std::unique_ptr<KvRequestBodyReader> body;
    KvURL* target = nullptr;
    KvURLConnection* connection = nullptr;
    KvBodyReader* stream = nullptr;
    // Keep-alive: the pool's keys of the last hop's connection.
    unsigned long settings = 0;
    std::string targetKey;
    ~Exchange() { clear(); }
    void clear() {
        delete stream;
        delete connection;
        delete target;
        stream = nullptr;
        connection = nullptr;
        target = nullptr;
    }
    KvHttpHeadPhaser* head() {
        KvHttpURLConnection* http = dynamic_cast<KvHttpURLConnection*>(connection);
        return http != nullptr ? http->getHeadPhaser() : nullptr;
    }
};

const size_t KvDownloader::kDefaultMaxBytes;

KvDownloader::KvDownloader(KvDownloaderConfig* config)
    : config(config), kept(new KvConnectionPool(kMaxKept, kKeepIdleSeconds)), pool(kept.get()) {}

KvDownloader::KvDownloader(KvDownloaderConfig* config, KvConnectionPool* shared, char* block)
    : config(config), pool(shared), sharedBlock(block) {}

KvDownloader::~KvDownloader() {}

int KvDownloader::getKeptCount() { return pool->getKeptCount(); }

int KvDownloader::isLastReused() { return lastReused; }

int KvDownloader::isLastTlsResumed() { return lastTlsResumed; }

void KvDownloader::closeKept() { pool->closeConnections(); }

int KvDownloader::_finish(Exchange& ex, int result) {
    // Without keep-alive an HTTP/2 connection of this downloader goes with its last
    // stream (a KvMulti's, when no transfer is left).
    if (!config->isKeepAlive() && kept) {
        ex.clear();
        pool->dropIdleHttp2();
    }
    if (result != Ok || !config->isKeepAlive()) return result;
    KvHttpURLConnection* http = dynamic_cast<KvHttpURLConnection*>(ex.connection);
    if (http == nullptr) return result;
    pool->keep(*http, ex.settings, ex.targetKey);
    return result;
}

KvSimpleString KvDownloader::getLastURL() { return lastURL; }

int KvDownloader::getLastConnectFailure() { return lastConnectFailure; }

KvSimpleString KvDownloader::getTlsErrorText() { return tlsErrorText; }

KvSimpleString KvDownloader::getAuthErrorText() { return authErrorText; }

int KvDownloader::_open(const KvSimpleString& url, unsigned int timeOut, long long rangeStart,
                        Exchange& ex) {
    return runSteps(_openAsync(url, timeOut, rangeStart, ex));
}

KvTask<int> KvDownloader::_openAsync(const KvSimpleString& url, unsigned int timeOut,
                                     long long rangeStart, Exchange& ex) {
    ex.clear();
    lastReused = 0;
    lastTlsResumed = 0;
    lastConnectFailure = 0;
    tlsErrorText = KvSimpleString();
    authErrorText = KvSimpleString();
    lastURL = KvQoDownloadUtil::strTrim(url);
    bool const anyStatus = ex.request != nullptr;
    ex.target =
        anyStatus ? KvURL::createAsTyped(lastURL) : KvURL::create(lastURL, config->isEncodeURL());
    // Every call leaves useCache off, an invalid URL included.
    config->setUseCache(0);
    if (ex.target == nullptr) co_return ErrURL;
    int const maxHops = config->getFollowRedirects();
    // Credentials belong to the scheme, host and port the caller named: a redirect from
    // https to http on the same host and port would send them in clear text.
    KvSimpleString const originScheme = ex.target->getProtocol();
    KvSimpleString const originHost = KvQoDownloadUtil::lowerCase(ex.target->getHost());
    int const originPort = ex.target->getPort();
    std::vector<std::string> visited;
    // A bound on the whole call: every wait of every hop ends by one deadline.
    unsigned int const maxTime = config->getMaxTime();
    long long const deadline =
        maxTime ? KvHttpURLConnection::nowMs() + static_cast<long long>(maxTime) * 1000 : LLONG_MAX;
    if (maxTime && (timeOut == 0 || timeOut > maxTime)) timeOut = maxTime;
    bool const keepAlive = config->isKeepAlive() != 0;
    ex.settings = config->getConnectionRevision();
    if (keepAlive) {
        pool->prune(ex.settings);
    } else {
        pool->clear();
    }
    for (int hops = 0;; ++hops) {
        lastURL = ex.target->getURL();
        if (maxHops > 0) visited.push_back(lastURL.c_str());
        ex.connection = ex.target->openConnection(config);
        if (ex.connection == nullptr) co_return ErrProtocol;
        KvHttpURLConnection* http = dynamic_cast<KvHttpURLConnection*>(ex.connection);
        if (http != nullptr) {
            if (anyStatus) http->setRequest(ex.request.get(), ex.body.get());
            http->setRangeStart(rangeStart);
            bool sameOrigin = ex.target->getProtocol() == originScheme &&
                              KvQoDownloadUtil::lowerCase(ex.target->getHost()) == originHost &&
                              ex.target->getPort() == originPort;
            http->setServerCredentials(sameOrigin ? 1 : 0);
            http->setDeadline(deadline);
            ex.targetKey = KvConnectionPool::targetKey(*ex.target, sameOrigin);
            if (keepAlive) pool->offer(*http, ex.settings, ex.targetKey);
            // HTTP/2 connections are shared whatever the keep-alive setting.
            pool->lendHttp2(*http, ex.settings, ex.targetKey);
        }
        ex.connection->setSocketTimeOut(timeOut);
        int connected = 0;
        if (http != nullptr)
            connected = co_await http->connectAsync();
        else
            connected = ex.connection->connect();
        if (http != nullptr) {
            lastReused = http->isServedByKept();
            lastTlsResumed = lastReused ? 0 : http->isTlsResumed();
            lastConnectFailure = http->getConnectFailure();
            authErrorText = http->getAuthErrorText();
        }
        int result = connected ? 0 : ex.connection->getLastError();
        if (!connected) tlsErrorText = ex.connection->getTlsErrorText();
        // With a request, every final response comes with its body stream; its status
        // tells whether it is a redirect to follow.
        int const status = (connected && anyStatus && http != nullptr)
                               ? http->getHeadPhaser()->getResponseCode()
                               : result;
        bool const follow = maxHops > 0 && isRedirect(status) && http != nullptr;
        KvSimpleString location =
            follow ? KvQoDownloadUtil::strTrim(http->getHeadPhaser()->getLocation()) : "";
        // The exchange owns the body stream from here on, a redirect's too (perform makes
        // one for every final status), so that every way out below frees it.
        if (connected) ex.stream = new KvBodyReader(ex.connection->getInputStream());
        if (connected && location.empty()) co_return ex.stream->isUsable() ? Ok : ErrStream;
        // A failed exchange must never read as success.
        if (!connected && result == Ok) co_return KvHttpURLConnection::ErrNoResponse;
        if (location.empty()) co_return result;
        if (hops >= maxHops) co_return ErrTooManyRedirects;
        KvSimpleString next = escapeLocation(KvURL::resolve(ex.target->getURL(), location));
        if (next.empty()) co_return ErrURL;
        std::string scheme = schemeOf(next);
        if (scheme != "http" && scheme != "https") co_return ErrProtocol;
        KvURL* nextTarget = KvURL::createAsTyped(next);
        if (nextTarget == nullptr || nextTarget->getHost().empty()) {
            delete nextTarget;
            co_return ErrURL;
        }
        if (anyStatus) _redirectRequest(*ex.request, ex.body, status, *ex.target, *nextTarget);
        ex.clear();
        ex.target = nextTarget;
        for (std::string const& seen : visited)
            if (seen == ex.target->getURL().c_str()) co_return ErrTooManyRedirects;
    }
}

// The request after a redirect of that status from one URL to the next (see perform).
void KvDownloader::_redirectRequest(KvRequest& request, std::unique_ptr<KvRequestBodyReader>& body,
                                    int status, KvURL& from, KvURL& to) {
    if (redirectBecomesGet(status, request.getMethod())) {
        request.setMethod("GET");
        body.reset();
        request.clearBody();
    }
    bool const sameOrigin =
        from.getProtocol() == to.getProtocol() &&
        KvQoDownloadUtil::lowerCase(from.getHost()) == KvQoDownloadUtil::lowerCase(to.getHost()) &&
        from.getPort() == to.getPort();
    if (!sameOrigin) {
        request.setHeader("Authorization", nullptr);
        request.setHeader("Cookie", nullptr);
    }
    if (request.getBodyKind() != KvRequest::BodyNone && !body)
        body.reset(new KvRequestBodyReader(request));
}

int KvDownloader::perform(const KvRequest& request, KvResponse& response, KvBodySink& sink,
                          unsigned int timeOut) {
    return runSteps(performAsync(request, response, sink, timeOut));
}

KvTask<int> KvDownloader::performAsync(const KvRequest& request, KvResponse& response,
                                       KvBodySink& sink, unsigned int timeOut) {
    response.clear();
    Exchange ex;
    ex.request.reset(new KvRequest(request));
    if (ex.request->getBodyKind() != KvRequest::BodyNone)
        ex.body.reset(new KvRequestBodyReader(*ex.request));
    int result = co_await _openAsync(request.getURL(), timeOut, 0, ex);
    response.setURL(lastURL);
    response.setConnectFailure(result == KvHttpURLConnection::ErrConnect ? lastConnectFailure : 0);
    response.setAuthErrorText(authErrorText);
    KvHttpHeadPhaser* head = ex.head();
    if (result != Ok) co_return result;
    if (head != nullptr) response.setHead(*head);
    long long bodyBytes = 0;
    // The total of the progress: the length the head announces, when it frames the body.
    long long total = -1;
    if (head != nullptr && !head->isChunked() && head->hasContentLength())
        total = head->getContentLength64();
    long long wireBytes = 0;
    result = co_await _pumpAsync(ex, sink, bodyBytes, wireBytes, &request.getProgress(), total,
                                 request.hasHeader("Range"));
    response.setBodyBytes(bodyBytes);
    response.setWireBytes(wireBytes);
    co_return _finish(ex, result);
}

// The body through the multi's block, or through the downloader's own, lent for the call:
// allocating a block for each body cost more than a small body's whole transfer, and a call
// from inside a sink finds none and takes its own. It is owned by a unique_ptr throughout,
// as a sink may throw (a caller's callback).
KvTask<int> KvDownloader::_pumpAsync(Exchange& ex, KvBodySink& sink, long long& bodyBytes,
                                     long long& wireBytes, KvRequest::Progress const* progress,
                                     long long total, bool ranged) {
    std::vector<KvContentDecoder::Coding> chain;
    // A response without a body (to a HEAD, a 204, a 304) has nothing to decode, whatever
    // its Content-Encoding names.
    KvHttpHeadPhaser* head = ex.head();
    int const status = head != nullptr ? head->getResponseCode() : 0;
    bool const bodiless =
        status == 204 || status == 304 || (ex.request && ex.request->getMethod() == "HEAD");
    int const planned = bodiless ? Ok : codingsOf(*config, head, ranged, chain);
    if (planned != Ok) co_return planned;
    std::unique_ptr<KvDecodingSink> decoder;
    if (!chain.empty())
        decoder.reset(new KvDecodingSink(chain, sink, config->getMaxDecodedBytes()));
    KvBodySink& to = decoder ? static_cast<KvBodySink&>(*decoder) : sink;
    std::unique_ptr<char[]> own;
    char* block = sharedBlock;
    if (block == nullptr) {
        own = std::move(pumpBlock);
        if (!own) own.reset(new (std::nothrow) char[kPumpBlockSpace]);
        if (!own) co_return ErrAlloc;
        block = own.get();
    }
    int result = co_await pumpThrough(block, *ex.stream, to, wireBytes, progress, total);
    if (own) pumpBlock = std::move(own);
    bodyBytes = wireBytes;
    if (decoder) {
        // A body whose framing ended in the middle of a coding's stream is corrupt.
        if (result == Ok) result = decoder->finish();
        bodyBytes = decoder->decodedBytes();
    }
    co_return result;
}

int KvDownloader::_pump(Exchange& ex, KvBodySink& sink, long long& bodyBytes, bool ranged) {
    long long wireBytes = 0;
    return runSteps(_pumpAsync(ex, sink, bodyBytes, wireBytes, nullptr, -1, ranged));
}

int KvDownloader::perform(const KvRequest& request, KvResponse& response,
                          std::vector<unsigned char>& body, unsigned int timeOut, size_t maxBytes) {
    body.clear();
    VectorSink sink(body, maxBytes);
    return perform(request, response, sink, timeOut);
}

int KvDownloader::get(const KvSimpleString& url, unsigned char* buffer, int length,
                      unsigned int timeOut) {
    long long bodyBytes = 0;
    return get(url, buffer, length, timeOut, bodyBytes);
}

int KvDownloader::get(const KvSimpleString& url, unsigned char* buffer, int length,
                      unsigned int timeOut, long long& bodyBytes) {
    bodyBytes = 0;
    if (buffer == nullptr || length < 0) length = 0;
    Exchange ex;
    int result = _open(url, timeOut, 0, ex);
    if (result != Ok) return result;
    if (config->isAcceptEncoding()) {
        BufferSink sink(buffer, length);
        return _finish(ex, _pump(ex, sink, bodyBytes, false));
    }
    return _finish(ex, readBody(*ex.stream, buffer, length, bodyBytes));
}

int KvDownloader::get(const KvSimpleString& url, std::vector<unsigned char>& body,
                      unsigned int timeOut, size_t maxBytes) {
    body.clear();
    VectorSink sink(body, maxBytes);
    long long bodyBytes = 0;
    return stream(url, timeOut, sink, bodyBytes);
}

int KvDownloader::get(const KvSimpleString& url,
                      std::function<bool(const unsigned char*, size_t)> onBytes,
                      unsigned int timeOut) {
    CallbackSink sink(onBytes);
    long long bodyBytes = 0;
    return stream(url, timeOut, sink, bodyBytes);
}

int KvDownloader::stream(const KvSimpleString& url, unsigned int timeOut, KvBodySink& sink,
                         long long& bodyBytes) {
    bodyBytes = 0;
    Exchange ex;
    int result = _open(url, timeOut, 0, ex);
    if (result != Ok) return result;
    return _finish(ex, _pump(ex, sink, bodyBytes, false));
}

int KvDownloader::save(const KvSimpleString& url, const char* path, unsigned int timeOut,
                       long long& bodyBytes, int resume) {
    bodyBytes = 0;
    if (path == nullptr || *path == '\0') return ErrFile;
    struct stat st;
    if (resume && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return _saveRest(url, path, timeOut, static_cast<long long>(st.st_size), bodyBytes);
    return _saveWhole(url, path, timeOut, bodyBytes, resume != 0);
}

int KvDownloader::_saveWhole(const KvSimpleString& url, const char* path, unsigned int timeOut,
                             long long& bodyBytes, bool append) {
    Exchange ex;
    int result = _open(url, timeOut, 0, ex);
    if (result != Ok) return result;
    // Opened only now, so that a failed request leaves no file behind. A resumable
    // download goes straight into the file, so that it keeps what arrived before a cut;
    // else through a temporary file that replaces the file at the end.
    KvFileSink file;
    if (file.open(path, append ? KvFileSink::Append : KvFileSink::Replace) != Ok) return ErrFile;
    result = _pump(ex, file, bodyBytes, false);
    bodyBytes = file.getWritten();
    if (result == Ok)
        result = file.commit();
    else
        file.abort();
    return _finish(ex, result);
}

int KvDownloader::_saveRest(const KvSimpleString& url, const char* path, unsigned int timeOut,
                            long long have, long long& bodyBytes) {
    Exchange ex;
    int result = _open(url, timeOut, have, ex);
    KvHttpHeadPhaser* head = ex.head();
    long long first = -1, last = -1, total = -1;
    int range = head != nullptr ? head->getContentRange64(first, last, total) : 0;
    if (result == 416) return (range == 2 && total == have) ? Ok : result;
    if (result != Ok) return result;
    // A 200 is the whole body again: the server ignores ranges.
    if (head == nullptr || head->getResponseCode() != 206) return ErrRangeIgnored;
    if (range != 1 || first != have || (total >= 0 && total != last + 1)) return ErrRangeIgnored;
    long long const size = last - first + 1;
    // A body whose length is not that of its range is no part to trust.
    if (!head->isChunked() && head->hasContentLength() && head->getContentLength64() != size)
        return ErrRangeIgnored;
    KvFileSink file;
    if (file.open(path, KvFileSink::Append) != Ok) return ErrFile;
    PartSink sink(file, size);
    result = _pump(ex, sink, bodyBytes, true);
    bodyBytes = file.getWritten();
    if (result == Ok)
        result = file.commit();
    else
        file.abort();
    // A part that ended short of its range was cut.
    if (result == Ok && bodyBytes != size) result = ErrRead;
    return _finish(ex, result);
}

}  // namespace QZ_HTTP
