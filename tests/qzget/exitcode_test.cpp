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
    std::vector<int> const documented = {0,  1,  2,  3,  5,  6,  7,  8,  18, 22, 23, 26,
                                         27, 28, 33, 35, 47, 52, 55, 56, 60, 65, 67, 99};
    std::vector<int> codes;
    for (size_t i = 0; i < kExitCodeCount; ++i) codes.push_back(kExitCodes[i].code);
    EXPECT_EQ(documented, codes);
}

// Every result code of the library's table with the exit code the README's exit table
// gives it; a final status (result 0) is a success without -f, as with curl, and with -f
// 22 from 400 on (67 for 401 and 407).
TEST(QzgetExitCodes, EveryResultCodeMaps) {
    struct Case {
        int result;
        int exitCode;
    };
    Case const cases[] = {
        {1, 27},              // allocation failed: out of memory
        {2, 3},               // bad URL: malformed URL
        {3, 1},               // no connection for the protocol: unsupported protocol
        {5, 56},              // no body stream: no response received
        {7, 18},              // reading the body failed: body cut
        {13, 28},             // time-out reading the body
        {20, 56},             // no response reached
        {22, 7},              // connect failed (told apart further by connectExitCode)
        {23, 55},             // sending failed
        {24, 52},             // no response head
        {25, 8},              // head not valid HTTP
        {26, 8},              // head too large
        {27, 8},              // too many interim heads
        {28, 99},             // a method other than GET: any other failure
        {30, 28},             // time-out sending or reading the head
        {31, 35},             // TLS handshake failed
        {32, 60},             // certificate not accepted
        {33, 47},             // too many redirects, or a loop
        {34, 33},             // the range was ignored or does not fit
        {35, 23},             // local file error
        {36, 99},             // a callback stopped the call
        {37, 99},             // body larger than allowed
        {40, 65},             // the request body could not be sent again
        {4, 99},              // no code of the library
        {21, 99}, {404, 99},  // a status is no result of perform
        {-1, 99},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result));
        EXPECT_EQ(c.exitCode, exitCodeFor(c.result, 0, false));
        EXPECT_EQ(c.exitCode, exitCodeFor(c.result, 0, true));
        EXPECT_EQ(c.exitCode, exitCodeFor(c.result, 500, true));
    }
    struct Status {
        int status;
        int plain;     // without -f
        int withFail;  // with -f
    };
    Status const statuses[] = {
        {200, 0, 0},  {201, 0, 0},  {204, 0, 0},  {206, 0, 0},  {301, 0, 0},  {302, 0, 0},
        {304, 0, 0},  {307, 0, 0},  {399, 0, 0},  {400, 0, 22}, {401, 0, 67}, {403, 0, 22},
        {404, 0, 22}, {407, 0, 67}, {499, 0, 22}, {500, 0, 22}, {503, 0, 22}, {599, 0, 22},
    };
    for (Status const& c : statuses) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        EXPECT_EQ(c.plain, exitCodeFor(0, c.status, false));
        EXPECT_EQ(c.withFail, exitCodeFor(0, c.status, true));
    }
}

// -C resumes through save, which hands out a status it wrote nothing for: 22, or 67 for
// 401 and 407; 204 and 205 have no body to resume. Library codes map as above.
TEST(QzgetExitCodes, ResumeResults) {
    struct Case {
        int result;
        int exitCode;
    };
    Case const cases[] = {
        {0, 0},    {34, 33},  {35, 23},  {7, 18},   {22, 7},   {204, 0},  {205, 0},
        {201, 22}, {302, 22}, {304, 22}, {404, 22}, {500, 22}, {401, 67}, {407, 67},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result));
        EXPECT_EQ(c.exitCode, resumeExitCode(c.result));
    }
}

// A failed connect, from the library's reason: 6 (5 through a proxy) when the name does
// not resolve, 28 when the connect timed out, 7 when refused or unreachable. Without a
// reason (-C), 28 when it took the shorter of --connect-timeout and -m, else 7.
TEST(QzgetExitCodes, FailedConnect) {
    struct Case {
        char const* name;
        bool viaProxy;
        int failure;
        double elapsed;
        long connectTimeout;
        long maxTime;
        int expected;
    };
    Case const cases[] = {
        {"host not resolved", false, 1, 0.1, 0, 0, 6},
        {"proxy not resolved", true, 1, 0.1, 0, 0, 5},
        {"not resolved beats time-out", false, 1, 9, 5, 0, 6},
        {"refused at once", false, 2, 0.01, 0, 0, 7},
        {"refused through a proxy", true, 2, 0.01, 5, 5, 7},
        {"refused after the time-out's length", false, 2, 6, 5, 0, 7},
        {"timed out", false, 3, 5.0, 5, 0, 28},
        {"timed out through a proxy", true, 3, 5.0, 5, 0, 28},
        {"unreachable", false, 4, 0.01, 0, 0, 7},
        {"no reason, no time-out set", false, 0, 500, 0, 0, 7},
        {"no reason, connect time-out ran out", false, 0, 5.0, 5, 0, 28},
        {"no reason, within 50 ms of the time-out", false, 0, 4.96, 5, 0, 28},
        {"no reason, short of the time-out", false, 0, 4.9, 5, 0, 7},
        {"no reason, max time shorter", false, 0, 3.0, 10, 3, 28},
        {"no reason, connect time-out shorter", false, 0, 3.0, 3, 10, 28},
        {"no reason, only max time", false, 0, 2.0, 0, 2, 28},
        {"no reason, short of both", false, 0, 2.0, 10, 3, 7},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected,
                  connectExitCode(c.viaProxy, c.failure, c.elapsed, c.connectTimeout, c.maxTime));
    }
}

// --retry tries again after a connect failure, a time-out, and a final 408, 429 or 5xx
// (with -f or without), nothing else.
TEST(QzgetExitCodes, Retryable) {
    struct Case {
        int exitCode;
        int status;
        bool expected;
    };
    Case const cases[] = {
        {7, 0, true},    {28, 0, true},    {0, 408, true},  {0, 429, true},  {0, 500, true},
        {0, 503, true},  {22, 503, true},  {22, 599, true}, {0, 404, false}, {22, 400, false},
        {0, 600, false}, {6, 0, false},    {5, 0, false},   {52, 0, false},  {56, 0, false},
        {18, 0, false},  {67, 401, false}, {0, 401, false}, {0, 302, false}, {0, 0, false},
        {0, 200, false}, {60, 0, false},   {35, 0, false},  {2, 0, false},   {23, 0, false},
        {65, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("exit " + std::to_string(c.exitCode) + ", status " + std::to_string(c.status));
        EXPECT_EQ(c.expected, retryable(c.exitCode, c.status));
    }
}

}  // namespace
