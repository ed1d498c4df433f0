#ifndef QZHTTP_HTTP_KVCONNECTOR_H
#define QZHTTP_HTTP_KVCONNECTOR_H

#include "base/KvSimpleString.h"
#include "base/KvTask.h"

namespace QZ_HTTP {

class KvDownloaderConfig;
class KvRequest;
class KvSocket;
class KvURL;

// How an exchange reaches its server, and the connection it does so over: the route the
// settings choose (straight to the server, through an HTTP proxy, through a CONNECT tunnel
// of that proxy for https, or through a SOCKS proxy), opening the socket for it, the
// CONNECT request of a tunnel and the TLS handshake with the server. The exchange itself
// (what is sent and read over the connection) is the owner's.
class KvConnector {
public:
    enum Route {
        Direct,     // to the server (also through a SOCKS proxy: the socket hides it)
        HttpProxy,  // an http URL through the HTTP proxy: absolute URLs, the proxy's lines
        Tunnel      // an https URL through the HTTP proxy: a CONNECT tunnel, then TLS
    };

    // url and config (not owned) must outlive the connector.
    KvConnector(KvURL* url, KvDownloaderConfig* config);
    ~KvConnector();
    KvConnector(KvConnector const&) = delete;
    KvConnector& operator=(KvConnector const&) = delete;

    Route route() const { return path; }
    // The requests go to an HTTP proxy (HttpProxy or Tunnel).
    bool viaHttpProxy() const { return path != Direct; }
    bool tunnels() const { return path == Tunnel; }
    bool usesTls() const { return tls; }
    // The connection; one reference held by the connector.
    KvSocket* socket() const { return sock; }
    // Takes over the reference of a kept connection in place of the connector's own; a
    // kept connection's tunnel is open.
    void adopt(KvSocket* kept);
    // Leaves the connection to another owner (an HTTP/2 connection that holds its own
    // reference) and takes a new, unconnected socket for the next open().
    void renew();

    // Closes the connection and opens a new one to the server or the proxy; TLS starts at
    // once unless it waits for a tunnel. 0 with error() set when it failed (or 0 and no
    // error without a socket).
    int open();
    KvTask<int> openAsync();
    // The TLS handshake with the server over the open connection (or tunnel), checked
    // against the settings' CA file and verification switch. 0 with error() set.
    int startTls();
    KvTask<int> startTlsAsync();
    // The current connection's tunnel is open.
    bool tunnelReady() const { return tunnelOpen; }
    void setTunnelReady() { tunnelOpen = true; }

    // host:port of the server: the Host line, and the target of a CONNECT.
    KvSimpleString authority() const;
    // The CONNECT request of the tunnel, with the proxy's credentials value (or empty).
    KvSimpleString connectRequest(KvRequest const& request,
                                  KvSimpleString const& proxyAuthorization) const;

    // The result code (KvResult) of the last failed open() or startTls(), else 0.
    int error() const { return lastError; }
    // After open() failed: why (KvSocket::ConnectFailure); else 0.
    int connectFailure() const { return failure; }
    // The TLS library's text of the last failed handshake.
    KvSimpleString tlsErrorText() const { return tlsError; }

private:
    void _makeSocket();

    KvURL* const url;
    KvDownloaderConfig* const config;
    Route path = Direct;
    bool tls = false;
    KvSocket* sock = nullptr;  // one reference held
    KvSimpleString host;       // where the socket connects: the server or the proxy
    int port = 0;
    bool tunnelOpen = false;
    int lastError = 0;
    int failure = 0;
    KvSimpleString tlsError;
};

}  // namespace QZ_HTTP

#endif
