// qzget's exit codes: the table against the README's, every library result code mapped
// to its exit code, the refinement of a failed connect and what --retry tries again.

#include "qzget/exitcode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qzget/fetch.h"

using namespace qzget;

namespace {

std::string readmeText() {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows "| N | text |" of the README's table headed "| Exit | Meaning |".
std::vector<std::pair<int, std::string>> readmeExitTable() {
    std::vector<std::pair<int, std::string>> rows;
    std::istringstream lines(readmeText());
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line == "| Exit | Meaning |") {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.empty() || line[0] != '|') break;
        if (line.compare(0, 4, "|---") == 0) continue;
        size_t second = line.find('|', 1);
        size_t last = line.rfind('|');
        if (second == std::string::npos || last <= second) continue;
        std::string code = line.substr(1, second - 1);
        std::string text = line.substr(second + 1, last - second - 1);
        auto trim = [](std::string s) {
            size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        rows.emplace_back(std::stoi(trim(code)), trim(text));
    }
    return rows;
}

// --help's table (and so the man page's, which a test of the program compares with it) is
// the README's, row for row.
TEST(QzgetExitCodes, TableIsTheReadmes) {
    std::vector<std::pair<int, std::string>> readme = readmeExitTable();
    ASSERT_FALSE(readme.empty());
    std::vector<std::pair<int, std::string>> table;
    for (size_t i = 0; i < kExitCodeCount; ++i)
        table.emplace_back(kExitCodes[i].code, kExitCodes[i].text);
    EXPECT_EQ(readme, table);
}

// The codes of the README's table, written out.
TEST(QzgetExitCodes, CodesAreThoseDocumented) {
    std::vector<int> const documented = {0,  1,  2,  3,  5,  6,  7,  8,  18, 22, 23, 27, 28,
                                         33, 35, 47, 52, 55, 56, 60, 67, 90, 91, 92, 99};
    std::vector<int> codes;
    for (size_t i = 0; i < kExitCodeCount; ++i) codes.push_back(kExitCodes[i].code);
    EXPECT_EQ(documented, codes);
}

// Every result code of the library's table, and HTTP statuses of each class, with the exit
// code the README's exit table gives it, without -f and with -f.
TEST(QzgetExitCodes, EveryResultCodeMaps) {
    struct Case {
        int result;
        int plain;     // without -f
        int withFail;  // with -f
    };
    Case const cases[] = {
        {0, 0, 0},      // the body was read to its end
        {1, 27, 27},    // allocation failed: out of memory
        {2, 3, 3},      // bad URL: malformed URL
        {3, 1, 1},      // no connection for the protocol: unsupported protocol
        {5, 56, 56},    // no body stream: no response received
        {7, 18, 18},    // reading the body failed: body cut
        {13, 28, 28},   // time-out reading the body
        {20, 56, 56},   // no response reached
        {22, 7, 7},     // connect failed (told apart further by connectExitCode)
        {23, 55, 55},   // sending failed
        {24, 52, 52},   // no response head
        {25, 8, 8},     // head not valid HTTP
        {26, 8, 8},     // head too large
        {27, 8, 8},     // too many interim heads
        {28, 99, 99},   // a method other than GET: any other failure
        {30, 28, 28},   // time-out sending or reading the head
        {31, 35, 35},   // TLS handshake failed
        {32, 60, 60},   // certificate not accepted
        {33, 47, 47},   // too many redirects, or a loop
        {34, 33, 33},   // the range was ignored or does not fit
        {35, 23, 23},   // local file error
        {36, 99, 99},   // a callback stopped the call
        {37, 99, 99},   // body larger than allowed
        {401, 67, 67},  // authentication not satisfied, with or without -f
        {407, 67, 67},
        {400, 90, 22},  // 400 and above
        {403, 90, 22},
        {404, 90, 22},
        {499, 90, 22},
        {500, 90, 22},
        {503, 90, 22},
        {599, 90, 22},
        {204, 0, 0},  // no body by definition
        {205, 0, 0},
        {201, 92, 92},  // a 2xx whose body is not handed out
        {203, 92, 92},
        {206, 92, 92},
        {226, 92, 92},
        {100, 91, 91},  // another status without a
                        // body
        {301, 91, 91},
        {302, 91, 91},
        {303, 91, 91},
        {304, 91, 91},
        {307, 91, 91},
        {308, 91, 91},
        {4, 99, 99},  // no code of the library
        {21, 99, 99},
        {600, 99, 99},
        {-1, 99, 99},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result));
        EXPECT_EQ(c.plain, exitCodeFor(c.result, false));
        EXPECT_EQ(c.withFail, exitCodeFor(c.result, true));
    }
}

// A failed connect: 6 (5 through a proxy) when the name does not resolve, 28 when it took
// the shorter of --connect-timeout and -m, else 7.
TEST(QzgetExitCodes, FailedConnect) {
    struct Case {
        char const* name;
        bool viaProxy;
        bool resolves;
        double elapsed;
        long connectTimeout;
        long maxTime;
        int expected;
    };
    Case const cases[] = {
        {"host not resolved", false, false, 0.1, 0, 0, 6},
        {"proxy not resolved", true, false, 0.1, 0, 0, 5},
        {"not resolved beats time-out", false, false, 9, 5, 0, 6},
        {"refused at once", false, true, 0.01, 0, 0, 7},
        {"refused through a proxy", true, true, 0.01, 5, 5, 7},
        {"no time-out set", false, true, 500, 0, 0, 7},
        {"connect time-out ran out", false, true, 5.0, 5, 0, 28},
        {"within 50 ms of the time-out", false, true, 4.96, 5, 0, 28},
        {"short of the time-out", false, true, 4.9, 5, 0, 7},
        {"max time shorter", false, true, 3.0, 10, 3, 28},
        {"connect time-out shorter", false, true, 3.0, 3, 10, 28},
        {"only max time", false, true, 2.0, 0, 2, 28},
        {"short of both", false, true, 2.0, 10, 3, 7},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected,
                  connectExitCode(c.viaProxy, c.resolves, c.elapsed, c.connectTimeout, c.maxTime));
    }
}

// --retry tries again after a connect failure, a time-out, 408, 429 and 5xx, nothing else.
TEST(QzgetExitCodes, Retryable) {
    struct Case {
        int exitCode;
        int result;
        bool expected;
    };
    Case const cases[] = {
        {7, 22, true},    {28, 22, true},   {28, 13, true},   {28, 30, true},   {90, 408, true},
        {90, 429, true},  {90, 500, true},  {90, 503, true},  {22, 599, true},  {90, 404, false},
        {22, 400, false}, {90, 600, false}, {6, 22, false},   {5, 22, false},   {52, 24, false},
        {56, 20, false},  {18, 7, false},   {67, 401, false}, {91, 302, false}, {0, 0, false},
        {60, 32, false},  {35, 31, false},  {2, -1, false},   {23, -1, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("exit " + std::to_string(c.exitCode) + ", result " + std::to_string(c.result));
        EXPECT_EQ(c.expected, retryable(c.exitCode, c.result));
    }
}

}  // namespace
