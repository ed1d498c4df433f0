// Responses found by fuzzing whole downloads: each once ended connect() with
// the wrong last error.

#include <gtest/gtest.h>

#include <string>

#include "KvHttpURLConnectionTest.h"
#include "support/ScriptedServer.h"

using qztest::Exchange;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

struct Case {
    char const* statusLine;
    int lastError;
};

// A status code that strtol reads as negative was returned as the failure mark
// of the head reader, so connect() failed with the initial code 20 ("no
// response reached") instead of 25 (not valid HTTP).
const Case kCases[] = {
    {"HTTP/1.1 -01 No", 25}, {"HTTP/1.1 -99 No", 25}, {"HTTP/1.1 -1x No", 25},
    {"HTTP/1.1 000 No", 25}, {"HTTP/1.1 099 No", 25}, {"HTTP/1.1 404 No", 404},
};

}  // namespace

TEST(ConnectionRegression, StatusCodesThatAreNoStatus) {
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.statusLine);
        ScriptedServer server{ServerScript()
                                  .waitFor("\r\n\r\n")
                                  .send(std::string(c.statusLine) + "\r\nContent-Length: 0\r\n\r\n")
                                  .close()};
        Exchange x;
        x.open("http://127.0.0.1:" + std::to_string(server.port()) + "/f");
        EXPECT_EQ(0, x.connect());
        EXPECT_EQ(c.lastError, x.connection->getLastError());
    }
}
