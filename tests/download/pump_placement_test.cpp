// Where a body's pieces reach the sink: body byte k lies at offset k mod 4096 of its page
// (the page-cache pages the kernel copies from hold it there, and a copy to a place a
// little ahead of its source in the page runs at a fraction of its speed). Checked for
// perform, through the downloader's own block, and for the transfers of a KvMulti, through
// the block they share, over bodies from a few bytes to several blocks. The offsets
// expected are the body's own, counted by the test from the bytes that arrived.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/MultiTransfers.h"

using namespace qztest::multi;

namespace {

const uintptr_t kPage = 4096;

// Sizes below, at and above the 256 KiB block, and bodies that end in the middle of a page.
const size_t kSizes[] = {1, 4095, 4097, 262144, 262145, 1000003, 3 * 262144 + 17};

// Counts the pieces of one body that do not start at the body's offset in their page.
struct Placement {
    long long at = 0;
    int pieces = 0;
    int misplaced = 0;
    long long firstMisplaced = -1;

    void watch(qztest::CheckedSink& sink) {
        sink.onWrite = [this](char const* data, int n) {
            uintptr_t const page = reinterpret_cast<uintptr_t>(data) % kPage;
            if (page != static_cast<uintptr_t>(at) % kPage && misplaced++ == 0) firstMisplaced = at;
            ++pieces;
            at += n;
            return 0;
        };
    }
};

std::string describe(Placement const& p) {
    return std::to_string(p.misplaced) + " of " + std::to_string(p.pieces) +
           " pieces misplaced, the first at body byte " + std::to_string(p.firstMisplaced);
}

}  // namespace

TEST(PumpPlacement, PerformPlacesEachPieceAtTheBodysOffsetInItsPage) {
    HttpServer server(qztest::patternHandler());
    ASSERT_TRUE(server.listening());
    KvDownloaderConfig config;
    config.setKeepAlive(1);
    QZ_HTTP::KvDownloader downloader(&config);
    for (size_t size : kSizes) {
        SCOPED_TRACE("body of " + std::to_string(size));
        std::string const path = qztest::patternPath(7, size);
        std::string const expected = qztest::patternBytes(size, 7);
        QZ_HTTP::KvRequest request(QZ_HTTP::KvSimpleString(server.url(path).c_str()));
        QZ_HTTP::KvResponse response;
        qztest::CheckedSink sink(&expected);
        Placement placement;
        placement.watch(sink);
        EXPECT_EQ(0, downloader.perform(request, response, sink, kTimeOut));
        EXPECT_TRUE(sink.exact()) << sink.mismatch();
        EXPECT_GT(placement.pieces, 0);
        EXPECT_EQ(0, placement.misplaced) << describe(placement);
    }
}

TEST(PumpPlacement, MultiPlacesEachPieceOfEveryTransferAtTheBodysOffsetInItsPage) {
    HttpServer server(qztest::patternHandler());
    ASSERT_TRUE(server.listening());
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    size_t const n = sizeof kSizes / sizeof kSizes[0];
    std::vector<std::string> expected;
    for (size_t i = 0; i < n; ++i)
        expected.push_back(qztest::patternBytes(kSizes[i], 11 + static_cast<unsigned>(i)));
    std::vector<std::unique_ptr<Placement>> placements;
    for (size_t i = 0; i < n; ++i) {
        Transfer& t =
            set.add(server.url(qztest::patternPath(11 + static_cast<unsigned>(i), kSizes[i])),
                    &expected[i], kTimeOut);
        placements.emplace_back(new Placement());
        placements.back()->watch(t.sink);
    }
    ASSERT_TRUE(set.runAll());
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("body of " + std::to_string(kSizes[i]));
        EXPECT_EQ(0, set[i].result) << set[i].describe();
        EXPECT_TRUE(set[i].sink.exact()) << set[i].describe();
        EXPECT_GT(placements[i]->pieces, 0);
        EXPECT_EQ(0, placements[i]->misplaced) << describe(*placements[i]);
    }
}
