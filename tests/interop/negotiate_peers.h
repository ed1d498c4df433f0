#ifndef QZHTTP_TESTS_INTEROP_NEGOTIATE_PEERS_H
#define QZHTTP_TESTS_INTEROP_NEGOTIATE_PEERS_H

// Apache 2.4 with mod_auth_gssapi: the Negotiate origin server of the interop tests.
// Its /private/ part asks for Negotiate (Kerberos through SPNEGO), with the service key
// from a keytab of the test's realm (support/Kdc.h) and the authentication bound to the
// connection (GssapiConnectionBound), so that a kept connection stays authenticated, and the
// credentials clients delegate kept in delegationDir(). It
// lives in a temporary directory removed by its destructor after the server was stopped
// by PID, and listens on 127.0.0.1 only.

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace qztest {

class ApacheGssapi {
public:
    ApacheGssapi();
    ~ApacheGssapi();

    // Empty when apache2 or mod_auth_gssapi is missing.
    static std::string binary();
    bool addFile(std::string const& path, std::string const& bytes);
    // The keytab (readable by www-data) with the key of HTTP/localhost.
    bool start(std::string const& keytab);
    // Where the server stores the credentials a client delegates (GssapiDelegCcacheDir),
    // one cache per user, named after the principal.
    std::string delegationDir() const { return m_dir + "/delegated"; }
    void stop();
    unsigned short port() const { return m_port; }
    // A URL on host "localhost", whose service principal is HTTP/localhost.
    std::string url(std::string const& path) const;
    // Lines "REQUEST-LINE|USER|STATUS|AUTHORIZATION-SCHEME|CLIENT-PORT" of the requests
    // Apache answered (USER "-" when none was authenticated, the scheme word of the
    // Authorization line or "-", the client's port: one per connection).
    std::vector<std::string> accessLog() const;
    std::string logs() const;

private:
    ApacheGssapi(ApacheGssapi const&) = delete;
    ApacheGssapi& operator=(ApacheGssapi const&) = delete;

    std::string m_dir;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

}  // namespace qztest

#endif
