// A body cut short by the server's close: whatever the reader's block size and whichever
// call reads it, every body byte the server sent before the close comes out, the count
// says exactly how many, and the download fails with 7. The server announces 10 000 000
// bytes (or sends chunks of 65 536) and closes after 5 000 000 or 4 999 003 of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"
#include "net/KvInputStream.h"
#include "support/CaseName.h"
#include "support/ChunkedCoding.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

const size_t kAnnounced = 10000000;
const size_t kChunk = 65536;
const unsigned kTimeOut = 10;
const int kKiB = 1024;
const int kMiB = 1024 * 1024;
const unsigned char kFill = 0xA5;

// Every byte value, in an order that shows a byte out of place.
std::string body(size_t n) {
    std::string s(n, '\0');
    unsigned x = 2026;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

enum class Framing { Length, Chunked };
enum class Reader { GetBuffer, GetVector, GetPieces, Stream };

struct Case {
    std::string name;
    Framing framing;
    size_t cut;  // body bytes sent before the close
    Reader reader;
    int block;  // GetBuffer: the buffer's size; Stream: the size of each read
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    struct Way {
        char const* name;
        Reader reader;
        int block;
    };
    std::vector<Way> const ways = {{"get 1 MiB buffer", Reader::GetBuffer, kMiB},
                                   {"get 1 KiB buffer", Reader::GetBuffer, kKiB},
                                   {"get whole buffer", Reader::GetBuffer, int(kAnnounced) + kKiB},
                                   {"get vector", Reader::GetVector, 0},
                                   {"get pieces", Reader::GetPieces, 0},
                                   {"stream 1 KiB reads", Reader::Stream, kKiB},
                                   {"stream 1 MiB reads", Reader::Stream, kMiB}};
    std::vector<Case> out;
    for (Framing f : {Framing::Length, Framing::Chunked}) {
        for (size_t cut : {size_t(5000000), size_t(4999003)}) {
            for (Way const& w : ways) {
                std::string name = std::string(f == Framing::Length ? "length" : "chunked") +
                                   ", cut " + std::to_string(cut) + ", " + w.name;
                out.push_back({name, f, cut, w.reader, w.block});
            }
        }
    }
    return out;
}

// What the server sends after the request: the head and the first `cut` body bytes.
std::string response(Framing f, std::string const& full, size_t cut) {
    if (f == Framing::Length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n" +
               full.substr(0, cut);
    }
    std::string chunks = qztest::chunksOf(full, {kChunk});
    // Where body byte `cut` sits in the coding: past the size line of each chunk so far.
    size_t lines = cut / kChunk + 1;
    size_t line = qztest::hexSize(kChunk).size() + 2;  // "10000\r\n"
    size_t framing = lines * line + (lines - 1) * 2;   // and the CR LF after each chunk
    EXPECT_NE(0u, cut % kChunk) << "the cut is meant to fall inside a chunk";
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunks.substr(0, cut + framing);
}

struct Got {
    int code = -1;
    std::string bytes;       // what the reader was handed
    long long counted = -1;  // what the count says (bodyBytes, or the stream's reads)
};

Got viaStream(std::string const& url, int block) {
    Got g;
    KvDownloaderConfig config;
    std::unique_ptr<KvURL> u(KvURL::create(url.c_str(), 1));
    if (!u) return g;
    std::unique_ptr<KvURLConnection> conn(u->openConnection(&config));
    if (!conn) return g;
    conn->setSocketTimeOut(kTimeOut);
    if (!conn->connect()) return g;
    std::unique_ptr<KvInputStream> in(conn->getInputStream());
    if (!in || in->fail()) return g;
    std::vector<char> buf(block);
    g.counted = 0;
    g.code = 0;
    while (!in->eof()) {
        in->read(buf.data(), block);
        g.bytes.append(buf.data(), in->gcount());
        g.counted += in->gcount();
        if (in->bad()) {
            g.code = in->isTimeout() ? 13 : 7;
            break;
        }
    }
    return g;
}

Got download(Case const& c, std::string const& url) {
    if (c.reader == Reader::Stream) return viaStream(url, c.block);
    KvDownloaderConfig config;
    KvDownloader d(&config);
    KvSimpleString target(url.c_str());
    Got g;
    switch (c.reader) {
        case Reader::GetBuffer: {
            std::vector<unsigned char> buffer(c.block, kFill);
            g.code = d.get(target, buffer.data(), c.block, kTimeOut, g.counted);
            size_t placed = std::min(static_cast<size_t>(std::max(g.counted, 0LL)), buffer.size());
            g.bytes.assign(buffer.begin(), buffer.begin() + placed);
            // Past what the count says, the buffer is left as it was.
            EXPECT_EQ(buffer.size() - placed, static_cast<size_t>(std::count(
                                                  buffer.begin() + placed, buffer.end(), kFill)));
            break;
        }
        case Reader::GetVector: {
            std::vector<unsigned char> v;
            g.code = d.get(target, v, kTimeOut);
            g.bytes.assign(v.begin(), v.end());
            g.counted = static_cast<long long>(v.size());
            break;
        }
        case Reader::GetPieces: {
            g.counted = 0;
            g.code = d.get(
                target,
                [&](unsigned char const* p, size_t n) {
                    g.bytes.append(reinterpret_cast<char const*>(p), n);
                    g.counted += static_cast<long long>(n);
                    return true;
                },
                kTimeOut);
            break;
        }
        case Reader::Stream:
            break;
    }
    return g;
}

class CutBody : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Reads, CutBody, ::testing::ValuesIn(cases()), qztest::CaseName());

}  // namespace

TEST_P(CutBody, EveryByteSentBeforeTheCloseComesOut) {
    Case const& c = GetParam();
    std::string const full = body(kAnnounced);
    ScriptedServer server(
        ServerScript().waitFor("\r\n\r\n").send(response(c.framing, full, c.cut)).close());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/cut";
    Got g = download(c, url);
    EXPECT_EQ(KvDownloader::ErrRead, g.code);
    EXPECT_EQ(static_cast<long long>(c.cut), g.counted);
    // A buffer smaller than what arrived holds its first bytes.
    size_t expected = c.reader == Reader::GetBuffer ? std::min(c.cut, size_t(c.block)) : c.cut;
    ASSERT_EQ(expected, g.bytes.size());
    EXPECT_TRUE(full.compare(0, expected, g.bytes) == 0) << "the bytes handed out differ";
}
