/*
 * Builds reproducible bodies, serves them through HttpServer and checks the bytes as they arrive
 * from transfers run by a KvMulti. The path carries seed and size, so the server can make the same
 * body a test expects without sharing it. TransferSet registers transfers and its callback records
 * how each one ended, while runAll drives them up to a time limit. The descriptor and connection
 * counts come from /proc and so need Linux.
 */
#include "support/MultiTransfers.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

using QZ_HTTP::KvMulti;

namespace qztest {

std::string patternBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 2463534242u;
    // The xorshift steps below turn 0 into 0 for ever, so a zero state would give a body of equal
    // bytes.
    if (x == 0) x = 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string patternPath(unsigned seed, size_t size) {
    return "/p/" + std::to_string(seed) + "/" + std::to_string(size);
}

HttpServer::Handler patternHandler(int delayMs) {
    return [delayMs](std::string const& path) {
        unsigned seed = 0;
        size_t size = 0;
        char end = 0;
        // The trailing %c catches leftovers: "/p/7/100" converts 2 fields, "/p/7/100x" converts 3
        // and "/p/7" only 1, so the last two get the 404.
        if (sscanf(path.c_str(), "/p/%u/%zu%c", &seed, &size, &end) != 2)
            return HttpServer::status(404, "no such body\n");
        return HttpServer::ok(patternBytes(size, seed), delayMs);
    };
}

int CheckedSink::begin(long long) {
    ++m_begun;
    return 0;
}

int CheckedSink::write(char const* data, int n) {
    if (onWrite) {
        // A block refused by onWrite is neither compared nor counted; its nonzero code goes
        // straight back to the caller.
        int const stop = onWrite(data, n);
        if (stop != 0) return stop;
    }
    if (m_expected == nullptr) {
        m_body.append(data, static_cast<size_t>(n));
    } else if (m_firstDifference < 0) {
        std::string const& e = *m_expected;
        for (int i = 0; i < n; ++i) {
            // The offset is in the whole body: with 4096 bytes already taken, i = 3 is compared
            // with e[4099]. A byte past the expected end counts as a difference too.
            size_t const at = static_cast<size_t>(m_bytes) + static_cast<size_t>(i);
            if (at >= e.size() || e[at] != data[i]) {
                m_firstDifference = static_cast<long long>(at);
                break;
            }
        }
    }
    m_bytes += n;
    return 0;
}

// The length check is needed besides the comparison, since a body cut short shows no wrong byte.
bool CheckedSink::exact() const {
    return m_expected != nullptr && m_firstDifference < 0 &&
           m_bytes == static_cast<long long>(m_expected->size());
}

std::string CheckedSink::mismatch() const {
    if (m_expected == nullptr) return "nothing to compare with";
    std::ostringstream os;
    os << m_bytes << " bytes arrived of " << m_expected->size();
    if (m_firstDifference >= 0) os << ", the first wrong one at " << m_firstDifference;
    return os.str();
}

std::string Transfer::describe() const {
    std::ostringstream os;
    os << "transfer " << id << ": result " << result << ", status " << response.getStatus()
       << ", done called " << doneCalls << " times, " << sink.mismatch();
    return os.str();
}

TransferSet::TransferSet(KvMulti& multi) : m_multi(multi) {}

Transfer& TransferSet::make(std::string const& url, std::string const* expected) {
    // Held by pointer, so the reference returned stays valid as m_items grows; start() relies on
    // that for the pointer its callback keeps.
    m_items.push_back(std::make_unique<Transfer>(url, expected));
    return *m_items.back();
}

int TransferSet::start(Transfer& t, unsigned int timeOut) {
    Transfer* p = &t;
    t.id = m_multi.add(t.request, t.response, t.sink, timeOut, [this, p](int result) {
        p->result = result;
        // Only the first call sets order (0 for the first to finish) and seconds. Later calls
        // still raise doneCalls and replace result, so a repeated callback shows up in describe().
        if (p->doneCalls++ == 0) {
            p->order = m_done++;
            p->seconds = elapsed();
        }
        if (p->onDone) p->onDone(*p);
    });
    return t.id;
}

Transfer& TransferSet::add(std::string const& url, std::string const* expected,
                           unsigned int timeOut) {
    Transfer& t = make(url, expected);
    start(t, timeOut);
    return t;
}

bool TransferSet::runAll(double limitSeconds, int waitMs) {
    Clock::time_point const until =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(limitSeconds * 1000));
    // The clock is read only between rounds, so a round under way can overrun the limit. A
    // negative waitMs is replaced by 1000 to come back to this check.
    while (m_multi.getRunning() > 0 && Clock::now() < until)
        m_multi.run(waitMs < 0 ? 1000 : waitMs);
    return m_multi.getRunning() == 0;
}

int openDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

namespace {

// The inodes of the sockets among this process's descriptors.
std::set<std::string> socketInodes() {
    std::set<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[128];
        std::string const path = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminating zero, hence the byte kept free for it.
        ssize_t const n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        // "socket:[12345]"
        if (strncmp(link, "socket:[", 8) == 0)
            out.insert(std::string(link + 8, strlen(link + 8) - 1));
    }
    closedir(d);
    return out;
}

// The inodes of the TCP sockets (of any process here) whose remote port is port.
std::set<std::string> tcpInodesTo(unsigned short port) {
    char hexPort[8];
    // The kernel's tables print ports as four upper-case hex digits: 8080 is looked up as "1F90".
    snprintf(hexPort, sizeof hexPort, "%04X", port);
    std::set<std::string> out;
    for (char const* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid,
                timeout, inode;
            fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
                retransmits >> uid >> timeout >> inode;
            size_t const colon = remoteAddress.rfind(':');
            if (colon != std::string::npos && remoteAddress.substr(colon + 1) == hexPort)
                out.insert(inode);
        }
    }
    return out;
}

}  // namespace

// The TCP tables cover other processes too, so only inodes also found among this process's
// descriptors count. For a server in the same process its accepted ends are left out, as their
// remote port is the client's.
int connectionsTo(unsigned short port) {
    std::set<std::string> const mine = socketInodes();
    int n = 0;
    for (std::string const& inode : tcpInodesTo(port)) n += static_cast<int>(mine.count(inode));
    return n;
}

std::vector<std::unique_ptr<Transfer>> fetchAtOnce(QZ_HTTP::KvDownloaderConfig& config,
                                                   std::vector<std::string> const& urls,
                                                   unsigned int timeOut) {
    // Declared before multi, so the transfers outlive it even when an exception unwinds; multi's
    // callbacks refer to them.
    std::vector<std::unique_ptr<Transfer>> all;
    QZ_HTTP::KvMulti multi(&config);
    for (std::string const& url : urls) {
        all.emplace_back(new Transfer(url, nullptr));
        Transfer& t = *all.back();
        multi.add(t.request, t.response, t.sink, timeOut, [&t](int result) { t.result = result; });
    }
    while (multi.run(-1) > 0) {
    }
    return all;
}

}  // namespace qztest
