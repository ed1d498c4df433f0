#ifndef QZHTTP_TESTS_INTEROP_AUTH_PEERS_H
#define QZHTTP_TESTS_INTEROP_AUTH_PEERS_H

// Real peers that ask for authentication, for the interoperability tests of the
// Basic, Digest and NTLM schemes: squid (proxy or accelerator in front of an
// origin), lighttpd with htdigest, and the NTLM origin server of the test suite
// (tests/support/NtlmOrigin.py, which checks the responses with impacket).
// Each lives in a temporary directory removed by its destructor after the
// server was stopped by PID; each listens on 127.0.0.1 only.

#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "support/PeerProcess.h"

// OpenSSL's digest type (EVP_MD), declared here so that this header needs no OpenSSL
// headers.
struct evp_md_st;

namespace qztest {

// The non-empty lines of a text (a log file).
std::vector<std::string> nonEmptyLines(std::string const& text);

// The lower-case hexadecimal digest of text by the given algorithm (EVP_md5(), ...).
std::string hashHex(std::string const& text, evp_md_st const* type);

// n bytes of every value from a seeded generator: a body whose misplaced byte shows.
std::string randomBytes(size_t n, unsigned seed);

// A download through KvDownloader::get with a buffer sized for expectedSize.
struct Fetched {
    int result = -1;
    long long bodyBytes = -1;
    std::string body;
};
Fetched fetch(QZ_HTTP::KvDownloaderConfig& config, std::string const& url, size_t expectedSize);

// squid 5 with one authentication scheme (auth_param lines given by the test).
class Squid {
public:
    Squid();
    ~Squid();

    static std::string binary();
    std::string dir() const { return m_dir; }
    // Lines placed before the access rules (auth_param, acl, ...).
    void addConfig(std::string const& text) { m_config += text + "\n"; }
    // Makes squid an accelerator (origin front) for 127.0.0.1:originPort.
    void setAccelerator(unsigned short originPort) { m_originPort = originPort; }
    // Serves every client without proxy_auth (for a proxy without authentication).
    void setOpenAccess() { m_open = true; }

    bool start();
    void stop();
    unsigned short port() const { return m_port; }
    // Lines "CLIENTPORT STATUS URL" of the requests squid handled; complete
    // only once squid has stopped (it buffers its log).
    std::vector<std::string> accessLog() const;
    std::string logs() const;

private:
    Squid(Squid const&) = delete;
    Squid& operator=(Squid const&) = delete;
    std::string _config() const;

    std::string m_dir;
    std::string m_config;
    unsigned short m_originPort = 0;
    bool m_open = false;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

// lighttpd serving a docroot whose /private/ part asks for Digest (htdigest file).
class Lighttpd {
public:
    Lighttpd();
    ~Lighttpd();

    static std::string binary();
    bool addFile(std::string const& path, std::string const& bytes);
    // Before addDigestUser: challenge with algorithm=SHA-256 (the htdigest lines
    // then hold sha256 instead of md5).
    void setSha256() { m_sha256 = true; }
    // Adds the line user:realm:md5(user:realm:password) to the htdigest file.
    void addDigestUser(std::string const& user, std::string const& realm,
                       std::string const& password);
    void setRealm(std::string const& realm) { m_realm = realm; }

    bool start();
    void stop();
    std::string url(std::string const& path) const;
    // Lines "STATUS REQUEST-LINE AUTHORIZATION" of the requests lighttpd answered;
    // complete once it has stopped.
    std::vector<std::string> accessLog() const;
    std::string logs() const;

private:
    Lighttpd(Lighttpd const&) = delete;
    Lighttpd& operator=(Lighttpd const&) = delete;

    std::string m_dir;
    std::string m_users;
    std::string m_realm = "qz realm";
    bool m_sha256 = false;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

// The NTLM origin server of the test suite.
class NtlmOrigin {
public:
    struct Options {
        std::string user;
        std::string password;
        std::string domain;           // checked when not empty
        bool oem = false;             // type-2 flags 0x8206: 8-bit texts
        bool emptyType2Body = false;  // type-2 response with Content-Length: 0
        // Type-2 with target information (MsvAvTimestamp among it); only NTLMv2
        // answers are taken, NTLMv1 ones refused ("type3 refused ... v1").
        bool v2Only = false;
        // The 200's body tells what the accepted request carried (the lines of
        // tests/support/EchoCgi.py) instead of being the body given to start.
        bool echo = false;
    };

    NtlmOrigin();
    ~NtlmOrigin();

    // Empty when /usr/bin/python3 or its impacket module is missing.
    static std::string interpreter();
    bool start(Options const& options, std::string const& body);
    void stop();
    std::string url(std::string const& path) const;
    unsigned short port() const { return m_port; }
    // One line per event ("conn=2 type1", "conn=2 type3 accepted ...").
    std::vector<std::string> events() const;

private:
    NtlmOrigin(NtlmOrigin const&) = delete;
    NtlmOrigin& operator=(NtlmOrigin const&) = delete;

    std::string m_dir;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

}  // namespace qztest

#endif
