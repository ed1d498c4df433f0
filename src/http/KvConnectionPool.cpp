#include "http/KvConnectionPool.h"

#include <openssl/ssl.h>

#include "auth/KvNegotiateAuthenticator.h"
#include "base/KvQoDownloadUtil.h"
#include "http/KvH2Connection.h"
#include "http/KvURL.h"
#include "net/KvSocket.h"
#include "net/KvTransport.h"

namespace QZ_HTTP {

namespace {

// Adds a field to a key, its length first, so that no two field lists give one text.
void addField(std::string& key, std::string const& field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

void addField(std::string& key, KvSimpleString const& field) {
    addField(key, std::string(field.c_str(), field.length()));
}

}  // namespace

KvConnectionPool::KvConnectionPool(int maxKept, int idleSeconds)
    : maxKept(maxKept), idleSeconds(idleSeconds) {}

KvConnectionPool::~KvConnectionPool() { clear(); }

std::string KvConnectionPool::originKey(KvURL& target) {
    std::string key;
    addField(key, KvQoDownloadUtil::lowerCase(target.getProtocol()));
    addField(key, KvQoDownloadUtil::lowerCase(target.getHost()));
    addField(key, std::to_string(target.getPort()));
    return key;
}

std::string KvConnectionPool::targetKey(KvURL& target, bool withCredentials) {
    std::string key = originKey(target);
    addField(key, std::string(withCredentials ? "1" : "0"));
    return key;
}

void KvConnectionPool::lendHttp2(KvHttpURLConnection& connection, unsigned long settings,
                                 std::string const& target) {
    connection.shareHttp2(this, settings, target);
}

std::shared_ptr<KvH2Connection> KvConnectionPool::findHttp2(unsigned long settings,
                                                            std::string const& target) {
    for (size_t i = http2.size(); i-- > 0;) {
        Http2Entry& e = http2[i];
        if (e.settings != settings || e.target != target || !e.connection) continue;
        if (e.connection->streams() == 0) e.connection->poll();
        if (e.connection->usable()) return e.connection;
        http2.erase(http2.begin() + static_cast<long>(i));
    }
    return nullptr;
}

bool KvConnectionPool::openingHttp2(unsigned long settings, std::string const& target) const {
    for (Http2Entry const& e : http2)
        if (e.settings == settings && e.target == target && !e.connection) return true;
    return false;
}

void KvConnectionPool::beginHttp2(unsigned long settings, std::string const& target) {
    http2.push_back(Http2Entry{settings, target, nullptr});
}

void KvConnectionPool::endHttp2(unsigned long settings, std::string const& target,
                                std::shared_ptr<KvH2Connection> made) {
    for (size_t i = 0; i < http2.size(); ++i) {
        Http2Entry& e = http2[i];
        if (e.settings == settings && e.target == target && !e.connection) {
            if (made)
                e.connection = std::move(made);
            else
                http2.erase(http2.begin() + static_cast<long>(i));
            break;
        }
    }
    http2Opened.notify();
}

bool KvConnectionPool::multiplexes(std::string const& origin) const {
    for (Http2Entry const& e : http2) {
        if (e.target.compare(0, origin.size(), origin) != 0) continue;
        if (e.connection && e.connection->usable()) return true;
    }
    return false;
}

void KvConnectionPool::dropIdleHttp2(unsigned long settings, std::string const& target) {
    for (size_t i = http2.size(); i-- > 0;) {
        Http2Entry& e = http2[i];
        if (e.settings == settings && e.target == target && e.connection &&
            (e.connection->streams() == 0 || !e.connection->usable()))
            http2.erase(http2.begin() + static_cast<long>(i));
    }
}

void KvConnectionPool::dropIdleHttp2() {
    for (size_t i = http2.size(); i-- > 0;) {
        Http2Entry& e = http2[i];
        if (e.connection && (e.connection->streams() == 0 || !e.connection->usable()))
            http2.erase(http2.begin() + static_cast<long>(i));
    }
}

void KvConnectionPool::closeConnections() {
    for (Entry& e : entries) e.connection.socket->release();
    entries.clear();
}

void KvConnectionPool::clear() {
    closeConnections();
    for (Session& s : sessions) SSL_SESSION_free(s.session);
    sessions.clear();
}

void KvConnectionPool::prune(unsigned long settings) {
    for (size_t i = sessions.size(); i-- > 0;) {
        if (sessions[i].settings != settings) {
            SSL_SESSION_free(sessions[i].session);
            sessions.erase(sessions.begin() + static_cast<long>(i));
        }
    }
    for (size_t i = http2.size(); i-- > 0;) {
        Http2Entry& e = http2[i];
        if (e.connection && (e.settings != settings || !e.connection->usable()))
            http2.erase(http2.begin() + static_cast<long>(i));
    }
    long long now = KvTransport::nowMs();
    for (size_t i = entries.size(); i-- > 0;) {
        Entry& e = entries[i];
        if (e.settings != settings || now >= e.usableUntil) {
            e.connection.socket->release();
            entries.erase(entries.begin() + static_cast<long>(i));
        }
    }
}

void KvConnectionPool::offer(KvHttpURLConnection& connection, unsigned long settings,
                             std::string const& target) {
    connection.adoptConnection(_take(settings, target));
    // A new connection for this target resumes the TLS session of the last.
    connection.offerTlsSession(_session(settings, target));
}

void KvConnectionPool::keep(KvHttpURLConnection& connection, unsigned long settings,
                            std::string const& target) {
    // A reused connection's session is the one kept already.
    if (!connection.isServedByKept()) _putSession(settings, target, connection.getTlsSession());
    KvHttpURLConnection::KeptConnection kept = connection.releaseConnection();
    if (kept.socket != nullptr) _put(settings, target, kept);
}

KvHttpURLConnection::KeptConnection KvConnectionPool::_take(unsigned long settings,
                                                            std::string const& target) {
    KvHttpURLConnection::KeptConnection found;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].settings == settings && entries[i].target == target) {
            found = entries[i].connection;
            entries.erase(entries.begin() + static_cast<long>(i));
            break;
        }
    }
    // The peer has closed it or written to it while it was idle: it is no use. One that
    // Negotiate authenticated with the caller's ticket cache is no use either once the
    // cache (KRB5CCNAME) holds another principal: the peer would take us for the old one.
    bool const otherPrincipal =
        found.socket != nullptr && !found.cachePrincipal.empty() &&
        found.cachePrincipal != KvNegotiateAuthenticator::currentCachePrincipal();
    if (found.socket != nullptr && (otherPrincipal || !found.socket->isIdleIntact())) {
        found.socket->release();
        found = KvHttpURLConnection::KeptConnection();
    }
    return found;
}

void KvConnectionPool::_put(unsigned long settings, std::string const& target,
                            KvHttpURLConnection::KeptConnection const& connection) {
    // The oldest of the target's connections makes room for this one.
    int same = 0;
    size_t oldest = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].settings == settings && entries[i].target == target) {
            if (same++ == 0) oldest = i;
        }
    }
    if (same >= perTarget) {
        entries[oldest].connection.socket->release();
        entries.erase(entries.begin() + static_cast<long>(oldest));
    }
    int idle = idleSeconds;
    if (connection.idleSeconds > 0 && connection.idleSeconds < idle) idle = connection.idleSeconds;
    entries.push_back(Entry{settings, target, connection,
                            KvTransport::nowMs() + static_cast<long long>(idle) * 1000});
    if (entries.size() > static_cast<size_t>(maxKept)) {
        entries.front().connection.socket->release();
        entries.erase(entries.begin());
    }
}

ssl_session_st* KvConnectionPool::_session(unsigned long settings,
                                           std::string const& target) const {
    for (Session const& s : sessions)
        if (s.settings == settings && s.target == target) return s.session;
    return nullptr;
}

void KvConnectionPool::_putSession(unsigned long settings, std::string const& target,
                                   ssl_session_st* session) {
    if (session == nullptr) return;
    for (Session& s : sessions) {
        if (s.settings == settings && s.target == target) {
            SSL_SESSION_free(s.session);
            s.session = session;
            return;
        }
    }
    sessions.push_back(Session{settings, target, session});
    if (sessions.size() > static_cast<size_t>(maxKept)) {
        SSL_SESSION_free(sessions.front().session);
        sessions.erase(sessions.begin());
    }
}

}  // namespace QZ_HTTP
