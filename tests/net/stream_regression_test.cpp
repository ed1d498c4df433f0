// Inputs found by fuzzing the body streams: each once broke an invariant.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetTestUtil.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputSocketStream.h"
#include "support/ChunkedCoding.h"

using QZ_HTTP::KvChunkedInputSocketStream;
using QZ_HTTP::KvInputSocketStream;
using namespace qztest;

namespace {

struct RingCase {
    bool chunked;
    int size;
    bool broken;  // at construction
};

// A ring keeps one slot free, so a ring of one slot could hold no byte: the
// stream then read nothing and reported every body as empty and complete.
const RingCase kRingCases[] = {
    {false, 1, true}, {true, 1, true},   {false, 0, true}, {false, 2, false},
    {true, 2, false}, {false, 3, false}, {true, 3, false},
};

}  // namespace

TEST(StreamRegression, RingTooSmallToHoldAByte) {
    std::string const body = pattern(37);
    std::string const chunked = chunksOf(body, {body.size()}) + "0\r\n\r\n";
    for (RingCase const& c : kRingCases) {
        SCOPED_TRACE(testing::Message() << (c.chunked ? "chunked" : "plain") << " ring " << c.size);
        std::string wire = c.chunked ? chunked : body;
        ScriptedServer server{ServerScript().send(wire).close()};
        SocketPtr s = connectTo(server, 2);
        ASSERT_TRUE(s);
        std::unique_ptr<KvInputSocketStream> in(
            c.chunked ? new KvChunkedInputSocketStream(s.get(), 0, c.size)
                      : new KvInputSocketStream(s.get(), static_cast<int>(body.size()), c.size));
        std::string got = readAll(*in, 1024);
        if (c.broken) {
            EXPECT_TRUE(in->fail());
            EXPECT_TRUE(in->bad());
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_FALSE(in->bad());
            EXPECT_TRUE(in->eof());
            EXPECT_EQ(body, got);
        }
    }
}
