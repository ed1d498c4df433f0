#ifndef QZHTTP_TESTS_SUPPORT_KDC_H
#define QZHTTP_TESTS_SUPPORT_KDC_H

// A private Kerberos realm for the Negotiate tests: MIT krb5kdc on loopback (TCP only,
// a kernel-picked port), its database made with kdb5_util in a temporary directory,
// principals and keytabs made with kadmin.local, tickets with kinit into private caches.
//
//   qztest::Kdc kdc;
//   ASSERT_TRUE(kdc.start()) << kdc.why();     // sets KRB5_CONFIG for this process
//   kdc.addPrincipal("alice", "secret");
//   kdc.addPrincipal("HTTP/localhost");        // a random key
//   std::string keytab = kdc.keytab({"HTTP/localhost"});
//   ASSERT_TRUE(kdc.kinit("alice", "secret", kdc.cache("alice")));
//   setenv("KRB5CCNAME", kdc.cache("alice").c_str(), 1);
//
// The realm allows a clock skew of 2 seconds only, so that a short-lived ticket (kinit's
// lifetime) is refused soon after it ends. While the object lives, KRB5_CONFIG and KRB5_KDC_PROFILE
// of the process name its files (servers started meanwhile inherit them), and KRB5RCACHETYPE is
// "none" (no replay cache files under /var/tmp); the destructor stops the KDC by PID, restores the
// three variables and KRB5CCNAME, and removes the directory.

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace qztest {

class Kdc {
public:
    Kdc();
    ~Kdc();

    // The first of the programs needed that is missing (krb5kdc, kdb5_util, kadmin.local,
    // kinit); empty when all are there.
    static std::string missingProgram();
    std::string realm() const { return "QZ.TEST"; }
    std::string dir() const { return m_dir; }

    // Writes krb5.conf and kdc.conf, makes the database, starts the KDC and waits until it
    // accepts. False with a reason in why().
    bool start();
    void stop();
    // A principal with that password, or with a random key when password is empty.
    bool addPrincipal(std::string const& name, std::string const& password = "");
    // A keytab (mode 0644, for servers that drop to www-data or proxy) with the keys of
    // the principals; its path, empty on failure.
    std::string keytab(std::vector<std::string> const& principals);
    // A ticket cache name ("FILE:DIR/NAME.cc") in the realm's directory.
    std::string cache(std::string const& name) const;
    // Gets a ticket-granting ticket for user into the cache named; lifetime in kinit's
    // form ("5s"), empty for the realm's default; forwardable: a ticket that may be
    // delegated.
    bool kinit(std::string const& user, std::string const& password, std::string const& cache,
               std::string const& lifetime = "", bool forwardable = false);
    // Lines of the KDC's log (AS_REQ and TGS_REQ lines name the principals).
    std::string log() const;
    std::string why() const { return m_why; }

private:
    Kdc(Kdc const&) = delete;
    Kdc& operator=(Kdc const&) = delete;
    bool _run(std::vector<std::string> const& argv, std::string const& input);
    bool _fail(std::string const& why);

    struct SavedVariable {
        std::string name;
        bool set = false;
        std::string value;
    };

    std::string m_dir;
    std::string m_why;
    unsigned short m_port = 0;
    int m_keytabs = 0;
    std::vector<SavedVariable> m_saved;
    PeerProcess m_process;
};

}  // namespace qztest

#endif
