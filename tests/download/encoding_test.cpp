// Compressed bodies through the public calls (get into a buffer, a vector and a callback,
// stream, save, perform, KvMulti) with setAcceptEncoding(1), from a scripted server that
// sends any coding with any Content-Encoding lines: each coding and chains of them, the
// limit of five codings, unknown codings, cut and corrupt streams, a body that decodes to
// 10 GiB, bodiless responses, a caller's own lines, keep-alive, and the default (no
// decoding, no Accept-Encoding line). Expected bodies are the texts the tests encode.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "http/KvContentDecoder.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/ChunkedCoding.h"
#include "support/ContentCodings.h"
#include "support/EncodingPeers.h"
#include "support/KeepSink.h"
#include "support/PeerProcess.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;

namespace {

const unsigned int kTimeOut = 20;
// Room of the caller's buffer of get: more than any decoded body below.
const size_t kBufferRoom = 1 << 20;

// Text of numbered lines, as a page would be.
std::string page(size_t n, int seed = 0) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7 + seed) + " of a page that compresses well\n";
    s.resize(n);
    return s;
}

bool builtFor(std::string const& coding) {
    if (coding == "br") return KvContentDecoder::isBuilt(KvContentDecoder::Brotli);
    if (coding == "zstd") return KvContentDecoder::isBuilt(KvContentDecoder::Zstd);
    return true;
}

// The Accept-Encoding value the library offers: every coding of this build.
std::string offeredLine() {
    std::string line = "Accept-Encoding: gzip, deflate";
    if (builtFor("br")) line += ", br";
    if (builtFor("zstd")) line += ", zstd";
    return line + "\r\n";
}

std::string urlOf(qztest::ScriptedServer const& server, std::string const& path = "/page.txt") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// A server answering every connection with the same bytes, then closing.
qztest::ServerScript answer(std::string const& bytes) {
    return qztest::ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

// The value of a header line in a request head ("" when absent), the name in any case.
std::string requestLine(std::string const& head, std::string const& name) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string needle = "\r\n";
    for (char c : name) needle += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    needle += ": ";
    size_t at = lower.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

using qztest::KeepSink;

struct Got {
    int result = -1;
    std::string body;     // what reached the caller
    long long count = 0;  // the call's own count of body bytes
};

// One public call, on a fresh downloader of config.
struct Call {
    char const* name;
    std::function<Got(KvDownloaderConfig&, std::string const& url)> run;
};

std::vector<Call> everyCall() {
    auto const saveWith = [](int resume) {
        return [resume](KvDownloaderConfig& config, std::string const& url) {
            Got g;
            std::string dir = qztest::makeTempDir("qz-enc-save");
            std::string path = dir + "/out.txt";
            KvDownloader d(&config);
            g.result = d.save(KvSimpleString(url.c_str()), path.c_str(), kTimeOut, g.count, resume);
            g.body = qztest::readFile(path);
            qztest::removeTree(dir);
            return g;
        };
    };
    return {
        {"get into a buffer",
         [](KvDownloaderConfig& config, std::string const& url) {
             Got g;
             std::vector<unsigned char> buffer(kBufferRoom, '#');
             KvDownloader d(&config);
             g.result = d.get(KvSimpleString(url.c_str()), buffer.data(),
                              static_cast<int>(buffer.size()), kTimeOut, g.count);
             size_t placed = std::min(static_cast<size_t>(g.count), buffer.size());
             g.body.assign(buffer.begin(), buffer.begin() + static_cast<long>(placed));
             // Nothing but the body is placed.
             EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(placed), buffer.end(),
                                     [](unsigned char c) { return c == '#'; }));
             return g;
         }},
        {"get into a vector",
         [](KvDownloaderConfig& config, std::string const& url) {
             Got g;
             std::vector<unsigned char> body;
             KvDownloader d(&config);
             g.result = d.get(KvSimpleString(url.c_str()), body, kTimeOut);
             g.body.assign(body.begin(), body.end());
             g.count = static_cast<long long>(body.size());
             return g;
         }},
        {"get with a callback",
         [](KvDownloaderConfig& config, std::string const& url) {
             Got g;
             KvDownloader d(&config);
             g.result = d.get(
                 KvSimpleString(url.c_str()),
                 [&g](unsigned char const* data, size_t n) {
                     g.body.append(reinterpret_cast<char const*>(data), n);
                     return true;
                 },
                 kTimeOut);
             g.count = static_cast<long long>(g.body.size());
             return g;
         }},
        {"stream",
         [](KvDownloaderConfig& config, std::string const& url) {
             Got g;
             KeepSink sink;
             KvDownloader d(&config);
             g.result = d.stream(KvSimpleString(url.c_str()), kTimeOut, sink, g.count);
             g.body = sink.got;
             return g;
         }},
        {"save", saveWith(0)},
        {"save, resumable, no file yet", saveWith(1)},
        {"perform",
         [](KvDownloaderConfig& config, std::string const& url) {
             Got g;
             KvRequest request{KvSimpleString(url.c_str())};
             KvResponse response;
             KeepSink sink;
             KvDownloader d(&config);
             g.result = d.perform(request, response, sink, kTimeOut);
             g.body = sink.got;
             g.count = response.getBodyBytes();
             return g;
         }},
    };
}

struct Coded {
    char const* name;
    std::vector<std::string> lines;   // the Content-Encoding lines
    std::vector<std::string> coding;  // applied in this order (qztest::encode names)
    size_t chunkPiece;                // 0: Content-Length
};

std::string encodeAll(std::vector<std::string> const& codings, std::string body) {
    for (std::string const& c : codings) body = qztest::encode(c, body);
    return body;
}

bool allBuilt(std::vector<std::string> const& codings) {
    return std::all_of(codings.begin(), codings.end(), builtFor);
}

TEST(EncodingDownload, EachCodingAndChainThroughEveryCall) {
    std::string const plain = page(150000);
    std::vector<Coded> const cases = {
        {"gzip", {"gzip"}, {"gzip"}, 0},
        {"x-gzip, chunked", {"x-gzip"}, {"gzip"}, 1000},
        {"zlib deflate", {"deflate"}, {"deflate"}, 0},
        {"raw deflate, chunked", {"deflate"}, {"raw-deflate"}, 777},
        {"br", {"br"}, {"br"}, 0},
        {"zstd", {"zstd"}, {"zstd"}, 0},
        {"zstd, chunked", {"zstd"}, {"zstd"}, 4096},
        {"gzip, br on one line", {"gzip, br"}, {"gzip", "br"}, 0},
        {"gzip, br on two lines", {"gzip", "br"}, {"gzip", "br"}, 3000},
        {"deflate, zstd, identity", {"Deflate", " zstd ,identity"}, {"deflate", "zstd"}, 0},
    };
    std::vector<Call> const calls = everyCall();
    for (Coded const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const body = encodeAll(c.coding, plain);
        ASSERT_FALSE(body.empty());
        qztest::ScriptedServer server(answer(qztest::encodedResponse(body, c.lines, c.chunkPiece)));
        ASSERT_TRUE(server.listening());
        int connection = 0;
        for (Call const& call : calls) {
            SCOPED_TRACE(call.name);
            KvDownloaderConfig config;
            config.setAcceptEncoding(1);
            Got g = call.run(config, urlOf(server));
            EXPECT_EQ(offeredLine(),
                      "Accept-Encoding: " +
                          requestLine(server.received(connection++), "Accept-Encoding") + "\r\n");
            if (!allBuilt(c.coding)) {
                EXPECT_EQ(38, g.result);
                EXPECT_EQ("", g.body);
                continue;
            }
            EXPECT_EQ(0, g.result);
            EXPECT_EQ(plain.size(), g.body.size());
            EXPECT_TRUE(g.body == plain);
            EXPECT_EQ(static_cast<long long>(plain.size()), g.count);
        }
    }
}

// At most five codings are undone; a sixth, an unknown one or a coding this build lacks
// gives 38 before any byte reaches the caller: the body is never handed over as it came.
TEST(EncodingDownload, CodingLimitAndUnknownCodings) {
    std::string const plain = page(20000, 3);
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::vector<std::string> coding;
        int result;
    };
    std::vector<Case> const cases = {
        {"five on one line",
         {"gzip, gzip, deflate, gzip, gzip"},
         {"gzip", "gzip", "deflate", "gzip", "gzip"},
         0},
        {"five on three lines",
         {"gzip, gzip", "gzip", "deflate, gzip"},
         {"gzip", "gzip", "gzip", "deflate", "gzip"},
         0},
        {"six on one line",
         {"gzip, gzip, gzip, gzip, gzip, gzip"},
         std::vector<std::string>(6, "gzip"),
         38},
        {"six on two lines",
         {"gzip, gzip, gzip", "gzip, gzip, gzip"},
         std::vector<std::string>(6, "gzip"),
         38},
        {"compress", {"compress"}, {"gzip"}, 38},
        {"gzip, then an unknown coding", {"gzip", "x-bzip2"}, {"gzip"}, 38},
        {"an unknown coding under gzip", {"rot13, gzip"}, {"gzip"}, 38},
        {"identity alone", {"identity"}, {}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const body = encodeAll(c.coding, plain);
        qztest::ScriptedServer server(answer(qztest::encodedResponse(body, c.lines, 0)));
        ASSERT_TRUE(server.listening());
        for (Call const& call : everyCall()) {
            SCOPED_TRACE(call.name);
            KvDownloaderConfig config;
            config.setAcceptEncoding(1);
            Got g = call.run(config, urlOf(server));
            EXPECT_EQ(c.result, g.result);
            EXPECT_TRUE(g.body == (c.result == 0 ? plain : std::string())) << g.body.size();
        }
    }
}

// A stream of every coding cut short or spoilt. A body cut before its Content-Length by
// the server's close is a cut body (7), whatever its coding; a complete framing around an
// incomplete stream, junk after a stream's end and a broken stream are 38. What reached
// the caller before the fault is the start of the text, never anything else.
TEST(EncodingDownload, CutAndCorruptStreamsOfEachCoding) {
    std::string const plain = page(120000, 5);
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    for (char const* coding : {"gzip", "deflate", "raw-deflate", "br", "zstd"}) {
        if (!builtFor(coding)) continue;
        std::string const name = std::string(coding) == "raw-deflate" ? "deflate" : coding;
        std::string const enc = qztest::encode(coding, plain);
        std::string const half = enc.substr(0, enc.size() / 2);
        std::string const line = "Content-Encoding: " + name + "\r\n";
        auto const withLength = [&](std::string const& body, size_t length) {
            return head + line + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
        };
        auto const chunked = [&](std::string const& body, bool last) {
            return head + line + "Transfer-Encoding: chunked\r\n\r\n" +
                   qztest::chunksOf(body, {999}) + (last ? "0\r\n\r\n" : "");
        };
        std::string spoilt = enc;
        for (size_t i = 0; i < 4; ++i) spoilt[i] = '\xff';
        struct Case {
            std::string name;
            std::string response;
            int result;
        };
        std::vector<Case> cases = {
            {"cut by close, half the length", withLength(half, enc.size()), 7},
            {"cut by close, one byte short", withLength(enc.substr(0, enc.size() - 1), enc.size()),
             7},
            {"chunked, cut by close", chunked(half, false), 7},
            {"Content-Length around half a stream", withLength(half, half.size()), 38},
            {"Content-Length around all but the last byte",
             withLength(enc.substr(0, enc.size() - 1), enc.size() - 1), 38},
            {"chunked around half a stream", chunked(half, true), 38},
            {"junk after the stream", withLength(enc + "junk", enc.size() + 4), 38},
            {"junk after the stream, chunked", chunked(enc + "junk", true), 38},
            {"spoilt first bytes", withLength(spoilt, spoilt.size()), 38},
        };
        // gzip, zlib and zstd frames carry a checksum of the text.
        if (std::string(coding) == "gzip" || std::string(coding) == "deflate" ||
            std::string(coding) == "zstd") {
            std::string sum = enc;
            sum[sum.size() - 1] = static_cast<char>(sum[sum.size() - 1] ^ 0x55);
            cases.push_back({"wrong checksum", withLength(sum, sum.size()), 38});
        }
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(coding) + ": " + c.name);
            qztest::ScriptedServer server(answer(c.response));
            ASSERT_TRUE(server.listening());
            for (Call const& call : everyCall()) {
                SCOPED_TRACE(call.name);
                KvDownloaderConfig config;
                config.setAcceptEncoding(1);
                Got g = call.run(config, urlOf(server));
                EXPECT_EQ(c.result, g.result);
                EXPECT_LE(g.body.size(), plain.size());
                EXPECT_TRUE(plain.compare(0, g.body.size(), g.body) == 0);
            }
        }
    }
}

// 10 GiB of zeros in one gzip member, about 10 MiB on the wire: blocks of 16 MiB of zeros
// that each start afresh (a full flush), repeated, then the last block and the trailer.
struct Bomb {
    static const long long kRepeats = 640;
    static const long long kPiece = 16LL << 20;
    std::string header = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::string piece;  // kPiece zeros, raw deflate ending in a full flush
    std::string tail;   // the last (empty) block and the gzip trailer
    long long wireSize() const {
        return static_cast<long long>(header.size() + tail.size()) +
               kRepeats * static_cast<long long>(piece.size());
    }
};

Bomb const& bomb() {
    static Bomb const b = [] {
        Bomb b;
        z_stream z{};
        EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY));
        std::string zeros(static_cast<size_t>(Bomb::kPiece), '\0');
        std::string out(1 << 20, '\0');
        auto const run = [&](char const* in, size_t n, int flush) {
            std::string got;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            z.avail_in = static_cast<uInt>(n);
            do {
                z.next_out = reinterpret_cast<Bytef*>(&out[0]);
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                got.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
            return got;
        };
        b.piece = run(zeros.data(), zeros.size(), Z_FULL_FLUSH);
        b.tail = run(nullptr, 0, Z_FINISH);
        deflateEnd(&z);
        uLong crcPiece =
            crc32(0, reinterpret_cast<Bytef const*>(zeros.data()), static_cast<uInt>(zeros.size()));
        uLong crc = crc32(0, nullptr, 0);
        for (long long i = 0; i < Bomb::kRepeats; ++i)
            crc = crc32_combine(crc, crcPiece, Bomb::kPiece);
        unsigned long long total = static_cast<unsigned long long>(Bomb::kRepeats * Bomb::kPiece);
        for (unsigned long long v : {static_cast<unsigned long long>(crc), total & 0xffffffffULL})
            for (int i = 0; i < 4; ++i) b.tail += static_cast<char>((v >> (8 * i)) & 0xff);
        return b;
    }();
    return b;
}

qztest::ServerScript bombScript() {
    Bomb const& b = bomb();
    return qztest::ServerScript()
        .waitFor("\r\n\r\n")
        .send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
            "Content-Length: " +
            std::to_string(b.wireSize()) + "\r\n\r\n" + b.header)
        .sendRepeated(b.piece, Bomb::kRepeats)
        .send(b.tail)
        .close();
}

long vmHwmKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST(EncodingDownload, BombStopsAtTheLimitInBoundedMemory) {
    Bomb const& b = bomb();
    ASSERT_LT(b.wireSize(), 12LL << 20);
    ASSERT_GT(b.wireSize(), 8LL << 20);
    // The bomb is a good gzip member: zlib's own inflate takes its first piece.
    {
        std::string const start = b.header + b.piece;
        std::string out(1 << 20, '\1');
        z_stream z{};
        ASSERT_EQ(Z_OK, inflateInit2(&z, 16 + 15));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(start.data()));
        z.avail_in = static_cast<uInt>(start.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(Z_OK, inflate(&z, Z_NO_FLUSH));
        EXPECT_EQ(out, std::string(out.size(), '\0'));
        inflateEnd(&z);
    }
    // A lowered limit: exactly its bytes are handed over, then 39.
    {
        qztest::ScriptedServer server(bombScript());
        ASSERT_TRUE(server.listening());
        KvDownloaderConfig config;
        config.setAcceptEncoding(1);
        config.setMaxDecodedBytes(5 << 20);
        long long zeros = 0, others = 0;
        std::function<bool(unsigned char const*, size_t)> count = [&](unsigned char const* p,
                                                                      size_t n) {
            for (size_t i = 0; i < n; ++i) (p[i] == 0 ? zeros : others)++;
            return true;
        };
        KvDownloader d(&config);
        EXPECT_EQ(39, d.get(KvSimpleString(urlOf(server).c_str()), count, kTimeOut));
        EXPECT_EQ(5LL << 20, zeros);
        EXPECT_EQ(0, others);
    }

    // The default limit (1 GiB), in a child process whose peak memory is read before and
    // after: the decoded gigabyte passes through without being held. The child runs its own
    // server, so that no thread of this process is missing in it (and the child exits with
    // nothing of its own allocated: valgrind judges it too).
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        char text[256];
        int n = 0;
        {
            std::unique_ptr<qztest::ScriptedServer> server(
                new qztest::ScriptedServer(bombScript()));
            if (!server->listening()) _exit(3);
            KvDownloaderConfig config;
            config.setAcceptEncoding(1);
            long long handed = 0, wrong = 0;
            long long bodyBytes = 0;
            class Count : public KvBodySink {
            public:
                Count(long long& handed, long long& wrong) : handed(handed), wrong(wrong) {}
                int write(char const* data, int n) override {
                    for (int i = 0; i < n; ++i) wrong += data[i] != 0;
                    handed += n;
                    return 0;
                }
                long long& handed;
                long long& wrong;
            } sink(handed, wrong);
            long before = vmHwmKiB();
            KvDownloader d(&config);
            int result =
                d.stream(KvSimpleString(urlOf(*server).c_str()), kTimeOut, sink, bodyBytes);
            long after = vmHwmKiB();
            n = std::snprintf(text, sizeof text, "%d %lld %lld %lld %ld %ld", result, handed, wrong,
                              bodyBytes, before, after);
        }
        if (write(fds[1], text, static_cast<size_t>(n)) != n) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int result = -1;
    long long handed = -1, wrong = -1, bodyBytes = -1;
    long before = -1, after = -1;
    ASSERT_EQ(6, std::sscanf(report.c_str(), "%d %lld %lld %lld %ld %ld", &result, &handed, &wrong,
                             &bodyBytes, &before, &after))
        << report;
    EXPECT_EQ(39, result);
    EXPECT_EQ(KvDownloaderConfig::kDefaultMaxDecodedBytes, handed);
    EXPECT_EQ(KvDownloaderConfig::kDefaultMaxDecodedBytes, bodyBytes);
    EXPECT_EQ(0, wrong);
    ASSERT_GT(before, 0);
    // The decoders' windows and blocks are well under a megabyte; a held body would be
    // a gigabyte.
    EXPECT_LT(after - before, 16 * 1024) << "VmHWM " << before << " -> " << after << " KiB";
}

// Responses without a body have nothing to decode, whatever their Content-Encoding says.
TEST(EncodingDownload, BodilessResponsesDecodeNothing) {
    struct Case {
        char const* name;
        char const* method;
        std::string response;
        int status;
    };
    std::vector<Case> const cases = {
        {"HEAD, gzip", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5000\r\n\r\n", 200},
        {"HEAD, br, chunked", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
        {"HEAD, an unknown coding", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Encoding: x-unknown\r\nContent-Length: 5000\r\n\r\n", 200},
        {"204, gzip", "GET", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", 204},
        {"304, zstd", "GET",
         "HTTP/1.1 304 Not Modified\r\nContent-Encoding: zstd\r\nContent-Length: 5000\r\n\r\n",
         304},
        {"304, gzip, br", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip, br\r\n\r\n",
         304},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::ScriptedServer server(answer(c.response));
        ASSERT_TRUE(server.listening());
        KvDownloaderConfig config;
        config.setAcceptEncoding(1);
        KvDownloader d(&config);
        KvRequest request{KvSimpleString(urlOf(server).c_str())};
        request.setMethod(c.method);
        KvResponse response;
        KeepSink sink;
        EXPECT_EQ(0, d.perform(request, response, sink, kTimeOut));
        EXPECT_EQ(c.status, response.getStatus());
        EXPECT_EQ("", sink.got);
        EXPECT_EQ(0, response.getBodyBytes());
        EXPECT_EQ(0, response.getWireBytes());
    }
}

// The default: no Accept-Encoding line, and a compressed body reaches the caller as it came.
TEST(EncodingDownload, WithoutAcceptEncodingTheBodyComesAsSent) {
    std::string const plain = page(50000, 9);
    std::string const body = qztest::gzipOf(plain);
    for (size_t piece : {size_t(0), size_t(1500)}) {
        SCOPED_TRACE(piece ? "chunked" : "Content-Length");
        qztest::ScriptedServer server(answer(qztest::encodedResponse(body, {"gzip"}, piece)));
        ASSERT_TRUE(server.listening());
        int connection = 0;
        for (Call const& call : everyCall()) {
            SCOPED_TRACE(call.name);
            KvDownloaderConfig config;
            Got g = call.run(config, urlOf(server));
            EXPECT_EQ(0, g.result);
            EXPECT_TRUE(g.body == body) << g.body.size();
            EXPECT_EQ(static_cast<long long>(body.size()), g.count);
            EXPECT_EQ("", requestLine(server.received(connection++), "Accept-Encoding"));
        }
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request{KvSimpleString(urlOf(server).c_str())};
        KvResponse response;
        KeepSink sink;
        EXPECT_EQ(0, d.perform(request, response, sink, kTimeOut));
        EXPECT_EQ(static_cast<long long>(body.size()), response.getBodyBytes());
        EXPECT_EQ(static_cast<long long>(body.size()), response.getWireBytes());
    }
}

// getBodyBytes counts the decoded body, getWireBytes what came over the connection (the
// encoded body, without the chunked framing); get's bodyBytes counts decoded bytes, those
// past the buffer's room too.
TEST(EncodingDownload, WireBytesAndBodyBytes) {
    std::string const plain = page(200000, 11);
    for (char const* coding : {"gzip", "br", "zstd"}) {
        if (!builtFor(coding)) continue;
        for (size_t piece : {size_t(0), size_t(2000)}) {
            SCOPED_TRACE(std::string(coding) + (piece ? ", chunked" : ""));
            std::string const body = qztest::encode(coding, plain);
            qztest::ScriptedServer server(answer(qztest::encodedResponse(body, {coding}, piece)));
            ASSERT_TRUE(server.listening());
            KvDownloaderConfig config;
            config.setAcceptEncoding(1);
            KvDownloader d(&config);
            KvRequest request{KvSimpleString(urlOf(server).c_str())};
            KvResponse response;
            KeepSink sink;
            EXPECT_EQ(0, d.perform(request, response, sink, kTimeOut));
            EXPECT_TRUE(sink.got == plain);
            EXPECT_EQ(static_cast<long long>(plain.size()), response.getBodyBytes());
            EXPECT_EQ(static_cast<long long>(body.size()), response.getWireBytes());
            EXPECT_EQ(coding, std::string(response.getHeader("Content-Encoding").c_str()));

            // A buffer of 1000 bytes: the start of the text, the whole count.
            std::string buffer(1000, '#');
            long long bodyBytes = 0;
            EXPECT_EQ(
                0, d.get(KvSimpleString(urlOf(server).c_str()),
                         reinterpret_cast<unsigned char*>(&buffer[0]), 1000, kTimeOut, bodyBytes));
            EXPECT_EQ(plain.substr(0, 1000), buffer);
            EXPECT_EQ(static_cast<long long>(plain.size()), bodyBytes);

            // A vector's limit counts decoded bytes, though the encoded body is smaller.
            ASSERT_LT(body.size(), 150000u);
            std::vector<unsigned char> vector;
            EXPECT_EQ(37, d.get(KvSimpleString(urlOf(server).c_str()), vector, kTimeOut, 150000));
            EXPECT_TRUE(std::string(vector.begin(), vector.end()) == plain.substr(0, 150000));
        }
    }
}

// A caller's Accept-Encoding line is sent instead of the library's, and what comes is still
// decoded; a caller's Range asks for identity, and an encoded part is 34; so is an encoded
// 206 to a resumed save, whose file then stays as it was; a whole body to a request for a
// range is decoded.
TEST(EncodingDownload, CallersLinesRangesAndEncodedParts) {
    std::string const plain = page(30000, 13);
    std::string const gz = qztest::gzipOf(plain);
    {
        qztest::ScriptedServer server(answer(qztest::encodedResponse(gz, {"gzip"})));
        ASSERT_TRUE(server.listening());
        KvDownloaderConfig config;
        config.setAcceptEncoding(1);
        KvDownloader d(&config);
        KvRequest request{KvSimpleString(urlOf(server).c_str())};
        request.setHeader("Accept-Encoding", "gzip;q=1.0");
        KvResponse response;
        KeepSink sink;
        EXPECT_EQ(0, d.perform(request, response, sink, kTimeOut));
        EXPECT_TRUE(sink.got == plain);
        std::string const head = server.received(0);
        EXPECT_EQ("gzip;q=1.0", requestLine(head, "Accept-Encoding"));
        // One line only: the library's is left out.
        EXPECT_EQ(std::string::npos, head.find("gzip, deflate")) << head;
    }
    std::string const part =
        "HTTP/1.1 206 Partial Content\r\nContent-Encoding: gzip\r\n"
        "Content-Range: bytes 100-" +
        std::to_string(99 + gz.size()) + "/" + std::to_string(100 + gz.size()) +
        "\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz;
    {
        qztest::ScriptedServer server(answer(part));
        ASSERT_TRUE(server.listening());
        KvDownloaderConfig config;
        config.setAcceptEncoding(1);
        KvDownloader d(&config);
        KvRequest request{KvSimpleString(urlOf(server).c_str())};
        request.setHeader("Range", "bytes=100-");
        KvResponse response;
        KeepSink sink;
        EXPECT_EQ(34, d.perform(request, response, sink, kTimeOut));
        EXPECT_EQ("", sink.got);
        EXPECT_EQ("identity", requestLine(server.received(0), "Accept-Encoding"));

        std::string dir = qztest::makeTempDir("qz-enc-resume");
        std::string path = dir + "/out.txt";
        std::string const have(100, 'h');
        ASSERT_TRUE(qztest::writeFile(path, have));
        long long bodyBytes = -1;
        EXPECT_EQ(34, d.save(KvSimpleString(urlOf(server).c_str()), path.c_str(), kTimeOut,
                             bodyBytes, 1));
        EXPECT_EQ(have, qztest::readFile(path));
        std::string const head = server.received(1);
        EXPECT_EQ("identity", requestLine(head, "Accept-Encoding"));
        EXPECT_EQ("bytes=100-", requestLine(head, "Range"));
        qztest::removeTree(dir);
    }
    // A whole body to a request for a range (the server ignored it, or answered with an
    // error page) is no part: it is decoded as any other.
    for (char const* status : {"200 OK", "404 Not Found"}) {
        SCOPED_TRACE(status);
        qztest::ScriptedServer server(
            answer(std::string("HTTP/1.1 ") + status + "\r\nContent-Encoding: gzip\r\n" +
                   "Content-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz));
        ASSERT_TRUE(server.listening());
        KvDownloaderConfig config;
        config.setAcceptEncoding(1);
        KvDownloader d(&config);
        KvRequest request{KvSimpleString(urlOf(server).c_str())};
        request.setHeader("Range", "bytes=100-");
        request.setHeader("Accept-Encoding", "gzip");
        KvResponse response;
        KeepSink sink;
        EXPECT_EQ(0, d.perform(request, response, sink, kTimeOut));
        EXPECT_EQ(std::atoi(status), response.getStatus());
        EXPECT_TRUE(sink.got == plain) << sink.got.size();
        EXPECT_EQ("gzip", requestLine(server.received(0), "Accept-Encoding"));
    }
}

// Two encoded bodies over one kept connection: each read to its end, the connection
// reused for the second.
TEST(EncodingDownload, KeptConnectionAfterAnEncodedBody) {
    std::string const first = page(40000, 17);
    std::string const second = page(60000, 19);
    std::string const gz = qztest::gzipOf(first);
    std::string const zl = qztest::zlibOf(second);
    qztest::ScriptedServer server(
        qztest::ServerScript()
            .waitFor("\r\n\r\n")
            .send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(gz.size()) + "\r\n\r\n" + gz)
            .waitFor("\r\n\r\n")
            .send("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n" +
                  qztest::chunksOf(zl, {1234}) + "0\r\n\r\n")
            .waitForClose());
    ASSERT_TRUE(server.listening());
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    config.setKeepAlive(1);
    KvDownloader d(&config);
    std::vector<unsigned char> body;
    EXPECT_EQ(0, d.get(KvSimpleString(urlOf(server).c_str()), body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == first);
    EXPECT_EQ(0, d.isLastReused());
    EXPECT_EQ(1, d.getKeptCount());
    EXPECT_EQ(0, d.get(KvSimpleString(urlOf(server, "/two.txt").c_str()), body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == second);
    EXPECT_EQ(1, d.isLastReused());
    EXPECT_EQ(1, server.connections());
}

// A body stopped by the decoded-size limit was not read to its end: its connection is not
// kept, and the next call opens another.
TEST(EncodingDownload, NoKeptConnectionAfterTheLimit) {
    std::string const plain = page(100000, 23);
    std::string const gz = qztest::gzipOf(plain);
    std::string const response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(gz.size()) + "\r\n\r\n" + gz;
    qztest::ServerScript const keepOpen =
        qztest::ServerScript().waitFor("\r\n\r\n").send(response).waitForClose();
    qztest::ScriptedServer server({keepOpen, keepOpen});
    ASSERT_TRUE(server.listening());
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    config.setKeepAlive(1);
    config.setMaxDecodedBytes(1000);
    KvDownloader d(&config);
    std::vector<unsigned char> body;
    EXPECT_EQ(39, d.get(KvSimpleString(urlOf(server).c_str()), body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == plain.substr(0, 1000));
    EXPECT_EQ(0, d.getKeptCount());
    config.setMaxDecodedBytes(0);
    EXPECT_EQ(0, d.get(KvSimpleString(urlOf(server).c_str()), body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == plain);
    EXPECT_EQ(0, d.isLastReused());
    EXPECT_EQ(2, server.connections());
}

// KvMulti: transfers of different codings at once, each decoded into its own sink, a
// corrupt and an unknown one failing alone.
TEST(EncodingDownload, MultiWithMixedCodings) {
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::vector<std::string> coding;
        size_t chunkPiece;
        bool spoil;
        int result;
    };
    std::vector<Case> cases = {
        {"gzip", {"gzip"}, {"gzip"}, 0, false, 0},
        {"br, chunked", {"br"}, {"br"}, 1000, false, 0},
        {"zstd", {"zstd"}, {"zstd"}, 0, false, 0},
        {"raw deflate, chunked", {"deflate"}, {"raw-deflate"}, 4000, false, 0},
        {"gzip, br on two lines", {"gzip", "br"}, {"gzip", "br"}, 0, false, 0},
        {"gzip with junk after it", {"gzip"}, {"gzip"}, 0, true, 38},
        {"unknown", {"x-unknown"}, {"gzip"}, 0, false, 38},
        {"plain", {}, {}, 500, false, 0},
    };
    struct Transfer {
        std::string plain, body;
        std::unique_ptr<qztest::ScriptedServer> server;
        KvRequest request;
        KvResponse response;
        KeepSink sink;
        int result = -1;
    };
    std::vector<std::unique_ptr<Transfer>> transfers;
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    KvMulti multi(&config);
    for (size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        std::unique_ptr<Transfer> t(new Transfer);
        t->plain = page(100000 + 1000 * i, static_cast<int>(i));
        t->body = encodeAll(c.coding, t->plain);
        if (c.spoil) t->body += "junk";
        t->server.reset(new qztest::ScriptedServer(
            answer(qztest::encodedResponse(t->body, c.lines, c.chunkPiece))));
        ASSERT_TRUE(t->server->listening());
        t->request.setURL(KvSimpleString(urlOf(*t->server).c_str()));
        Transfer* raw = t.get();
        multi.add(t->request, t->response, t->sink, kTimeOut,
                  [raw](int result) { raw->result = result; });
        transfers.push_back(std::move(t));
    }
    while (multi.run(-1) > 0) {
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        Transfer const& t = *transfers[i];
        SCOPED_TRACE(c.name);
        if (!allBuilt(c.coding)) {
            EXPECT_EQ(38, t.result);
            continue;
        }
        EXPECT_EQ(c.result, t.result);
        EXPECT_EQ(
            offeredLine(),
            "Accept-Encoding: " + requestLine(t.server->received(0), "Accept-Encoding") + "\r\n");
        if (c.result != 0) {
            EXPECT_TRUE(t.plain.compare(0, t.sink.got.size(), t.sink.got) == 0);
            if (std::string(c.name) == "unknown") {
                EXPECT_EQ("", t.sink.got);
            }
            continue;
        }
        EXPECT_TRUE(t.sink.got == t.plain) << t.sink.got.size();
        EXPECT_EQ(static_cast<long long>(t.plain.size()), t.response.getBodyBytes());
        EXPECT_EQ(static_cast<long long>(t.body.size()), t.response.getWireBytes());
    }
}

}  // namespace
