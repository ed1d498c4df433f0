// KvDownloader::get reads the body straight into the caller's buffer while it has room.
// For bodies much larger than the connection's ring, into buffers larger, equal and
// smaller than the body: the result code, the bytes placed, the count of the overload, and
// the buffer past the body left alone. After a failed body the count is what arrived and
// the buffer holds its first min(bodyBytes, length) bytes, and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/CaseName.h"
#include "support/ChunkedCoding.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

const unsigned char kFill = 0x5A;
const size_t kBody = 300000;
const size_t kHalf = 150000;

std::string body() {
    std::string s(kBody, '\0');
    unsigned x = 7;
    for (size_t i = 0; i < kBody; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::string head(std::string const& field) { return "HTTP/1.1 200 OK\r\n" + field + "\r\n\r\n"; }

enum class End { Close, Reset, Silent };

struct Case {
    char const* name;
    std::string response;  // after the request head
    End end;
    int code;
    size_t arrived;  // body bytes the server sends
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    std::string b = body();
    std::string length = head("Content-Length: " + std::to_string(kBody));
    std::string chunks = head("Transfer-Encoding: chunked") + qztest::chunksOf(b, {32768});
    std::string odd = head("Transfer-Encoding: chunked") + qztest::chunksOf(b, {4097});
    std::string cutChunks = chunks.substr(0, chunks.find(b.substr(kHalf, 16)));
    return {
        {"length", length + b, End::Close, 0, kBody},
        {"until close", head("X: y") + b, End::Close, 0, kBody},
        {"chunks", chunks + "0\r\n\r\n", End::Close, 0, kBody},
        {"odd chunks", odd + "0\r\n\r\n", End::Close, 0, kBody},
        {"length, truncated", length + b.substr(0, kHalf), End::Close, 7, kHalf},
        {"length, reset", length + b.substr(0, kHalf), End::Reset, 7, kHalf},
        {"length, silent", length + b.substr(0, kHalf), End::Silent, 13, kHalf},
        {"no length, reset", head("X: y") + b.substr(0, kHalf), End::Reset, 7, kHalf},
        {"chunks, truncated", cutChunks, End::Close, 7, kHalf},
        {"chunks, silent", cutChunks, End::Silent, 13, kHalf},
    };
}

ServerScript play(Case const& c) {
    ServerScript s = ServerScript().waitFor("\r\n\r\n").send(c.response);
    switch (c.end) {
        case End::Close:
            s.close();
            break;
        case End::Reset:
            s.pause(300).reset();
            break;
        case End::Silent:
            s.waitForClose();
            break;
    }
    return s;
}

class BodyPlacement : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Bodies, BodyPlacement, ::testing::ValuesIn(cases()), qztest::CaseName());

}  // namespace

TEST_P(BodyPlacement, BufferHoldsAPrefixAndTheCountSaysHowLong) {
    Case const& c = GetParam();
    std::string b = body();
    ScriptedServer server(play(c));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b";
    std::vector<size_t> lengths = {kBody + 5000, kBody, kBody - 1, kHalf / 2, 4095, 1000};
    if (c.end == End::Silent) lengths = {kBody + 5000, 1000};  // each waits out a time-out
    for (size_t length : lengths) {
        SCOPED_TRACE("buffer " + std::to_string(length));
        KvDownloaderConfig config;
        KvDownloader d(&config);
        std::vector<unsigned char> buffer(length, kFill);
        long long bodyBytes = -1;
        int code = d.get(KvSimpleString(url.c_str()), buffer.data(), static_cast<int>(length), 1,
                         bodyBytes);
        EXPECT_EQ(c.code, code);
        ASSERT_GE(bodyBytes, 0);
        // Every byte that arrived is counted, on success and after a failure alike,
        // whatever the buffer's size.
        EXPECT_EQ(static_cast<long long>(c.arrived), bodyBytes);
        size_t placed = std::min(static_cast<size_t>(bodyBytes), length);
        EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + placed) == b.substr(0, placed));
        EXPECT_EQ(length, placed + static_cast<size_t>(
                                       std::count(buffer.begin() + placed, buffer.end(), kFill)));
    }
}
