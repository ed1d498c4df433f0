/*
 * Runs many downloads at once through qzhttp, libcurl and bare receive loops, and measures their
 * time and memory. A client's run starts the transfers of a MultiJob and drives them to their end;
 * in the library clients the body bytes flow through a Counter per transfer into one shared Tally,
 * which takes the memory readings once the last transfer has begun. runMultiWorkload checks the
 * contenders once and then times them in this process. runMultiInChildren starts a process per run
 * instead, whose runMultiChild prints the figures that runChild reads back.
 */
#include "BenchMulti.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "BenchMemory.h"
#include "BenchPattern.h"
#include "base/KvSimpleString.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"

namespace bench {

namespace {

// What the transfers of one run have received, shared by their sinks.
struct Tally {
    // Both are references, so the job and the memory record must outlive the tally and the sinks
    // that point to it.
    MultiJob const& job;
    MultiMemory& memory;
    int begun = 0;     // transfers that received a first body byte
    int finished = 0;  // transfers that ended, well or not
};

// Whether the n bytes at data are the body's bytes from offset on.
bool matchesPattern(std::size_t offset, char const* data, std::size_t n) {
    unsigned char expected[4096];
    // Compares in pieces that fit the stack buffer: 10000 bytes go as 4096, 4096 and 1808. With n
    // of 0 nothing is compared and the result is true.
    for (std::size_t done = 0; done < n; done += sizeof expected) {
        std::size_t step = n - done < sizeof expected ? n - done : sizeof expected;
        patternFill(offset + done, expected, step);
        if (std::memcmp(expected, data + done, step) != 0) return false;
    }
    return true;
}

// The body of one transfer: counted, and checked when the job says so. When the last
// transfer of the run receives its first byte, every one is in flight: the resident set
// is taken then.
struct Counter {
    explicit Counter(Tally& tally) : tally(tally) {}
    // False when the bytes are not the body's.
    bool received(char const* data, std::size_t n) {
        // got is still 0 only until the first non-empty piece, so a transfer raises begun once.
        // With 1000 transfers the readings are taken when begun goes from 999 to 1000, and not
        // again.
        if (got == 0 && n > 0 && ++tally.begun == tally.job.transfers) {
            tally.memory.rssInFlightKiB = rssNowKiB();
            // Anything but 0 here means that the transfers were not all open together, which makes
            // the memory readings too low; runMultiInChildren rejects such a run.
            tally.memory.finishedBeforeAllInFlight = tally.finished;
            tally.memory.allInFlightAt = wallNow();
            tally.memory.heapInFlightBytes = heapLiveNow();
        }
        // Must come before got moves on, since got is the offset at which this piece starts. Once
        // set, wrong stays set, so later pieces are refused too.
        if (tally.job.check && !matchesPattern(got, data, n)) wrong = true;
        got += n;
        return !wrong;
    }
    // Empty when the transfer got the whole body, right; else what went wrong.
    std::string verdict(int status) const {
        // The status goes first: the body of an error answer would otherwise be reported as wrong
        // bytes or a wrong length, hiding the cause.
        if (status != 200) return "status " + std::to_string(status);
        if (wrong) return "the body's bytes are wrong";
        if (got != tally.job.bodyBytes)
            return std::to_string(got) + " body bytes of " + std::to_string(tally.job.bodyBytes);
        return "";
    }

    Tally& tally;
    std::size_t got = 0;
    bool wrong = false;
};

// ---------------------------------------------------------------- qzhttp

class CountingSink : public QZ_HTTP::KvBodySink {
public:
    explicit CountingSink(Tally& tally) : counter(tally) {}
    int write(char const* data, int n) override {
        // Turns the counter's answer round: 0 for right bytes, 1 for wrong ones.
        return counter.received(data, static_cast<std::size_t>(n)) ? 0 : 1;
    }
    Counter counter;
};

// A transfer's request, response and sink live until the run ends.
struct QzTransfer {
    QzTransfer(QZ_HTTP::KvSimpleString const& url, Tally& tally) : request(url), sink(tally) {}
    QZ_HTTP::KvRequest request;
    QZ_HTTP::KvResponse response;
    CountingSink sink;
    // Stays -1 until the completion callback stores its code, so a transfer that never completed
    // counts as failed.
    int result = -1;
};

// receiveBuffer > 0: each connection with that receive buffer (setReceiveBuffer).
class QzhttpMulti : public MultiClient {
public:
    // The buffer size goes into the title to tell the variants apart in the results: 65536 shows
    // as 64 KiB. With 0 the title is the plain one.
    QzhttpMulti(Endpoint const& ep, int receiveBuffer)
        : ep(ep),
          receiveBuffer(receiveBuffer),
          title(receiveBuffer > 0 ? "qzhttp KvMulti (receive buffers of " +
                                        std::to_string(receiveBuffer / 1024) + " KiB)"
                                  : "qzhttp KvMulti") {}
    char const* name() const override { return title.c_str(); }
    bool run(MultiJob const& job, MultiMemory& memory) override {
        QZ_HTTP::KvDownloaderConfig config;
        config.setKeepAlive(1);
        config.setReceiveBuffer(receiveBuffer);
        QZ_HTTP::KvMulti multi(&config);
        // Both limits get the same value because the transfers all go to one host, where the lower
        // of the two would decide.
        multi.setMaxConnections(job.connections);
        multi.setMaxPerHost(job.connections);
        Tally tally{job, memory};
        QZ_HTTP::KvSimpleString url(originUrl(ep, job.path).c_str());
        std::vector<std::unique_ptr<QzTransfer>> transfers;
        // The baseline is taken after the multi object and the URL exist, so the growth measured
        // later is that of the transfers and their connections.
        memory.rssBeforeKiB = rssNowKiB();
        heapTrackStart();
        transfers.reserve(static_cast<std::size_t>(job.transfers));
        for (int i = 0; i < job.transfers; ++i) {
            // Held by pointer, so the request, response and sink keep their addresses for as long
            // as the transfers use them.
            transfers.emplace_back(new QzTransfer(url, tally));
            QzTransfer* t = transfers.back().get();
            // The callback keeps the raw pointer t and a reference to tally, both of which live
            // until this function returns.
            int id = multi.add(t->request, t->response, t->sink, ep.timeOut, [t, &tally](int rc) {
                t->result = rc;
                ++tally.finished;
            });
            if (id <= 0) {
                lastError = "KvMulti::add returned " + std::to_string(id);
                return false;
            }
        }
        // Drives the transfers for as long as run returns a positive number. Zero and negative
        // values both end the loop; the check of the transfers below decides whether the run
        // succeeded.
        while (multi.run(-1) > 0) {
        }
        heapTrackStop();
        for (std::unique_ptr<QzTransfer> const& t : transfers) {
            std::string verdict = t->sink.counter.verdict(t->response.getStatus());
            // Both must hold: a result of 0 from the library, and a 200 with the full, right body
            // from the counter.
            if (t->result == 0 && verdict.empty()) continue;
            // An empty verdict implies status 200, so the message can name that status without
            // asking the response again.
            lastError = "a transfer ended with " + std::to_string(t->result) + ", " +
                        (verdict.empty() ? "status 200" : verdict);
            return false;
        }
        return true;
    }

private:
    Endpoint ep;
    int receiveBuffer;
    std::string title;
};

// KvDownloader::perform of one body that holds all the bytes of a run, into the same
// counting sink: what one transfer of the library reaches.
class SinglePerform : public MultiClient {
public:
    SinglePerform(Endpoint const& ep, std::string const& path) : ep(ep), path(path) {}
    char const* name() const override { return "qzhttp perform (one transfer, all the bytes)"; }
    bool run(MultiJob const& job, MultiMemory& memory) override {
        // Recasts the job as one transfer with the same total: 100 transfers of 1 MiB become one
        // body of 100 MiB. The tally refers to this copy, and with transfers at 1 its readings are
        // taken at the first body byte.
        MultiJob whole = job;
        whole.path = path;
        whole.bodyBytes = job.bodyBytes * static_cast<std::size_t>(job.transfers);
        whole.transfers = 1;
        Tally tally{whole, memory};
        QZ_HTTP::KvDownloaderConfig config;
        QZ_HTTP::KvDownloader downloader(&config);
        // Asks for the path given to the constructor, not job.path, as the body there has to hold
        // the bytes of the whole run.
        QZ_HTTP::KvRequest request(QZ_HTTP::KvSimpleString(originUrl(ep, path).c_str()));
        QZ_HTTP::KvResponse response;
        CountingSink sink(tally);
        int rc = downloader.perform(request, response, sink, ep.timeOut);
        std::string verdict = sink.counter.verdict(response.getStatus());
        if (rc == 0 && verdict.empty()) return true;
        lastError = "perform returned " + std::to_string(rc) + ", " +
                    (verdict.empty() ? "status 200" : verdict);
        return false;
    }

private:
    Endpoint ep;
    std::string path;
};

// ---------------------------------------------------------------- libcurl

struct CurlTransfer {
    explicit CurlTransfer(Tally& tally) : counter(tally) {}
    Counter counter;
    CURLcode result = CURLE_OK;
    long status = 0;
    // Tells a finished transfer from one that never ended, since result starts out as CURLE_OK.
    bool done = false;
};

std::size_t countWrite(char* data, std::size_t size, std::size_t n, void* user) {
    std::size_t bytes = size * n;
    // libcurl takes a count other than the one it passed as a write error and ends the transfer,
    // so returning 0 stops a body with wrong bytes.
    return static_cast<CurlTransfer*>(user)->counter.received(data, bytes) ? bytes : 0;
}

long long monotonicMs() { return static_cast<long long>(wallNow() * 1000); }

// The epoll set and the one timer of curl_multi_socket_action.
struct SocketDrive {
    CURLM* multi = nullptr;
    int ep = -1;
    long long deadlineMs = -1;  // -1: no timer
};

// libcurl calls this when the events it wants for a socket change; the epoll set is kept in step
// with that.
int socketCallback(CURL*, curl_socket_t s, int what, void* user, void* assigned) {
    SocketDrive* d = static_cast<SocketDrive*>(user);
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(d->ep, EPOLL_CTL_DEL, s, nullptr);  // may be closed already
        // Clears the mark, so that a new connection given the same descriptor number is added
        // again and not changed.
        curl_multi_assign(d->multi, s, nullptr);
        return 0;
    }
    epoll_event ev{};
    // CURL_POLL_INOUT has both bits set, so testing the bits one by one covers it too.
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    // Each socket is added once, then changed: the assigned pointer says which.
    if (assigned) return epoll_ctl(d->ep, EPOLL_CTL_MOD, s, &ev) == 0 ? 0 : -1;
    if (epoll_ctl(d->ep, EPOLL_CTL_ADD, s, &ev) != 0) return -1;
    // Any non-null pointer would do as the mark; libcurl hands it back as `assigned` in the next
    // call for this socket.
    curl_multi_assign(d->multi, s, d);
    return 0;
}

// Notes the deadline and leaves the acting on it to driveSockets. A time-out of 0 gives a deadline
// of now, so the next epoll_wait does not block; a negative one removes the timer.
int timerCallback(CURLM*, long timeoutMs, void* user) {
    SocketDrive* d = static_cast<SocketDrive*>(user);
    d->deadlineMs = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
    return 0;
}

class CurlMulti : public MultiClient {
public:
    CurlMulti(Endpoint const& ep, bool socketAction) : ep(ep), socketAction(socketAction) {}
    char const* name() const override {
        return socketAction ? "libcurl multi (socket_action)" : "libcurl multi (perform + poll)";
    }
    bool run(MultiJob const& job, MultiMemory& memory) override {
        CURLM* multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                          static_cast<long>(job.connections));
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(job.connections));
        // Without multiplexing, transfers in flight at the same time need a connection each, which
        // keeps the connection limits comparable with the other clients.
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        SocketDrive drive;
        drive.multi = multi;
        // The callbacks have to be in place before the first handle is added, because adding one
        // already makes libcurl set its timer.
        if (socketAction) {
            drive.ep = epoll_create1(EPOLL_CLOEXEC);
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, socketCallback);
            curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &drive);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, timerCallback);
            curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &drive);
        }
        Tally tally{job, memory};
        std::string url = originUrl(ep, job.path);
        std::vector<std::unique_ptr<CurlTransfer>> transfers;
        memory.rssBeforeKiB = rssNowKiB();
        heapTrackStart();
        transfers.reserve(static_cast<std::size_t>(job.transfers));
        for (int i = 0; i < job.transfers; ++i) {
            transfers.emplace_back(new CurlTransfer(tally));
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, countWrite);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, transfers.back().get());
            // Lets collect find the transfer that belongs to a finished easy handle.
            curl_easy_setopt(h, CURLOPT_PRIVATE, transfers.back().get());
            // Keeps libcurl from using signals for its time-outs.
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(ep.timeOut));
            // An empty string turns proxies off, including one named in the environment, so the
            // requests go straight to the server.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_multi_add_handle(multi, h);
        }
        bool driven = socketAction ? driveSockets(drive, tally) : drivePoll(multi, tally);
        heapTrackStop();
        // Comes before the epoll descriptor is closed: the cleanup closes cached connections and
        // can still call socketCallback, which uses that descriptor.
        curl_multi_cleanup(multi);
        if (drive.ep >= 0) close(drive.ep);
        // Looked at after the cleanup, so that the multi handle and the epoll set are released on
        // a failure too.
        if (!driven) return false;
        for (std::unique_ptr<CurlTransfer> const& t : transfers) {
            std::string verdict = t->counter.verdict(static_cast<int>(t->status));
            // The done flag is needed beside the result, which reads CURLE_OK for a transfer that
            // was never collected.
            if (t->done && t->result == CURLE_OK && verdict.empty()) continue;
            lastError = std::string("a transfer ended with ") + curl_easy_strerror(t->result) +
                        ", " + (verdict.empty() ? "status 200" : verdict);
            return false;
        }
        return true;
    }

private:
    // Takes the finished transfers off the multi handle.
    void collect(CURLM* multi, Tally& tally) {
        int left = 0;
        // Returns null once the queue of messages is empty, which ends the loop.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* h = msg->easy_handle;
            CurlTransfer* t = nullptr;
            curl_easy_getinfo(h, CURLINFO_PRIVATE, &t);
            t->result = msg->data.result;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->status);
            t->done = true;
            ++tally.finished;
            // The message is no longer valid after the removal, so its result was copied first.
            // The handle leaves the multi handle before it is destroyed.
            curl_multi_remove_handle(multi, h);
            curl_easy_cleanup(h);
        }
    }

    // Stores the text of a multi error and returns false, so that a caller can return the call
    // directly.
    bool failed(CURLMcode mc) {
        lastError = std::string("libcurl multi: ") + curl_multi_strerror(mc);
        return false;
    }

    bool drivePoll(CURLM* multi, Tally& tally) {
        int running = 0;
        do {
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) return failed(mc);
            collect(multi, tally);
            // Waits only while something still runs, so the last pass ends without a pause.
            // Activity on a socket ends the wait before the 1000 ms are over.
            if (running) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) return failed(mc);
        } while (running);
        return true;
    }

    bool driveSockets(SocketDrive& d, Tally& tally) {
        int running = 0;
        // Nothing is in the epoll set yet. This first time-out call starts the transfers, and
        // libcurl then registers sockets and a timer through the two callbacks.
        CURLMcode mc = curl_multi_socket_action(d.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        if (mc != CURLM_OK) return failed(mc);
        collect(d.multi, tally);
        epoll_event events[256];
        while (running) {
            int wait = 1000;
            if (d.deadlineMs >= 0) {
                long long left = d.deadlineMs - monotonicMs();
                // Waits until the deadline but at most a second: 250 ms left give 250, 5000 give
                // 1000, and a deadline already past gives 0.
                wait = left < 0 ? 0 : left < wait ? static_cast<int>(left) : wait;
            }
            int n = epoll_wait(d.ep, events, 256, wait);
            // An interrupted wait is no error: n is -1, the loop over the events does nothing, and
            // the timer is still checked before the next wait.
            if (n < 0 && errno != EINTR) {
                lastError = std::string("epoll_wait: ") + std::strerror(errno);
                return false;
            }
            for (int i = 0; i < n; ++i) {
                // Translates epoll's bits into libcurl's. Errors and hang-ups are reported even
                // though socketCallback did not ask for them, and are passed on so that libcurl
                // can end the transfer.
                int flags = ((events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                            ((events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                            ((events[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
                mc = curl_multi_socket_action(d.multi, events[i].data.fd, flags, &running);
                if (mc != CURLM_OK) return failed(mc);
            }
            // Checked after every batch and not just when the wait timed out, so a steady stream
            // of socket events cannot hold the timer back.
            if (d.deadlineMs >= 0 && monotonicMs() >= d.deadlineMs) {
                // Has to precede the call: timerCallback may run inside it, and a reset afterwards
                // would wipe out the new deadline.
                d.deadlineMs = -1;  // the call sets the next one
                mc = curl_multi_socket_action(d.multi, CURL_SOCKET_TIMEOUT, 0, &running);
                if (mc != CURLM_OK) return failed(mc);
            }
            collect(d.multi, tally);
        }
        return true;
    }

    Endpoint ep;
    bool socketAction;
};

// ---------------------------------------------------------------- limit

// The largest receive of the limit, into a block of its own that starts a page: a block
// 16 bytes past a page boundary (where a large malloc block starts) would slow the
// kernel's copy down to a third here.
const std::size_t kLimitBlock = 256 * 1024;
// The unit for placing receives: a body offset modulo this is where the next bytes go in the
// block.
const std::size_t kPage = 4096;

// A connection to ep with one GET of path and "Connection: close" sent on it: its
// descriptor, or -1 (errno says why).
int openGet(Endpoint const& ep, std::string const& path) {
    // The socket blocks, so connect and send finish here before the caller gets the descriptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(ep.port));
    // No name is looked up: the host has to be an IPv4 address in dotted form.
    inet_pton(AF_INET, ep.host.c_str(), &addr.sin_addr);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + ep.host + ":" +
                          std::to_string(ep.port) + "\r\nConnection: close\r\n\r\n";
    // A request that was sent in part counts as a failure. MSG_NOSIGNAL turns a closed peer into
    // an error return where a SIGPIPE would end the benchmark.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()))
        return fd;
    // close may change errno, which the callers put into their message.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// A client of plain receives into a block of its own (kLimitBlock, starting a page), which
// counts (and checks) the body's bytes.
class BlockClient : public MultiClient {
public:
    BlockClient() {
        void* p =
            mmap(nullptr, kLimitBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A constructor has no result to return, so a failed mapping leaves block null and run
        // reports it.
        if (p != MAP_FAILED) block = static_cast<char*>(p);
    }
    ~BlockClient() override {
        if (block) munmap(block, kLimitBlock);
    }

protected:
    // Reads errno, so it must be called directly after the call that failed. Returns false for use
    // in a return statement.
    bool fail(char const* what) {
        lastError = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    // n more bytes of a body of which body bytes came before; false when they are wrong.
    bool count(MultiJob const& job, std::size_t& body, char const* data, std::size_t n) {
        // body is the offset of the first of these bytes, so it moves on only after the
        // comparison.
        if (job.check && !matchesPattern(body, data, n)) {
            lastError = "the body's bytes are wrong";
            return false;
        }
        body += n;
        return true;
    }

    char* block = nullptr;
};

// Connect, one GET with "Connection: close", then recv into the block until the server
// closes; the head is found and the body's bytes counted (and checked), nothing else.
// Each receive is placed at the body's offset in its page (the file's bytes in the page
// cache sit there): a destination a few bytes ahead of that is as slow as the 16 bytes
// past a page boundary above.
class SingleLimit : public BlockClient {
public:
    SingleLimit(Endpoint const& ep, std::string const& path) : ep(ep), path(path) {}
    char const* name() const override { return "limit (one recv loop, all the bytes)"; }
    bool run(MultiJob const& job, MultiMemory&) override {
        // errno may have changed since the constructor, yet a null block has no cause but the
        // failed mapping.
        if (!block) return fail("mmap");
        int fd = openGet(ep, path);
        if (fd < 0) return fail("connect");
        bool ok = receive(fd, job);
        close(fd);
        return ok;
    }

private:
    // The head into the block; then each receive at the body's own offset in its page, as
    // the file's bytes lie in the page cache, the kernel's fastest copy here.
    bool receive(int fd, MultiJob const& job) {
        std::size_t have = 0;
        void* end = nullptr;
        while (!end) {
            // The room left is at least one byte here, since a full block without the end of the
            // head returns below.
            ssize_t n = recv(fd, block + have, kLimitBlock - have, 0);
            if (n <= 0) return fail("recv head");
            have += static_cast<std::size_t>(n);
            // Searches from the start of the block each time, so a blank line split between two
            // receives is still found.
            end = memmem(block, have, "\r\n\r\n", 4);
            if (!end && have == kLimitBlock) return fail("head too long");
        }
        if (std::memcmp(block, "HTTP/1.1 200", 12) != 0) {
            lastError = "not a 200";
            return false;
        }
        // Starts afresh, because the same client object is run once per round.
        body = 0;
        // Skips the four bytes of the blank line. What follows in the block is already body: a
        // head of 300 bytes in 1000 received leaves 700 to count.
        char* bodyAt = static_cast<char*>(end) + 4;
        if (!count(job, body, bodyAt, static_cast<std::size_t>(block + have - bodyAt)))
            return false;
        for (;;) {
            // After 5000 body bytes the next receive goes to offset 904, which is 5000 less one
            // page of 4096.
            char* to = block + body % kPage;
            // The offset is at most 4095, so leaving one page out of the length keeps the receive
            // inside the block: 262144 less 4096 is 258048 bytes.
            ssize_t n = recv(fd, to, kLimitBlock - kPage, 0);
            if (n < 0) return fail("recv body");
            // The server's close marks the end of the body, as the request asked for; the length
            // is checked afterwards.
            if (n == 0) break;
            if (!count(job, body, to, static_cast<std::size_t>(n))) return false;
        }
        // One body stands for those of the whole run, hence the product.
        std::size_t expected = job.bodyBytes * static_cast<std::size_t>(job.transfers);
        if (body == expected) return true;
        lastError = std::to_string(body) + " body bytes of " + std::to_string(expected);
        return false;
    }

    Endpoint ep;
    std::string path;
    std::size_t body = 0;  // bytes of the body received
};

// The same receive loop over every connection of the run at once: one epoll set, each
// ready connection read until EAGAIN into the one block (as KvMulti's bodies share one),
// each receive at the body's offset in its page. What the kernel makes of as many
// connections at once, without a library.
class EpollLimit : public BlockClient {
public:
    explicit EpollLimit(Endpoint const& ep) : ep(ep) {}
    char const* name() const override { return "recv loop over all the connections (epoll)"; }
    bool run(MultiJob const& job, MultiMemory&) override {
        if (!block) return fail("mmap");
        int set = epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) return fail("epoll_create1");
        // Sized once and not grown, so the index stored with a descriptor in the epoll set stays
        // right.
        std::vector<Connection> all(static_cast<std::size_t>(job.transfers));
        bool ok = true;
        // Connects and sends all the requests before the first receive; the first failure ends the
        // loop.
        for (std::size_t i = 0; ok && i < all.size(); ++i) ok = open(set, job, all[i], i);
        int left = ok ? job.transfers : 0;
        epoll_event events[256];
        while (ok && left > 0) {
            // Seconds become milliseconds, and 0 becomes -1, which waits without limit.
            int const wait = ep.timeOut > 0 ? 1000 * static_cast<int>(ep.timeOut) : -1;
            int n = epoll_wait(set, events, 256, wait);
            if (n == 0) ok = fail("no byte within the time-out");
            if (n < 0 && errno != EINTR) ok = fail("epoll_wait");
            for (int i = 0; ok && i < n; ++i) {
                Connection& c = all[events[i].data.u64];
                ok = drain(job, c);
                // drain sets the descriptor to -1 at the end of a body. The close also takes it
                // out of the epoll set, so a connection is counted off once.
                if (ok && c.fd < 0) --left;
            }
        }
        // After a failure some connections are still open; the finished ones are skipped by their
        // -1.
        for (Connection& c : all)
            if (c.fd >= 0) close(c.fd);
        close(set);
        return ok;
    }

private:
    struct Connection {
        int fd = -1;
        std::string head;  // until its end is found
        bool inBody = false;
        std::size_t body = 0;  // body bytes received
    };

    bool open(int set, MultiJob const& job, Connection& c, std::size_t index) {
        c.fd = openGet(ep, job.path);
        if (c.fd < 0) return fail("connect");
        // Made non-blocking only now, after the blocking connect and send, so that drain can read
        // until nothing is left.
        if (fcntl(c.fd, F_SETFL, O_NONBLOCK) != 0) return fail("fcntl");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = index;
        // Level-triggered, so bytes that arrived before the registration are reported as well.
        return epoll_ctl(set, EPOLL_CTL_ADD, c.fd, &ev) == 0 || fail("epoll_ctl");
    }

    // Reads c until EAGAIN or its end (the fd closed and -1 then).
    bool drain(MultiJob const& job, Connection& c) {
        for (;;) {
            // The head goes to the start of the block with a page of room; body bytes go to their
            // own offset within a page.
            char* to = c.inBody ? block + c.body % kPage : block;
            std::size_t room = c.inBody ? kLimitBlock - kPage : kPage;
            ssize_t n = recv(c.fd, to, room, 0);
            // Nothing more to read for now: the connection stays open and epoll reports it again.
            if (n < 0 && errno == EAGAIN) return true;
            if (n < 0) return fail("recv");
            if (n == 0) break;
            if (c.inBody) {
                if (!count(job, c.body, to, static_cast<std::size_t>(n))) return false;
                continue;
            }
            // The block is shared by the connections, so an unfinished head has to be kept apart
            // until the next wake-up.
            c.head.append(to, static_cast<std::size_t>(n));
            std::size_t end = c.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (c.head.compare(0, 12, "HTTP/1.1 200") != 0) {
                lastError = "not a 200";
                return false;
            }
            c.inBody = true;
            // The receive that completed the head may have brought the first body bytes along;
            // they count from offset 0.
            std::string rest = c.head.substr(end + 4);
            if (!count(job, c.body, rest.data(), rest.size())) return false;
        }
        close(c.fd);
        c.fd = -1;
        // Also catches a connection closed before its head was complete, whose count is still 0,
        // when a body was expected.
        if (c.body == job.bodyBytes) return true;
        lastError = std::to_string(c.body) + " body bytes of " + std::to_string(job.bodyBytes);
        return false;
    }

    Endpoint ep;
};

}  // namespace

std::unique_ptr<MultiClient> makeQzhttpMulti(Endpoint const& ep, int receiveBuffer) {
    return std::unique_ptr<MultiClient>(new QzhttpMulti(ep, receiveBuffer));
}

std::unique_ptr<MultiClient> makeCurlMulti(Endpoint const& ep, bool socketAction) {
    return std::unique_ptr<MultiClient>(new CurlMulti(ep, socketAction));
}

// path must name a body as long as all the transfers of the job together.
std::unique_ptr<MultiClient> makeSinglePerform(Endpoint const& ep, std::string const& path) {
    return std::unique_ptr<MultiClient>(new SinglePerform(ep, path));
}

std::unique_ptr<MultiClient> makeSingleLimit(Endpoint const& ep, std::string const& path) {
    return std::unique_ptr<MultiClient>(new SingleLimit(ep, path));
}

std::unique_ptr<MultiClient> makeEpollLimit(Endpoint const& ep) {
    return std::unique_ptr<MultiClient>(new EpollLimit(ep));
}

// Runs in one process, without memory figures: the MultiMemory records are filled by the clients
// and dropped. Results are appended after the last round, so a failure adds none.
bool runMultiWorkload(MultiWorkload const& w, std::vector<Result>& out) {
    std::size_t n = w.contenders.size();
    MultiJob checked = w.job;
    checked.check = true;
    MultiJob timed = w.job;
    timed.check = false;
    // One untimed run per contender with the bytes compared. The timed runs leave that comparison
    // out, as its cost would count against the client.
    for (MultiContender const& c : w.contenders) {
        MultiMemory memory;
        if (c.client->run(checked, memory)) continue;
        std::fprintf(stderr, "%s: %s failed: %s\n", w.title.c_str(), c.client->name(),
                     c.client->error().c_str());
        return false;
    }
    std::vector<std::vector<double>> wall(n), cpu(n);
    for (int round = 0; round < w.rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            // Turns the order by one each round, so that no contender keeps the first place: with
            // three, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
            std::size_t i = (k + round) % n;
            MultiClient& c = *w.contenders[i].client;
            MultiMemory memory;
            double cpu0 = cpuNow();
            double wall0 = wallNow();
            if (!c.run(timed, memory)) {
                std::fprintf(stderr, "%s: %s failed: %s\n", w.title.c_str(), c.name(),
                             c.error().c_str());
                return false;
            }
            // The wall clock is read last before the run and first after it, so reading the CPU
            // time falls outside the wall time.
            wall[i].push_back(wallNow() - wall0);
            cpu[i].push_back(cpuNow() - cpu0);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        MultiContender const& c = w.contenders[i];
        out.push_back(Result{w.title, c.client->name(), c.role, w.job.bodyBytes, w.job.transfers,
                             w.rounds, median(wall[i]), median(cpu[i]), w.perMiB});
    }
    return true;
}

// The child's side of runChild: one run, its figures on stdout, and an exit status of 1 on a
// failure, with the reason on stderr.
int runMultiChild(MultiClient& client, MultiJob const& job) {
    MultiMemory memory;
    double cpu0 = cpuNow();
    double wall0 = wallNow();
    if (!client.run(job, memory)) {
        std::fprintf(stderr, "%s: %s\n", client.name(), client.error().c_str());
        return 1;
    }
    double wall = wallNow() - wall0;
    double cpu = cpuNow() - cpu0;
    // The order and types of the seven numbers must match the fscanf in runChild. The name has a
    // line of its own because it contains spaces. The moment of full flight is printed as seconds
    // since the start of the run.
    std::printf("%.6f %.6f %ld %ld %d %.6f %lld\n%s\n", wall, cpu, memory.rssBeforeKiB,
                memory.rssInFlightKiB, memory.finishedBeforeAllInFlight,
                memory.allInFlightAt - wall0, memory.heapInFlightBytes, client.name());
    return 0;
}

namespace {

// One run of `command NAME PATH BYTES TRANSFERS CONNECTIONS` in a fresh process.
struct ChildRun {
    // Times are in seconds, the resident sets in KiB and the heap in bytes, as runMultiChild
    // prints them.
    double wall, cpu;
    long before, inFlight;
    int finishedEarly;
    double allInFlight;
    long long heap;
    std::string client;
};

bool runChild(std::string const& command, std::string const& name, MultiJob const& job,
              ChildRun& run) {
    // popen hands this line to a shell, which splits it at blanks, so name and path have to be
    // single plain words.
    std::string cmd = command + " " + name + " " + job.path + " " + std::to_string(job.bodyBytes) +
                      " " + std::to_string(job.transfers) + " " + std::to_string(job.connections);
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[256] = {0};
    // The newline at the end of the format skips the line break after the numbers, which leaves
    // the name for fgets.
    int got = std::fscanf(p, "%lf %lf %ld %ld %d %lf %lld\n", &run.wall, &run.cpu, &run.before,
                          &run.inFlight, &run.finishedEarly, &run.allInFlight, &run.heap);
    if (std::fgets(line, sizeof line, p)) line[std::strcspn(line, "\n")] = 0;
    run.client = line;
    // Waits for the child and returns its exit status, so a client that failed is noticed even if
    // it printed something.
    int rc = pclose(p);
    // The resident sets must be positive because rssNowKiB gives -1 when it cannot read them.
    if (got == 7 && rc == 0 && run.before > 0 && run.inFlight > 0) return true;
    std::fprintf(stderr, "%s failed\n", cmd.c_str());
    return false;
}

}  // namespace

// A new process per run keeps the pages that one run's heap leaves resident from hiding the growth
// of the next. The first failing child ends it all, before any result is appended.
bool runMultiInChildren(std::string const& title, std::string const& command,
                        std::vector<MultiChild> const& children, MultiJob const& job, int rounds,
                        std::vector<Result>& out, std::vector<MultiMemoryResult>& memory) {
    std::size_t n = children.size();
    std::vector<std::vector<ChildRun>> runs(n);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t i = (k + round) % n;
            ChildRun run;
            if (!runChild(command, children[i].name, job, run)) return false;
            // The resident set was then taken with some transfers already over, so dividing it by
            // their full number would give too small a figure.
            if (run.finishedEarly != 0) {
                std::fprintf(stderr,
                             "%s: %s: %d transfers had finished before the last one began\n",
                             title.c_str(), run.client.c_str(), run.finishedEarly);
                return false;
            }
            runs[i].push_back(run);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> wall, cpu, perTransfer, heapPerTransfer, before, inFlight, allAt;
        for (ChildRun const& r : runs[i]) {
            wall.push_back(r.wall);
            cpu.push_back(r.cpu);
            // KiB per transfer: a growth from 10000 to 74000 KiB over 1000 transfers gives 64.
            perTransfer.push_back(static_cast<double>(r.inFlight - r.before) / job.transfers);
            // The heap figure is in bytes, so it is brought to KiB first: 65536000 bytes over 1000
            // transfers give 64.
            heapPerTransfer.push_back(r.heap / 1024.0 / job.transfers);
            before.push_back(static_cast<double>(r.before));
            inFlight.push_back(static_cast<double>(r.inFlight));
            allAt.push_back(r.allInFlight);
        }
        // With no rounds there is no printed name, and the child's short name stands in.
        std::string client = runs[i].empty() ? children[i].name : runs[i][0].client;
        out.push_back(Result{title, client, children[i].role, job.bodyBytes, job.transfers, rounds,
                             median(wall), median(cpu), false});
        // The medians are taken separately, so the growth per transfer need not equal the
        // difference of the two median resident sets divided by the transfers.
        memory.push_back(MultiMemoryResult{title, client, children[i].role, job.transfers,
                                           median(perTransfer), median(heapPerTransfer),
                                           static_cast<long>(median(before)),
                                           static_cast<long>(median(inFlight)), median(allAt)});
    }
    return true;
}

}  // namespace bench
