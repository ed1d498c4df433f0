#ifndef QZHTTP_TESTS_INTEROP_MODERN_PEERS_H
#define QZHTTP_TESTS_INTEROP_MODERN_PEERS_H

// Real peers that accept only the modern answers to a challenge: Apache 2.4's
// mod_auth_digest (Digest with qop only) and Samba's winbindd in standalone mode,
// which checks NTLM answers for squid's ntlm_auth helper (NTLMv2 only, Samba's
// default). Each lives in a temporary directory removed by its destructor after
// the server was stopped by PID; Apache listens on 127.0.0.1 only, winbindd on
// its local socket only.

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace qztest {

// Apache 2.4 serving a docroot whose /private/ part asks for Digest (htdigest file).
class ApacheDigest {
public:
    ApacheDigest();
    ~ApacheDigest();

    static std::string binary();
    bool addFile(std::string const& path, std::string const& bytes);
    // Adds the line user:realm:md5(user:realm:password) to the htdigest file.
    void addUser(std::string const& user, std::string const& password);
    std::string realm() const { return "qz apache"; }

    bool start();
    void stop();
    std::string url(std::string const& path) const;
    // Lines "REQUEST-LINE|AUTHORIZATION|STATUS" of the requests Apache answered.
    std::vector<std::string> accessLog() const;
    std::string logs() const;

private:
    ApacheDigest(ApacheDigest const&) = delete;
    ApacheDigest& operator=(ApacheDigest const&) = delete;

    std::string m_dir;
    std::string m_users;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

// winbindd of a standalone Samba server named domain(), whose password database
// holds one system account, for ntlm_auth run as squid's helper. ntlm_auth only
// finds winbindd at the built-in socket path (/run/samba/winbindd), so the
// object holds an exclusive lock on kLockFile while it lives: two test programs
// never run their winbindd at once.
class SambaWinbind {
public:
    static char const* const kLockFile;

    SambaWinbind();
    ~SambaWinbind();

    // Empty when winbindd, ntlm_auth, smbpasswd or useradd is missing.
    static std::string missingProgram();
    std::string domain() const { return "QZPEERS"; }
    std::string user() const { return "qzntlmpeer"; }
    // Creates the account when missing, gives it password in Samba's database,
    // starts winbindd and waits until it checks that password. False with a
    // reason in why().
    bool start(std::string const& password);
    void stop();
    // The auth_param lines of squid for NTLM answers checked by this winbindd.
    std::string squidConfig() const;
    std::string why() const { return m_why; }
    std::string logs() const;

private:
    SambaWinbind(SambaWinbind const&) = delete;
    SambaWinbind& operator=(SambaWinbind const&) = delete;
    bool _fail(std::string const& why);

    int m_lock = -1;
    std::string m_dir;
    std::string m_why;
    PeerProcess m_process;
};

}  // namespace qztest

// In a test body: fails (interop required) or skips the test when a program winbindd
// needs is missing.
#define QZ_REQUIRE_WINBIND()                                                 \
    do {                                                                     \
        std::string const missing_ = qztest::SambaWinbind::missingProgram(); \
        if (!missing_.empty()) {                                             \
            if (qztest::interopRequired()) FAIL() << missing_;               \
            GTEST_SKIP() << missing_ << " not installed";                    \
        }                                                                    \
    } while (0)

#endif
