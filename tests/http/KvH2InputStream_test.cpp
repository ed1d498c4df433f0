// An HTTP/2 body read through the connection's input stream in pieces smaller than what
// one read of the connection brings: the bytes that go straight into the reader's buffer
// and those kept for the next read come out in order, whole, and the stream ends after
// the last one.

#include <gtest/gtest.h>

#include <string>

#include "http/KvHttpURLConnectionTest.h"
#include "support/H2TestServer.h"
#include "support/MultiTransfers.h"

using namespace QZ_HTTP;

TEST(KvH2InputStream, SmallReadsGiveTheBodyInOrder) {
    std::string const body = qztest::patternBytes(300 * 1024 + 17, 5);
    for (bool withLength : {true, false}) {
        qztest::H2ServerConfig sc;
        sc.reply = [&body, withLength](qztest::H2Request const&) {
            qztest::H2Reply r;
            r.body = body;
            r.contentLength = withLength;
            return r;
        };
        qztest::H2TestServer server(sc);
        ASSERT_TRUE(server.listening());
        qztest::Exchange x;
        x.config.setHttpVersion(KvDownloaderConfig::Http2PriorKnowledge);
        x.open("http://127.0.0.1:" + std::to_string(server.port()) + "/b", 10);
        ASSERT_EQ(1, x.connect()) << withLength;
        ASSERT_NE(nullptr, x.body);
        ASSERT_EQ(1, x.connection->isHttp2());
        std::string got;
        // Pieces of 1, 7 and 4096 bytes, and single bytes by get() after a peek().
        int const sizes[] = {1, 7, 4096};
        char buf[4096];
        for (int round = 0; got.size() < body.size() + 1 && round < 1000000; ++round) {
            if (round % 4 == 3) {
                int const c = x.body->peek();
                if (c < 0) break;
                EXPECT_EQ(c, x.body->get());
                got.push_back(static_cast<char>(c));
                continue;
            }
            x.body->read(buf, sizes[round % 3]);
            int const n = x.body->gcount();
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(body.size(), got.size()) << withLength;
        EXPECT_TRUE(got == body) << withLength;
        EXPECT_NE(0, x.body->eof()) << withLength;
        EXPECT_EQ(0, x.body->bad()) << withLength;
    }
}
