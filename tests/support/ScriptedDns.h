#ifndef QZHTTP_TESTS_SUPPORT_SCRIPTEDDNS_H
#define QZHTTP_TESTS_SUPPORT_SCRIPTEDDNS_H

// A name server on loopback for tests of name lookups through the system's resolver
// (getaddrinfo), and a way to run a test with an /etc/resolv.conf that names it.
//
//   if (!qztest::inPrivateResolver()) {             // the test as ctest starts it
//       qztest::ScriptedDns dns({{"slow.test", "127.0.0.1", 3000}});
//       ASSERT_TRUE(dns.listening());
//       qztest::ChildRun const run = qztest::rerunInPrivateResolver(dns.address());
//       EXPECT_TRUE(run.passed()) << run.output;
//       return;
//   }
//   ... the same test again, in the child: getaddrinfo("slow.test") asks dns ...
//
// ScriptedDns answers UDP queries on port 53 of the first free address of 127.0.0.53 to
// 127.0.0.99 (port 53 is what resolv.conf can name; another address per server lets
// tests run at once). A query for a known name of type A gets its address, one of type
// AAAA (or any other) an answer without records, each after the name's delay; an unknown
// name gets NXDOMAIN at once. Delayed answers do not hold the others up. It runs on one
// thread of the test process, stopped by the destructor.
//
// rerunInPrivateResolver runs the current test again in a child process (this program,
// filtered to the test) in a mount namespace of its own, in which /etc/resolv.conf is
// a bind mount of a file naming only the given name server: the rest of the suite keeps
// the machine's resolver. The child needs root, or mapped root in a user namespace (as
// scripts/lib.sh's in_private_netns gives).

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

class ScriptedDns {
public:
    struct Name {
        std::string name;  // "slow.test", without the final dot; matched in any case
        std::string ipv4;  // the address of its A record
        int delayMs;       // before each answer for it
    };

    explicit ScriptedDns(std::vector<Name> names);
    ~ScriptedDns();

    bool listening() const { return m_fd >= 0; }
    // The address it listens on ("127.0.0.53"), port 53.
    std::string address() const { return m_address; }
    // One line per query, "NAME TYPE" ("slow.test A"), in the order they came.
    std::vector<std::string> queries() const;

    void stop();

private:
    ScriptedDns(ScriptedDns const&) = delete;
    ScriptedDns& operator=(ScriptedDns const&) = delete;
    void _run();

    std::vector<Name> m_names;
    int m_fd = -1;
    int m_wakeFds[2] = {-1, -1};
    std::string m_address;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_queries;
};

// True in the child that rerunInPrivateResolver started.
bool inPrivateResolver();

struct ChildRun {
    int status = -1;     // the child's exit status; -1 when it did not run or end
    std::string output;  // what it wrote (gtest's report)

    // The child ran the one test and it passed (a filter that matched no test would
    // pass too, with no test run).
    bool passed() const {
        return status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
    }
};

// Runs the current test in a child whose /etc/resolv.conf names only nameserver (an
// IPv4 address), waiting at most limitSeconds for it.
ChildRun rerunInPrivateResolver(std::string const& nameserver, double limitSeconds = 120);

}  // namespace qztest

#endif
