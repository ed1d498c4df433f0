// qzget's output rules in-process: the status of a traced head, and the -v text of a head.

#include "qzget/output.h"

#include <gtest/gtest.h>

#include <string>

using namespace qzget;

namespace {

TEST(QzgetOutput, HeadStatus) {
    struct Case {
        char const* head;
        int status;
    };
    Case const cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
        {"HTTP/1.0 200 OK\r\n\r\n", 200},
        {"HTTP/1.1 100 Continue\r\n\r\n", 100},
        {"HTTP/1.1 302\r\n\r\n", 302},
        {"HTTP/2 204\r\n\r\n", 204},
        {"HTTP/1.1 20\r\n", 0},
        {"HTTP/1.1 2x0 OK\r\n", 0},
        {"HTTP/1.1", 0},
        {"GET / HTTP/1.1\r\n\r\n", 0},
        {"", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(c.status, headStatus(c.head));
    }
}

// Each line after "< " or "> ", its CR dropped, cut at a NUL.
TEST(QzgetOutput, VerboseText) {
    EXPECT_EQ("< HTTP/1.1 200 OK\n< A: b\n< \n",
              verboseText(true, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"));
    char const request[] = "GET / HTTP/1.1\r\nX: a\0b\r\n";
    EXPECT_EQ("> GET / HTTP/1.1\n> X: a\n",
              verboseText(false, std::string(request, sizeof request - 1)));
}

}  // namespace
