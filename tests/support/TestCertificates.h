#ifndef QZHTTP_TESTS_SUPPORT_TESTCERTIFICATES_H
#define QZHTTP_TESTS_SUPPORT_TESTCERTIFICATES_H

// Certificates for TLS tests, made in a temporary directory (mode 0700) that the destructor
// removes. The files are PEM; private keys are P-256 keys, mode 0600.
//
//   ca()           the CA the client trusts (basicConstraints CA:TRUE)
//   server()       signed by ca(), SAN DNS:localhost, IP:127.0.0.1, IP:::1, valid 30 days
//   expired()      signed by ca(), the SAN of server(), valid from 10 to 2 days ago
//   wrongName()    signed by ca(), SAN DNS:other.example only
//   secondName()   signed by ca(), SAN DNS:second.test (a second name for SNI)
//   untrustedCa()  a second CA, which no client trusts
//   untrusted()    signed by untrustedCa(), the SAN of server()
//
// The CA certificates and server certificates are made with the openssl tool (`openssl
// req`, `openssl x509`); the expired one with the OpenSSL library, since the tool of
// OpenSSL 3.0 cannot backdate a certificate.

#include <string>

namespace qztest {

class TestCertificates {
public:
    struct Files {
        std::string cert;  // certificate (PEM)
        std::string key;   // its private key (PEM, mode 0600)
    };

    TestCertificates();
    ~TestCertificates();

    // Whether every file was made; error() tells what failed otherwise.
    bool ok() const { return m_error.empty(); }
    std::string const& error() const { return m_error; }
    std::string const& dir() const { return m_dir; }

    Files const& ca() const { return m_ca; }
    Files const& server() const { return m_server; }
    Files const& expired() const { return m_expired; }
    Files const& wrongName() const { return m_wrongName; }
    Files const& secondName() const { return m_secondName; }
    Files const& untrustedCa() const { return m_untrustedCa; }
    Files const& untrusted() const { return m_untrusted; }

private:
    TestCertificates(TestCertificates const&) = delete;
    TestCertificates& operator=(TestCertificates const&) = delete;

    Files _files(char const* name) const;
    bool _run(std::string const& command);
    bool _makeCa(Files const& ca, char const* commonName);
    bool _makeSigned(Files const& out, Files const& ca, char const* commonName,
                     char const* altNames, int serial);
    bool _makeExpired(Files const& out, Files const& ca, char const* altNames, int serial);

    std::string m_dir;
    std::string m_error;
    Files m_ca, m_server, m_expired, m_wrongName, m_secondName, m_untrustedCa, m_untrusted;
};

}  // namespace qztest

#endif
