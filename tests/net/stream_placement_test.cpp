// Large reads land in the reader's buffer wherever it sits in its page: straight from the
// socket or through the stream's bounce buffer, the same bytes come out, the stream ends
// in the same states, nothing is written past the count and nothing past the body is
// taken off the socket.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputSocketStream.h"
#include "support/CaseName.h"
#include "support/ChunkedCoding.h"

using QZ_HTTP::KvChunkedInputSocketStream;
using QZ_HTTP::KvInputSocketStream;
using QZ_HTTP::KvInputStream;
using namespace qztest;

namespace {

const int kRing = 4096;  // what the HTTP connection passes
const size_t kPage = 4096;
const int kBodySize = 700001;  // several bounce pieces, and not a multiple of any size
const size_t kCut = 450001;    // body bytes sent of a cut body
const std::string kNext = "NEXT";
const char kGuard = 0x5A;

struct Case {
    std::string name;
    bool chunked;
    bool cut;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

std::string body() { return pattern(kBodySize, 21); }

// The bytes the server sends for the case, and the body bytes among them.
std::string wireOf(Case const& c, std::string& arrived) {
    std::string b = body();
    arrived = c.cut ? b.substr(0, kCut) : b;
    if (!c.chunked) return c.cut ? arrived : b + kNext;
    std::string chunks = chunksOf(b, {100000, 4095, 70001, 1});
    if (!c.cut) return chunks + "0\r\n\r\n" + kNext;
    return chunks.substr(0, chunks.find(b.substr(kCut, 16)));  // inside a chunk
}

class StreamPlacement : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Bodies, StreamPlacement,
                         ::testing::Values(Case{"length", false, false},
                                           Case{"chunked", true, false},
                                           Case{"length cut short", false, true},
                                           Case{"chunk cut short", true, true}),
                         qztest::CaseName());

}  // namespace

TEST_P(StreamPlacement, EveryPageOffsetAndReadSizeGivesTheBody) {
    Case const& c = GetParam();
    std::string arrived;
    std::string const wire = wireOf(c, arrived);
    ScriptedServer server{c.cut ? ServerScript().send(wire).close() : ServerScript().send(wire)};
    size_t const room = (kBodySize / kPage + 2) * kPage;  // whole pages, as aligned_alloc wants
    std::unique_ptr<char, void (*)(void*)> page(static_cast<char*>(aligned_alloc(kPage, room)),
                                                free);
    ASSERT_TRUE(page);
    for (size_t offset : {0, 16, 48, 64, 1000, 2047, 2048, 2049, 4032, 4080, 4095}) {
        for (int block : {1 << 20, 200000, kRing + 1}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", block " + std::to_string(block));
            std::fill(page.get(), page.get() + room, kGuard);
            SocketPtr s = connectTo(server, 5);
            ASSERT_TRUE(s);
            std::unique_ptr<KvInputStream> in;
            if (c.chunked) {
                in.reset(new KvChunkedInputSocketStream(s.get(), 0, kRing));
            } else {
                in.reset(new KvInputSocketStream(s.get(), kBodySize, kRing));
            }
            // Each read goes where the one before it ended, as get places a body.
            char* const to = page.get() + offset;
            size_t got = 0;
            while (!in->eof() && !in->bad()) {
                in->read(to + got, block);
                ASSERT_LE(in->gcount(), block);
                got += static_cast<size_t>(in->gcount());
            }
            EXPECT_TRUE(in->eof());
            EXPECT_EQ(c.cut, static_cast<bool>(in->bad()));
            EXPECT_FALSE(in->fail());
            ASSERT_EQ(arrived.size(), got);
            EXPECT_TRUE(arrived == std::string(to, got)) << "the bytes differ";
            EXPECT_EQ(std::string(offset, kGuard), std::string(page.get(), offset));
            EXPECT_EQ(std::string(room - offset - got, kGuard),
                      std::string(to + got, room - offset - got));
            if (!c.cut) {
                char next[8] = {};
                EXPECT_EQ(4, s->recv(next, 4, 1, 0));
                EXPECT_EQ(kNext, std::string(next, 4));
            }
        }
    }
}
