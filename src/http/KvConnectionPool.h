#ifndef QZHTTP_HTTP_KVCONNECTIONPOOL_H
#define QZHTTP_HTTP_KVCONNECTIONPOOL_H

#include <memory>
#include <string>
#include <vector>

#include "http/KvHttpURLConnection.h"
#include "net/KvAwait.h"

namespace QZ_HTTP {

class KvH2Connection;
class KvURL;

// The idle connections kept for keep-alive (KvDownloaderConfig::setKeepAlive), the oldest
// first, and the last TLS session of each https target. Entries belong to the revision of
// the connection settings they were made under (KvDownloaderConfig::getConnectionRevision)
// and to a target (targetKey): a connection is only ever reused for the same target under
// the same settings. At most maxKept connections and maxKept sessions are held; a
// connection is usable for idleSeconds (or the server's shorter Keep-Alive timeout) after
// it was kept, and one that Negotiate authenticated with the caller's ticket cache only while
// the cache holds the same principal. One thread at a time.
class KvConnectionPool {
public:
    KvConnectionPool(int maxKept, int idleSeconds);
    ~KvConnectionPool();
    KvConnectionPool(KvConnectionPool const&) = delete;
    KvConnectionPool& operator=(KvConnectionPool const&) = delete;

    // Where a connection leads: scheme, host and port, and whether the server's
    // credentials go there (a redirect to another host goes without them).
    static std::string targetKey(KvURL& target, bool withCredentials);
    // The first fields of targetKey, scheme, host and port: the origin whose HTTP/2 connection
    // multiplexes() looks for.
    static std::string originKey(KvURL& target);

    // How many idle connections one target may have (default 1: the last one kept);
    // transfers running at once to one target leave several.
    void setPerTarget(int count) { perTarget = count > 0 ? count : 1; }
    // The connections kept now.
    int getKeptCount() const { return static_cast<int>(entries.size()); }
    // Closes the connections and drops the sessions of other settings, and closes the
    // connections idle too long.
    void prune(unsigned long settings);
    // Closes the kept connections; the sessions stay for new connections to resume.
    void closeConnections();
    // Closes the kept connections and drops the sessions.
    void clear();
    // Before connect(): hands the connection what is kept for its target, the idle
    // connection (taken out of the pool; one that the peer has closed or written to
    // meanwhile is closed instead) and the TLS session of the last connection.
    void offer(KvHttpURLConnection& connection, unsigned long settings, std::string const& target);
    // After the body was read to its end: keeps the TLS session of a new connection and
    // the connection itself when it may stay open (KvHttpURLConnection::releaseConnection).
    void keep(KvHttpURLConnection& connection, unsigned long settings, std::string const& target);

    // HTTP/2: one connection per target carries every exchange to it at once, as streams;
    // it is lent out (shared), not taken. Whatever the keep-alive setting, a connection
    // stays while it has streams; dropIdleHttp2() closes the idle ones (the owner calls it
    // without keep-alive when no transfer is left to come).
    // Before connect(): lets the connection find (or open and share) the target's one.
    void lendHttp2(KvHttpURLConnection& connection, unsigned long settings,
                   std::string const& target);
    // A usable connection of the target (an idle one is polled first), or null.
    std::shared_ptr<KvH2Connection> findHttp2(unsigned long settings, std::string const& target);
    // Whether an exchange is opening a connection to the target that may turn out HTTP/2;
    // http2Signal() tells of each end of such an opening.
    bool openingHttp2(unsigned long settings, std::string const& target) const;
    void beginHttp2(unsigned long settings, std::string const& target);
    // The opening has ended: made is the HTTP/2 connection it gave, or null (HTTP/1.1, or
    // it failed).
    void endHttp2(unsigned long settings, std::string const& target,
                  std::shared_ptr<KvH2Connection> made);
    KvWaitSignal& http2Signal() { return http2Opened; }
    // Whether a usable HTTP/2 connection (or an opening one) serves that originKey.
    bool multiplexes(std::string const& origin) const;
    // Closes the HTTP/2 connections that carry no stream; of one target only.
    void dropIdleHttp2();
    void dropIdleHttp2(unsigned long settings, std::string const& target);

private:
    struct Http2Entry {
        unsigned long settings;
        std::string target;
        std::shared_ptr<KvH2Connection> connection;  // null while it is being opened
    };
    struct Entry {
        unsigned long settings;
        std::string target;
        KvHttpURLConnection::KeptConnection connection;
        long long usableUntil;  // monotonic milliseconds
    };
    struct Session {
        unsigned long settings;
        std::string target;
        ssl_session_st* session;  // one reference
    };

    KvHttpURLConnection::KeptConnection _take(unsigned long settings, std::string const& target);
    void _put(unsigned long settings, std::string const& target,
              KvHttpURLConnection::KeptConnection const& connection);
    ssl_session_st* _session(unsigned long settings, std::string const& target) const;
    // Takes over the reference of session (null: nothing to keep).
    void _putSession(unsigned long settings, std::string const& target, ssl_session_st* session);

    int const maxKept;
    int const idleSeconds;
    int perTarget = 1;
    std::vector<Entry> entries;
    std::vector<Session> sessions;
    std::vector<Http2Entry> http2;
    KvWaitSignal http2Opened;
};

}  // namespace QZ_HTTP

#endif
