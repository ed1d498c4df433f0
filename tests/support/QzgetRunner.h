#ifndef QZHTTP_TESTS_SUPPORT_QZGETRUNNER_H
#define QZHTTP_TESTS_SUPPORT_QZGETRUNNER_H

// Runs the qzget program of the build as a child through the shell, in a directory of the
// test, with standard output and error captured in files there:
//
//   qztest::QzgetRun r = qztest::runQzget(dir, "-s -o out.bin " + url);
//   r.exitCode, r.out, r.err
//
// The child gets no proxy variable of the test's environment (env -u), only those of
// `environment` ("http_proxy=http://127.0.0.1:3128 no_proxy=x"), so a proxy set on the
// machine never changes a test.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/PeerProcess.h"

namespace qztest {

inline std::string qzgetPath() {
    return findProgram(std::string(QZ_BINARY_DIR) + "/examples/qzget");
}

struct QzgetRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Proxy variables are dropped from the child's environment before `environment` is set.
inline std::string cleanEnvironment(std::string const& environment = "") {
    return "env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy "
           "-u ALL_PROXY -u no_proxy -u NO_PROXY " +
           environment;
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

}  // namespace qztest

#endif
