#ifndef QZHTTP_TESTS_SUPPORT_PEERPROCESS_H
#define QZHTTP_TESTS_SUPPORT_PEERPROCESS_H

// A real server program (nginx, squid, tinyproxy, danted, ...) run as a child
// of the test for interoperability tests.
//
//   std::string squid = qztest::findProgram("squid");
//   QZ_REQUIRE_PEER(squid);                 // skip (or fail, see below) when missing
//   unsigned short port = qztest::freeLoopbackPort();
//   qztest::PeerProcess peer;
//   ASSERT_TRUE(peer.start({squid, "-N", "-f", conf}, dir + "/out.log"));
//   ASSERT_TRUE(peer.waitForPort(port, 5000)) << peer.log();
//   ... talk to 127.0.0.1:port ...
//   peer.stop();                            // also done by the destructor
//
// The child runs in a process group of its own. stop() sends SIGTERM to its PID,
// waits for it to exit, then sends SIGKILL to the group if it is still there, and
// always reaps it with waitpid (PID 1 here does not reap orphans).
// QZ_REQUIRE_PEER skips the test when the program is missing, unless the
// environment holds QZHTTP_REQUIRE_INTEROP=1: then the test fails.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qztest {

// Full path of an executable found under that name (or at that path) in PATH,
// /usr/sbin, /usr/bin, /sbin, /bin or /usr/lib/squid; empty when none.
std::string findProgram(std::string const& name);

// True when QZHTTP_REQUIRE_INTEROP=1: missing peers are then failures.
bool interopRequired();

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
unsigned short freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool portAccepts(unsigned short port);

// A new private directory under /tmp (mode 0755, so that servers that drop to
// another user can read it); removed again by removeTree.
std::string makeTempDir(std::string const& prefix);
void removeTree(std::string const& path);
// Writes bytes to path (mode 0644); false on failure.
bool writeFile(std::string const& path, std::string const& bytes);
// Writes bytes at path ("/a/b.bin") below the directory root, making the directories on
// the way (mode 0755); false on failure.
bool writeBelow(std::string const& root, std::string const& path, std::string const& bytes);
std::string readFile(std::string const& path);

// Runs a program to its end with input on its standard input (none: empty), its output
// and errors appended to output (by default discarded); its exit status, or -1 when it
// could not run or take the input.
int runProgram(std::vector<std::string> const& argv, std::string const& input = "",
               std::string const& output = "/dev/null");

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();

    // Starts argv[0] with the arguments that follow, its standard output and
    // error going to logPath (or /dev/null). False when it could not be executed.
    bool start(std::vector<std::string> const& argv, std::string const& logPath = "");
    // Waits until 127.0.0.1:port accepts, the child exits or ms pass.
    bool waitForPort(unsigned short port, int ms);
    // True while the child has not exited.
    bool running();
    // SIGTERM, up to graceMs for the exit, then SIGKILL; reaps the child.
    // Returns its wait status, or -1 when there was no child.
    int stop(int graceMs = 3000);

    pid_t pid() const { return m_pid; }
    // The log file's contents (for failure messages).
    std::string log() const;

private:
    PeerProcess(PeerProcess const&) = delete;
    PeerProcess& operator=(PeerProcess const&) = delete;

    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_log;
};

}  // namespace qztest

#define QZ_REQUIRE_PEER(path)                                                         \
    do {                                                                              \
        if ((path).empty()) {                                                         \
            if (qztest::interopRequired()) FAIL() << "required peer program missing"; \
            GTEST_SKIP() << "peer program not installed";                             \
        }                                                                             \
    } while (0)

#endif
