#ifndef QZHTTP_TESTS_SUPPORT_QZGETRUNNER_H
#define QZHTTP_TESTS_SUPPORT_QZGETRUNNER_H

// Runs the qzget program of the build as a child through the shell, in a directory of the
// test, with standard output and error captured in files there:
//
//   qztest::QzgetRun r = qztest::runQzget(dir, "-s -o out.bin " + url);
//   r.exitCode, r.out, r.err
//
// or without the shell and without waiting, to look at the running child:
//
//   pid_t pid = qztest::startQzget(dir, {"-s", "-o", "out.bin", url});
//   ... /proc/PID/... ...
//   qztest::QzgetRun r = qztest::waitQzget(pid, dir);
//
// The child gets no proxy variable of the test's environment (env -u), only those of
// `environment` ("http_proxy=http://127.0.0.1:3128 no_proxy=x"), so a proxy set on the
// machine never changes a test. A fixture that runs qzget starts with QZ_REQUIRE_QZGET():
// a build without the program fails those tests instead of passing them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

extern char** environ;

namespace qztest {

inline std::string qzgetPath() {
    return findProgram(std::string(QZ_BINARY_DIR) + "/examples/qzget");
}

struct QzgetRun {
    int exitCode;
    std::string out;
    std::string err;
};

// The proxy variables that are dropped from the child's environment.
inline std::vector<std::string> const& proxyVariables() {
    static std::vector<std::string> const names = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                   "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                   "no_proxy",    "NO_PROXY"};
    return names;
}

// Proxy variables are dropped from the child's environment before `environment` is set.
inline std::string cleanEnvironment(std::string const& environment = "") {
    std::string text = "env";
    for (std::string const& name : proxyVariables()) text += " -u " + name;
    return text + " " + environment;
}

// args are already quoted for the shell; the child runs in dir.
inline QzgetRun runQzget(std::string const& dir, std::string const& args,
                         std::string const& environment = "") {
    std::string cmd = "cd '" + dir + "' && " + cleanEnvironment(environment) + " " + qzgetPath() +
                      " " + args + " >'" + dir + "/stdout.txt' 2>'" + dir + "/stderr.txt'";
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir + "/stdout.txt"),
            readFile(dir + "/stderr.txt")};
}

// Starts qzget with args (one word each, no shell) in dir, standard output and error to
// files there as runQzget; environment as runQzget's, words separated by spaces. The
// child's PID, or -1.
inline pid_t startQzget(std::string const& dir, std::vector<std::string> const& args,
                        std::string const& environment = "") {
    std::string const program = qzgetPath();
    std::string const out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool proxy = false;
        for (std::string const& p : proxyVariables()) proxy = proxy || p == name;
        if (!proxy) env.push_back(entry);
    }
    size_t start = 0;
    while (start < environment.size()) {
        size_t space = environment.find(' ', start);
        if (space == std::string::npos) space = environment.size();
        if (space > start) env.push_back(environment.substr(start, space - start));
        start = space + 1;
    }
    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::chdir(dir.c_str()) != 0 || o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
        ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Waits for a child of startQzget and collects what it wrote.
inline QzgetRun waitQzget(pid_t pid, std::string const& dir) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir + "/stdout.txt"),
            readFile(dir + "/stderr.txt")};
}

}  // namespace qztest

// Fails the test when the build has no qzget (QZHTTP_BUILD_EXAMPLES=OFF builds none, and
// then tests/CMakeLists.txt leaves the qzget tests out).
#define QZ_REQUIRE_QZGET() \
    ASSERT_FALSE(qztest::qzgetPath().empty()) << "qzget was not built: " << QZ_BINARY_DIR

#endif
