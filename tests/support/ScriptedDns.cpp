/*
 * Answers DNS queries over UDP from a table of names, and reruns the current gtest test in a child
 * process whose /etc/resolv.conf points at such a server. The constructor binds a socket and
 * starts a thread; _run() parses each query, records it under the mutex and queues the reply with
 * its due time. stop() deals with the thread before it closes the socket, which the thread uses
 * without a lock. The rerun makes its files, arguments and environment before the fork, then waits
 * for the child and collects its output from a file.
 */
#include "support/ScriptedDns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "support/PeerProcess.h"
#include "support/WakePipe.h"

extern char** environ;

namespace qztest {

namespace {

// Set to 1 in the child's environment. inPrivateResolver() tells the two processes apart by it, so
// the rerun test does not start a child of its own.
char const* const kChildVariable = "QZ_PRIVATE_RESOLVER";
// The addresses tried for a server, 127.0.0.kFirstHost on.
const int kFirstHost = 53;
// Both ends are tried, so up to 47 servers can hold an address at the same time.
const int kLastHost = 99;
const unsigned short kDnsPort = 53;
const int kTypeA = 1;

// Monotonic time: setting the wall clock neither stretches nor cuts short a delay or the child's
// limit.
long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string typeName(int type) {
    switch (type) {
        case 1:
            return "A";
        case 28:
            return "AAAA";
        default:
            return std::to_string(type);
    }
}

// The question of a query: its name (dotted), type, and where the question ends.
bool readQuestion(std::string const& q, std::string& name, int& type, size_t& end) {
    // The header takes 12 bytes and the labels follow. For slow.test, at goes from 12 to 17 to 22,
    // where the zero byte is; type and class come after it, so end is 27.
    size_t at = 12;
    name.clear();
    while (at < q.size()) {
        size_t const len = static_cast<unsigned char>(q[at]);
        if (len == 0) break;
        // A plain label has at most 63 bytes; the second test keeps the copy inside the datagram.
        if (len > 63 || at + 1 + len > q.size()) return false;
        if (!name.empty()) name += '.';
        name += q.substr(at + 1, len);
        at += 1 + len;
    }
    // The zero byte, two bytes of type and two of class must still fit. This also refuses a name
    // that runs to the end of the datagram without its zero byte.
    if (at + 5 > q.size()) return false;
    type = (static_cast<unsigned char>(q[at + 1]) << 8) | static_cast<unsigned char>(q[at + 2]);
    end = at + 5;
    return true;
}

// A finished reply waiting for its due time, with the address of the client that asked.
struct Pending {
    long long at;
    std::string bytes;
    sockaddr_in to;
};

}  // namespace

ScriptedDns::ScriptedDns(std::vector<Name> names) : m_names(std::move(names)) {
    for (int host = kFirstHost; host <= kLastHost && m_fd < 0; ++host) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kDnsPort);
        sa.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(host));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_address = "127.0.0." + std::to_string(host);
    }
    if (m_fd < 0) return;
    if (::pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_thread = std::thread([this] { _run(); });
}

ScriptedDns::~ScriptedDns() { stop(); }

void ScriptedDns::stop() {
    // The thread comes first because it polls m_fd. The -1 below keeps a second call from closing
    // a descriptor number that may belong to something else by then.
    stopWokenThread(m_thread, m_wakeFds);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::vector<std::string> ScriptedDns::queries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
}

void ScriptedDns::_run() {
    std::vector<Pending> pending;
    for (;;) {
        long long const now = nowMs();
        // With nothing pending, poll waits without limit. Otherwise the nearest reply sets the
        // wait: replies due in 3000 and 200 ms give 200, an overdue one gives 0.
        int waitMs = -1;
        for (Pending const& p : pending) {
            int const left = static_cast<int>(std::max(0LL, p.at - now));
            waitMs = waitMs < 0 ? left : std::min(waitMs, left);
        }
        pollfd fds[2] = {{m_wakeFds[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
        if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) return;
        // Replies still pending are dropped unsent.
        if (fds[0].revents != 0) return;

        // Takes the datagrams that are there until the non-blocking socket has no more and
        // recvfrom fails.
        for (;;) {
            char buf[1500];
            sockaddr_in from;
            socklen_t fromLen = sizeof from;
            ssize_t const n =
                ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) break;
            std::string const q(buf, static_cast<size_t>(n));
            std::string name;
            int type = 0;
            size_t end = 0;
            // The size is checked first because the parser starts at byte 12 and the reply copies
            // bytes from the header. A query that does not parse gets neither a record nor a
            // reply.
            if (q.size() < 12 || !readQuestion(q, name, type, end)) continue;
            {
                // Recorded before the reply is queued, so a test that has its answer also finds
                // the query in queries().
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queries.push_back(name + " " + typeName(type));
            }
            Name const* known = nullptr;
            for (Name const& k : m_names)
                if (strcasecmp(k.name.c_str(), name.c_str()) == 0) known = &k;

            // Header: the query's id and RD bit, QR and RA set; one question.
            std::string r = q.substr(0, 2);
            unsigned char const rd = static_cast<unsigned char>(q[2]) & 0x01;
            r += static_cast<char>(0x80 | rd);
            r += static_cast<char>(known != nullptr ? 0x80 : 0x83);  // NOERROR or NXDOMAIN
            bool const answer = known != nullptr && type == kTypeA;
            // The counts of questions and answers, then four zero bytes for the two remaining
            // counts. The explicit length is needed because the literal holds zero bytes.
            r += std::string("\x00\x01\x00", 3) + static_cast<char>(answer ? 1 : 0);
            r += std::string(4, '\0');
            // The question goes back byte for byte at offset 12, where the answer's name pointer
            // leads.
            r += q.substr(12, end - 12);
            if (answer) {
                in_addr addr;
                inet_pton(AF_INET, known->ipv4.c_str(), &addr);
                // The name by a pointer to the question, type A, class IN, TTL 60.
                r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
                r += std::string(reinterpret_cast<char const*>(&addr), 4);
            }
            pending.push_back({nowMs() + (known != nullptr ? known->delayMs : 0), r, from});
        }

        // Read after the queries were taken, so a reply without delay leaves in this pass. Sending
        // and erasing share the one reading: with a second one, a reply falling due in between
        // would be erased unsent.
        long long const then = nowMs();
        for (Pending const& p : pending)
            if (p.at <= then)
                ::sendto(m_fd, p.bytes.data(), p.bytes.size(), 0,
                         reinterpret_cast<sockaddr const*>(&p.to), sizeof p.to);
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [then](Pending const& p) { return p.at <= then; }),
                      pending.end());
    }
}

bool inPrivateResolver() {
    char const* v = getenv(kChildVariable);
    return v != nullptr && strcmp(v, "1") == 0;
}

namespace {

// Between fork and exec: only calls that are safe there.
void failInChild(int out, char const* what) {
    if (::write(out, what, strlen(what)) < 0) {
    }
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers copied from the parent.
    _exit(120);
}

}  // namespace

ChildRun rerunInPrivateResolver(std::string const& nameserver, double limitSeconds) {
    // The status stays -1 unless the child exits by itself, so a failed setup, a failed fork, a
    // kill or a death by signal all make passed() false.
    ChildRun run;
    ::testing::TestInfo const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return run;
    std::string const dir = makeTempDir("qz-resolver");
    std::string const conf = dir + "/resolv.conf";
    std::string const outPath = dir + "/child.log";
    // One server, asked once, with time for the slowest answer of a test.
    if (!writeFile(conf, "nameserver " + nameserver + "\noptions timeout:15 attempts:1\n")) {
        removeTree(dir);
        return run;
    }
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for it.
    ssize_t const len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // With a file instead of a pipe, the child cannot block on a full pipe while this process only
    // waits for its end.
    int const out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (len <= 0 || out < 0) {
        if (out >= 0) ::close(out);
        removeTree(dir);
        return run;
    }
    exe[len] = '\0';

    // Everything the child needs is made before the fork.
    std::string const filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, kChildVariable, strlen(kChildVariable)) != 0) env.push_back(*e);
    env.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    // Pointers are taken once env is complete, since growing the vector could move the strings.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string filterArg = filter;
    char* argv[] = {exe, &filterArg[0], nullptr};

    pid_t const pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not carry O_CLOEXEC, so they stay open across execve while
        // out itself closes.
        dup2(out, 1);
        dup2(out, 2);
        if (unshare(CLONE_NEWNS) != 0) failInChild(2, "unshare(CLONE_NEWNS) failed\n");
        // Nothing mounted here reaches the namespace the rest of the suite runs in.
        // Source and type are ignored for these two; named all the same (valgrind reads them).
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            failInChild(2, "making / private failed\n");
        if (mount(conf.c_str(), "/etc/resolv.conf", "none", MS_BIND, nullptr) != 0)
            failInChild(2, "bind-mounting resolv.conf failed\n");
        execve(exe, argv, envp.data());
        failInChild(2, "execve failed\n");
    }
    ::close(out);
    if (pid > 0) {
        long long const until = nowMs() + static_cast<long long>(limitSeconds * 1000);
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 && nowMs() < until) usleep(20 * 1000);
        if (got == 0) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so that its output file is no longer written when it is read
            // below.
            waitpid(pid, &status, 0);
            run.output = "the child did not end within the limit and was killed\n";
        } else if (got == pid && WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
        }
    }
    run.output += readFile(outPath);
    removeTree(dir);
    return run;
}

}  // namespace qztest
