/*
 * Builds a throwaway set of CAs and server certificates in a fresh temporary directory, which goes
 * away with the object. The constructor fixes all paths first, then runs the making steps as one
 * chain in which each CA comes before the certificates it signs. The first step that fails leaves
 * its message in m_error and stops the chain. Keys and certificates come from shell runs of the
 * openssl tool, logged in the same directory, except the backdated one, which is built in process.
 */
#include "support/TestCertificates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qztest {

namespace {

// In OpenSSL's own syntax, as it goes both into an extension file for the tool and into
// X509V3_EXT_conf_nid.
const char kServerNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";
const long kSecondsPerDay = 24 * 60 * 60;

// The key of a certificate of the fixture: P-256, quick to make.
const char kNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCertificates::TestCertificates() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qzhttp-certs-XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_error = "mkdtemp failed";
        // m_dir is still empty here, which tells the destructor that there is nothing to remove.
        return;
    }
    m_dir = tmpl;
    m_ca = _files("ca");
    m_server = _files("server");
    m_expired = _files("expired");
    m_wrongName = _files("wrong-name");
    m_secondName = _files("second-name");
    m_untrustedCa = _files("untrusted-ca");
    m_untrusted = _files("untrusted");
    // Serials differ among the certificates of one CA, because issuer and serial together identify
    // a certificate.
    bool made = _makeCa(m_ca, "qzhttp test CA") && _makeCa(m_untrustedCa, "qzhttp untrusted CA") &&
                _makeSigned(m_server, m_ca, "localhost", kServerNames, 2) &&
                _makeSigned(m_wrongName, m_ca, "other.example", "DNS:other.example", 3) &&
                _makeSigned(m_secondName, m_ca, "second.test", "DNS:second.test", 4) &&
                _makeSigned(m_untrusted, m_untrustedCa, "localhost", kServerNames, 5) &&
                _makeExpired(m_expired, m_ca, kServerNames, 6);
    if (made) {
        for (Files const* f : {&m_ca, &m_server, &m_expired, &m_wrongName, &m_secondName,
                               &m_untrustedCa, &m_untrusted})
            chmod(f->key.c_str(), 0600);
    }
}

TestCertificates::~TestCertificates() {
    if (m_dir.empty()) return;
    // With an error_code, remove_all reports file errors there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

// Needs m_dir: with "/tmp/d", the name "ca" gives "/tmp/d/ca.pem" and "/tmp/d/ca.key". No file is
// created.
TestCertificates::Files TestCertificates::_files(char const* name) const {
    return Files{m_dir + "/" + name + ".pem", m_dir + "/" + name + ".key"};
}

// Runs a shell command with its output in the directory's log; records a failure.
bool TestCertificates::_run(std::string const& command) {
    std::string log = m_dir + "/openssl.log";
    // The shell parses the command, so paths in it must hold no blanks or quotes. Appending keeps
    // the output of earlier commands in the log.
    if (system((command + " >>" + log + " 2>&1").c_str()) == 0) return true;
    m_error = "failed: " + command + " (see " + log + ")";
    return false;
}

bool TestCertificates::_makeCa(Files const& ca, char const* commonName) {
    // With -x509, req writes a self-signed certificate instead of a request. The quotes keep a
    // common name with blanks in one argument.
    return _run(std::string("openssl req -x509 ") + kNewKey + " -keyout " + ca.key + " -out " +
                ca.cert + " -days 30 -subj '/CN=" + commonName +
                "' -addext basicConstraints=critical,CA:TRUE" +
                " -addext keyUsage=critical,keyCertSign,cRLSign");
}

bool TestCertificates::_makeSigned(Files const& out, Files const& ca, char const* commonName,
                                   char const* altNames, int serial) {
    // The request and the extension file lie beside the certificate, so they are removed with the
    // directory.
    std::string csr = out.cert + ".csr";
    std::string ext = out.cert + ".ext";
    FILE* f = fopen(ext.c_str(), "w");
    if (!f) {
        m_error = "cannot write " + ext;
        return false;
    }
    fprintf(f,
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n",
            altNames);
    // Closing flushes the text to disk before the openssl process reads it.
    fclose(f);
    return _run(std::string("openssl req -new ") + kNewKey + " -keyout " + out.key + " -out " +
                csr + " -subj '/CN=" + commonName + "'") &&
           _run("openssl x509 -req -in " + csr + " -CA " + ca.cert + " -CAkey " + ca.key +
                " -set_serial " + std::to_string(serial) + " -days 30 -extfile " + ext + " -out " +
                out.cert);
}

// A certificate valid from 10 to 2 days ago, with the OpenSSL library.
bool TestCertificates::_makeExpired(Files const& out, Files const& ca, char const* altNames,
                                    int serial) {
    // Pointers that may stay unset start as null, which the OpenSSL free functions accept, so
    // success and failure share one cleanup.
    bool ok = false;
    EVP_PKEY* caKey = nullptr;
    X509* caCert = nullptr;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_EXTENSION* ext = nullptr;
    FILE* f = fopen(ca.key.c_str(), "r");
    if (f) {
        caKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    f = fopen(ca.cert.c_str(), "r");
    if (f) {
        caCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    if (key && cert && caKey && caCert) {
        X509V3_CTX v3;
        // The field counts from zero: 2 means X.509 version 3, which extensions need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        // Offsets are seconds from now: -10 * 86400 = -864000 for the start, -172800 for the end.
        X509_gmtime_adj(X509_getm_notBefore(cert), -10 * kSecondsPerDay);
        X509_gmtime_adj(X509_getm_notAfter(cert), -2 * kSecondsPerDay);
        // This points into cert, so the entry added below changes the certificate itself and name
        // is not freed.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(caCert));
        X509_set_pubkey(cert, key);
        X509V3_set_ctx(&v3, caCert, cert, nullptr, nullptr, 0);
        ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames);
        // Signing comes last because the signature covers every field set above. X509_sign returns
        // the signature's length, hence the test for > 0.
        ok = ext && X509_add_ext(cert, ext, -1) == 1 && X509_sign(cert, caKey, EVP_sha256()) > 0;
    }
    if (ok) {
        // Created with mode 0600 from the start, so the key is at no moment readable by others.
        int kfd = open(out.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* kf = kfd >= 0 ? fdopen(kfd, "w") : nullptr;
        FILE* cf = fopen(out.cert.c_str(), "w");
        ok = kf && cf && PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) &&
             PEM_write_X509(cf, cert);
        if (kf) fclose(kf);
        if (cf) fclose(cf);
    }
    X509_EXTENSION_free(ext);
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
    if (!ok) m_error = "cannot make the expired certificate";
    return ok;
}

}  // namespace qztest
