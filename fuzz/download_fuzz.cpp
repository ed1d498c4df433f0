// The whole connection: KvDownloader::get against a loopback peer that answers
// every connection with the same random response (head and body), directly,
// as an HTTP proxy or as a SOCKS proxy. The result is always one of the
// documented codes; when the first head is final, a model written here tells
// the result and the body bytes: a broken body never reads as complete, and a
// complete one never as broken.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvHttpHeadPhaser.h"
#include "http/KvHttpURLConnection.h"
#include "net/KvChunkedInputSocketStream.h"

using namespace QZ_HTTP;

namespace {

// Bounds a fault only: the peer always closes after its response.
const unsigned int kTimeOut = 10;
const size_t kMaxBuffer = 8192;
const char kFill = '\x5a';

enum class Route { Direct, HttpProxy, Socks };

bool documented(int result) {
    switch (result) {
        case 0:
        case 5:
        case 7:
        case 13:
        case 20:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
        case 27:
        case 30:
            return true;
        default:
            return result > 100 && result <= 999 && result != 200;
    }
}

// What get must return for the first exchange, or -1 when the model does not
// follow the exchange (an authentication challenge).
struct Model {
    int result = -1;
    std::string body;
};

Model model(std::string const& wire) {
    Model m;
    size_t at = 0;
    for (int interim = 0;; ++interim) {
        if (interim > KvHttpURLConnection::kMaxInterimHeads) {
            m.result = KvHttpURLConnection::ErrTooManyInterim;
            return m;
        }
        // One head: leading line ends skipped, up to the first empty line, with
        // every byte read counted against the cap.
        // A line ends in CR LF or a bare LF.
        KvSimpleString head;
        std::string kept;
        unsigned int count = 0;
        bool complete = false;
        while (at < wire.size() && !complete) {
            char c = wire[at++];
            if (++count > KvHttpURLConnection::kMaxHeadSize) {
                m.result = KvHttpURLConnection::ErrHeadTooLarge;
                return m;
            }
            if (head.empty() && (c == '\r' || c == '\n')) continue;
            head += c;
            kept += c;
            size_t n = kept.size();
            complete =
                n >= 2 && kept[n - 1] == '\n' &&
                (kept[n - 2] == '\n' || (n >= 3 && kept[n - 2] == '\r' && kept[n - 3] == '\n'));
        }
        if (!complete) {
            m.result = KvHttpURLConnection::ErrNoHead;
            return m;
        }
        KvHttpHeadPhaser parser(head);
        if (!parser.isValid()) {
            m.result = KvHttpURLConnection::ErrBadHead;
            return m;
        }
        int status = parser.getResponseCode();
        if (status >= 100 && status <= 199 && status != 101) continue;  // interim
        if (status == 401 || status == 407) return m;
        if (status < 100) {
            m.result = KvHttpURLConnection::ErrBadHead;
            return m;
        }
        if (status != 200) {
            m.result = status;
            return m;
        }
        long long length = parser.getContentLength64();
        std::string rest = wire.substr(at);
        if (length < 0) {
            m.result = KvDownloader::ErrStream;
        } else if (parser.isChunked()) {
            bool sound = qzfuzz::decodeChunked(rest, KvChunkedInputSocketStream::kMaxLine, m.body);
            m.result = sound ? 0 : KvDownloader::ErrRead;
        } else if (length > 0 || parser.hasContentLength()) {
            // A number, 0 included, is the exact length.
            bool sound = rest.size() >= static_cast<size_t>(length);
            m.body = rest.substr(0, static_cast<size_t>(length));
            m.result = sound ? 0 : KvDownloader::ErrRead;
        } else {
            m.body = rest;
            m.result = 0;
        }
        return m;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Route route = static_cast<Route>(fdp.ConsumeIntegralInRange<int>(0, 2));
    bool credentials = fdp.ConsumeBool();
    bool encode = fdp.ConsumeBool();
    unsigned int timeOut = fdp.ConsumeBool() ? kTimeOut : 0;
    size_t bufferSize = fdp.ConsumeIntegralInRange<size_t>(0, kMaxBuffer);
    std::string response = fdp.ConsumeRemainingBytesAsString();

    qzfuzz::LoopbackPeer peer({response}, true);
    KvDownloaderConfig config;
    if (credentials) {
        config.setUsername("DOM\\user");
        config.setPassword("secret");
        config.setProxyUsername("proxyuser");
        config.setProxyPassword("proxysecret");
    }
    config.setEncodeURL(encode ? 1 : 0);
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/dir/file.bin";
    if (route != Route::Direct) {
        config.setUseProxy(1);
        config.setProxyType(route == Route::Socks ? KvDownloaderConfig::SocksProxy
                                                  : KvDownloaderConfig::HttpProxy);
        config.setProxy("127.0.0.1");
        config.setProxyPort(peer.port());
        // Through an HTTP proxy the origin is never connected to, nor looked up.
        if (route == Route::HttpProxy) url = "http://origin.test:8080/dir/file.bin";
    }

    std::vector<char> buffer(bufferSize + 1, kFill);
    KvDownloader downloader(&config);
    long long bodyBytes = -1;
    int result = downloader.get(url.c_str(), reinterpret_cast<unsigned char*>(buffer.data()),
                                static_cast<int>(bufferSize), timeOut, bodyBytes);
    peer.stop();
    FUZZ_CHECK(documented(result));
    FUZZ_CHECK(config.isUseCache() == 0);
    FUZZ_CHECK(buffer[bufferSize] == kFill);  // nothing past the caller's length
    FUZZ_CHECK(bodyBytes >= 0);

    // Through SOCKS the HTTP exchange follows a granted SOCKS 4 reply; other handshakes
    // are the SOCKS target's business.
    std::string wire = response;
    if (route == Route::Socks) {
        if (wire.size() < 8 || (wire[0] != 0 && wire[0] != 4) || wire[1] != 90) return 0;
        wire = wire.substr(8);
    }
    Model m = model(wire);
    if (m.result < 0) return 0;
    if (result != m.result) {
        fprintf(stderr, "result %d, expected %d\n", result, m.result);
        FUZZ_CHECK(result == m.result);
    }
    // The buffer holds the first bytes of the body, as many as were counted (all of
    // them after a success, all those received before the break after a failed read),
    // and nothing else.
    if (result == 0 || result == KvDownloader::ErrRead) {
        FUZZ_CHECK(bodyBytes == static_cast<long long>(m.body.size()));
        size_t counted = static_cast<size_t>(bodyBytes);
        size_t placed = counted < bufferSize ? counted : bufferSize;
        FUZZ_CHECK(std::memcmp(buffer.data(), m.body.data(), placed) == 0);
        for (size_t i = placed; i < bufferSize; ++i) FUZZ_CHECK(buffer[i] == kFill);
    } else {
        FUZZ_CHECK(bodyBytes == 0);
    }
    return 0;
}
