/*
 * Runs helper programs as child processes and supplies the ports, temporary directories and files
 * they need. PeerProcess holds at most one child: start() forks it and learns whether exec worked,
 * waitForPort() polls until it listens, and stop() ends and reaps it. m_pid is positive only while
 * a child is still to be reaped, and m_status keeps the last wait status after that. runProgram()
 * is the blocking counterpart for programs that run to their end.
 */
#include "support/PeerProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qztest {

namespace {

// Polling step while waiting for a port or an exit.
const int kPollMs = 5;

void sleepMs(int ms) {
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool isExecutable(std::string const& path) {
    struct stat st;
    // The regular-file test matters because access() with X_OK also succeeds on a searchable
    // directory.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// nftw callback: remove() takes both files and empty directories, and a non-zero result ends the
// walk.
int removeEntry(char const* path, struct stat const*, int, struct FTW*) { return ::remove(path); }

}  // namespace

std::string findProgram(std::string const& name) {
    if (name.find('/') != std::string::npos) return isExecutable(name) ? name : std::string();
    std::string dirs;
    if (char const* path = getenv("PATH")) dirs = path;
    // Appended last, so a match in PATH wins. Without PATH the leading colon yields an empty
    // entry, which the loop skips.
    dirs += ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/lib/squid";
    std::stringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (isExecutable(candidate)) return candidate;
    }
    return std::string();
}

bool interopRequired() {
    char const* v = getenv("QZHTTP_REQUIRE_INTEROP");
    return v != nullptr && strcmp(v, "1") == 0;
}

unsigned short freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    // Port 0 makes the kernel choose, and getsockname() reads the choice back. The result stays 0
    // if either call fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool portAccepts(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string makeTempDir(std::string const& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return std::string();
    chmod(buf.data(), 0755);
    return std::string(buf.data());
}

void removeTree(std::string const& path) {
    // Only paths below /tmp/ are removed, so the empty string of a failed makeTempDir() does
    // nothing. FTW_DEPTH visits contents before their directory, which remove() needs to find
    // empty; FTW_PHYS removes symbolic links without following them.
    if (path.size() > 5 && path.compare(0, 5, "/tmp/") == 0)
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool writeBelow(std::string const& root, std::string const& path, std::string const& bytes) {
    // The search starts after the leading slash: "/a/b/c.bin" makes root/a, then root/a/b. mkdir()
    // results are ignored since the directory may exist already; one that is really missing makes
    // writeFile() fail.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir((root + path.substr(0, slash)).c_str(), 0755);
    return writeFile(root + path, bytes);
}

bool writeFile(std::string const& path, std::string const& bytes) {
    {
        // The inner scope closes the stream, flushing it, before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    return chmod(path.c_str(), 0644) == 0;
}

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(std::vector<std::string> const& argv, std::string const& logPath) {
    if (m_pid > 0 || argv.empty()) return false;
    m_log = logPath;
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    // Close-on-exec lets the parent tell the outcomes apart: end of file means exec succeeded,
    // while bytes are the errno of a failure.
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        // A group of its own lets stop() reach the program's own children through kill(-pid).
        setpgid(0, 0);
        // O_APPEND keeps the output of earlier starts that used the same log.
        int out = open(logPath.empty() ? "/dev/null" : logPath.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        execv(args[0], args.data());
        int e = errno;
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        // _exit() skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // While the parent held this write end, the read below would not see end of file.
    close(report[1]);
    int e = 0;
    ssize_t n = read(report[0], &e, sizeof e);
    close(report[0]);
    // Set before the check so that stop() can reap a child whose exec failed.
    m_pid = pid;
    if (n > 0) {
        stop();
        return false;
    }
    return true;
}

bool PeerProcess::running() {
    if (m_pid <= 0) return false;
    // WNOHANG returns 0 while the child lives. Once it has exited this call reaps it, so m_pid is
    // cleared and later signals cannot hit a reused PID.
    pid_t r = waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool PeerProcess::waitForPort(unsigned short port, int ms) {
    // Probes at least once, even with ms 0. Only the sleeps are counted, so the real wait can be
    // somewhat longer than ms.
    for (int waited = 0; waited <= ms; waited += kPollMs) {
        if (!running()) return false;
        if (portAccepts(port)) return true;
        sleepMs(kPollMs);
    }
    return false;
}

int PeerProcess::stop(int graceMs) {
    // Without a child this returns the last status, or -1 if none was ever reaped, so repeated
    // calls are harmless.
    if (m_pid <= 0) return m_status;
    pid_t pid = m_pid;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < graceMs; waited += kPollMs) {
        if (waitpid(pid, &m_status, WNOHANG) == pid) {
            m_pid = -1;
            kill(-pid, SIGKILL);  // children it may have left in its group
            return m_status;
        }
        sleepMs(kPollMs);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // This wait may block because SIGKILL cannot be caught or ignored.
    waitpid(pid, &m_status, 0);
    m_pid = -1;
    return m_status;
}

std::string PeerProcess::log() const { return m_log.empty() ? std::string() : readFile(m_log); }

int runProgram(std::vector<std::string> const& argv, std::string const& input,
               std::string const& output) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        // The child must drop its copy of the write end, or its standard input would not reach end
        // of file.
        close(fds[1]);
        int const out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[0]);
    bool const written =
        write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fds[1]);
    int status = 0;
    // waitpid() comes first in the condition so that the child is reaped even when the input was
    // not fully written.
    if (waitpid(pid, &status, 0) != pid || !written) return -1;
    // A failed exec shows up as 127, death by a signal as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qztest
