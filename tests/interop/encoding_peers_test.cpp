// The servers that send compressed bodies (support/EncodingPeers.h), each proved with
// curl: nginx's gzip filter (chunked), Apache's mod_brotli and mod_deflate, and a
// scripted server sending bodies made by the encoder programs (zstd, brotli, gzip, pigz,
// python's zlib for raw deflate) with the Content-Encoding lines a test gives, chains
// among them. curl --compressed decodes each into the plain file; the raw bytes, as
// curl received them, go through KvContentDecoder too, which must give the same text.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/KvContentDecoder.h"
#include "support/EncodingPeers.h"
#include "support/Nginx.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;

namespace {

// Text of numbered lines, as a page would be.
std::string page(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i) + " of a page that compresses well\n";
    s.resize(n);
    return s;
}

struct Fetched {
    bool ok = false;
    std::string head;  // every head curl received, as sent
    std::string body;
};

// curl -s -S -D HEAD -o BODY [args...] URL: the body as curl writes it (decoded with
// --compressed, else as it came).
Fetched curlGet(std::string const& url, std::vector<std::string> const& args) {
    Fetched f;
    std::string curl = qztest::findProgram("curl");
    if (curl.empty()) return f;
    std::string dir = qztest::makeTempDir("qz-curl");
    std::string command = curl + " -s -S --max-time 20 -D " + dir + "/head -o " + dir + "/body";
    for (std::string const& a : args) command += " '" + a + "'";
    command += " '" + url + "' 2>" + dir + "/err";
    f.ok = std::system(command.c_str()) == 0;
    f.head = qztest::readFile(dir + "/head");
    f.body = qztest::readFile(dir + "/body");
    if (!f.ok) f.head += qztest::readFile(dir + "/err");
    qztest::removeTree(dir);
    return f;
}

// The values of every "Content-Encoding:" line of the last head.
std::vector<KvSimpleString> contentEncodings(std::string const& head) {
    std::vector<KvSimpleString> values;
    size_t at = 0;
    while ((at = head.find('\n', at)) != std::string::npos) {
        ++at;
        std::string const name = "content-encoding:";
        std::string line = head.substr(at, head.find('\r', at) - at);
        std::string lower;
        for (char c : line.substr(0, name.size())) lower += static_cast<char>(tolower(c));
        if (lower == name) values.push_back(KvSimpleString(line.substr(name.size()).c_str()));
    }
    return values;
}

class Keep : public KvContentDecoder::Output {
public:
    int write(char const* data, int n) override {
        got.append(data, static_cast<size_t>(n));
        return 0;
    }
    std::string got;
};

// Decodes the raw body as its head's Content-Encoding lines say.
std::string decodeAsHeadSays(Fetched const& raw, int& result) {
    std::vector<KvContentDecoder::Coding> chain;
    result = KvContentDecoder::plan(contentEncodings(raw.head), chain);
    Keep keep;
    if (result != 0) return std::string();
    KvContentDecoder decoder(chain, keep, 0);
    result = decoder.write(raw.body.data(), raw.body.size());
    if (result == 0) result = decoder.finish();
    return keep.got;
}

// Whether this build decodes every coding of the lines (else KvContentDecoder refuses
// them with 38).
bool builtForAll(std::vector<KvSimpleString> const& lines) {
    bool built = true;
    for (KvSimpleString const& line : lines) {
        std::string items = line.c_str();
        for (size_t at = 0; at <= items.size();) {
            size_t comma = std::min(items.find(',', at), items.size());
            std::string item = items.substr(at, comma - at);
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            if (item == "br") built = built && KvContentDecoder::isBuilt(KvContentDecoder::Brotli);
            if (item == "zstd") built = built && KvContentDecoder::isBuilt(KvContentDecoder::Zstd);
            at = comma + 1;
        }
    }
    return built;
}

// The raw body decoded as its head's Content-Encoding lines say equals plain; or, when
// this build lacks one of the codings, the decoder refuses them.
void expectDecodesTo(Fetched const& raw, std::string const& plain, std::string const& what) {
    int result = -1;
    std::string got = decodeAsHeadSays(raw, result);
    if (!builtForAll(contentEncodings(raw.head))) {
        EXPECT_EQ(38, result) << what;
        return;
    }
    EXPECT_EQ(0, result) << what;
    EXPECT_TRUE(got == plain) << what << ": decoded " << got.size() << " bytes";
}

bool hasLine(std::string const& head, std::string const& line) {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(EncodingPeers, NginxSendsGzipChunked) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    qztest::Nginx nginx;
    qztest::enableNginxGzip(nginx);
    std::string const plain = page(300000);
    ASSERT_TRUE(nginx.addFile("/page.txt", plain));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();

    Fetched raw = curlGet(nginx.url("/page.txt"), {"-H", "Accept-Encoding: gzip"});
    ASSERT_TRUE(raw.ok) << raw.head;
    EXPECT_TRUE(hasLine(raw.head, "Content-Encoding: gzip")) << raw.head;
    EXPECT_TRUE(hasLine(raw.head, "Transfer-Encoding: chunked")) << raw.head;
    EXPECT_LT(raw.body.size(), plain.size() / 4);
    expectDecodesTo(raw, plain, "nginx");

    Fetched decoded = curlGet(nginx.url("/page.txt"), {"--compressed"});
    ASSERT_TRUE(decoded.ok) << decoded.head;
    EXPECT_TRUE(hasLine(decoded.head, "Content-Encoding: gzip")) << decoded.head;
    EXPECT_TRUE(decoded.body == plain);
    // Without Accept-Encoding the file comes as it is.
    Fetched plainGet = curlGet(nginx.url("/page.txt"), {});
    EXPECT_TRUE(plainGet.body == plain);
    EXPECT_TRUE(contentEncodings(plainGet.head).empty()) << plainGet.head;
}

TEST(EncodingPeers, ApacheSendsBrOrGzip) {
    QZ_REQUIRE_PEER(qztest::ApacheCompress::binary());
    ASSERT_EQ("", qztest::ApacheCompress::missingModules());
    qztest::ApacheCompress apache;
    std::string const plain = page(200000);
    ASSERT_TRUE(apache.addFile("/page.txt", plain));
    ASSERT_TRUE(apache.start()) << apache.errorLog();
    struct Case {
        char const* accept;
        char const* coding;
    } const cases[] = {{"br", "br"}, {"gzip", "gzip"}, {"gzip, deflate, br, zstd", "br"}};
    for (Case const& c : cases) {
        Fetched raw =
            curlGet(apache.url("/page.txt"), {"-H", std::string("Accept-Encoding: ") + c.accept});
        ASSERT_TRUE(raw.ok) << raw.head;
        EXPECT_TRUE(hasLine(raw.head, std::string("Content-Encoding: ") + c.coding))
            << c.accept << "\n"
            << raw.head;
        expectDecodesTo(raw, plain, c.accept);
        Fetched decoded =
            curlGet(apache.url("/page.txt"),
                    {"--compressed", "-H", std::string("Accept-Encoding: ") + c.accept});
        ASSERT_TRUE(decoded.ok) << decoded.head;
        EXPECT_TRUE(decoded.body == plain) << c.accept;
    }
}

// raw deflate, which no common program writes: python's zlib with a negative window.
std::vector<std::string> const kRawDeflate = {
    "/usr/bin/python3", "-c",
    "import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, -15); "
    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())"};

TEST(EncodingPeers, ScriptedServerSendsAnyCodingAndChain) {
    QZ_REQUIRE_PEER(qztest::findProgram("curl"));
    std::string const plain = page(100000);
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::vector<std::vector<std::string>> encoders;  // in order of application
        size_t chunkPiece;
    };
    std::vector<Case> const cases = {
        {"zstd", {"zstd"}, {{"zstd", "-c", "-19"}}, 0},
        {"zstd chunked", {"zstd"}, {{"zstd", "-c"}}, 1000},
        {"br", {"br"}, {{"brotli", "-c"}}, 0},
        {"zlib deflate", {"deflate"}, {{"pigz", "-z", "-c"}}, 0},
        {"raw deflate", {"deflate"}, {kRawDeflate}, 777},
        {"gzip", {"gzip"}, {{"gzip", "-c", "-9"}}, 0},
        {"gzip, br", {"gzip, br"}, {{"gzip", "-c"}, {"brotli", "-c"}}, 4096},
        {"deflate then zstd, two lines",
         {"deflate", "zstd"},
         {{"pigz", "-z", "-c"}, {"zstd", "-c"}},
         0},
        {"identity, gzip", {"identity, gzip"}, {{"gzip", "-c"}}, 0},
    };
    for (Case const& c : cases) {
        std::string body = plain;
        for (std::vector<std::string> const& encoder : c.encoders)
            body = qztest::encodeWithProgram(encoder, body);
        ASSERT_FALSE(body.empty()) << c.name;
        qztest::ScriptedServer server(
            qztest::ServerScript()
                .waitFor("\r\n\r\n")
                .send(qztest::encodedResponse(body, c.lines, c.chunkPiece))
                .close());
        ASSERT_TRUE(server.listening());
        std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.txt";
        Fetched decoded = curlGet(url, {"--compressed"});
        ASSERT_TRUE(decoded.ok) << c.name << "\n" << decoded.head;
        EXPECT_TRUE(decoded.body == plain) << c.name << ": curl got " << decoded.body.size();
        Fetched raw = curlGet(url, {});
        ASSERT_TRUE(raw.ok) << c.name << "\n" << raw.head;
        EXPECT_TRUE(raw.body == body) << c.name;
        expectDecodesTo(raw, plain, c.name);
    }
}

}  // namespace
