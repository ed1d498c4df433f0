// The client HTTP/2 session fed what a server might send: a valid SETTINGS frame, then
// random bytes (frames, HPACK blocks, garbage) in pieces of a random size, with three
// streams open (one of them uploading a body). Whatever comes, every stream must end
// exactly once (at the latest with endOfInput), a failed session must stop reading, and
// its output must stay takeable.

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "FuzzSupport.h"
#include "net/KvH2Session.h"

using namespace QZ_HTTP;

namespace {

// An empty SETTINGS frame: the server's connection preface.
const char kServerPreface[] = "\x00\x00\x00\x04\x00\x00\x00\x00\x00";

class Handler : public KvH2StreamHandler {
public:
    Handler(KvH2Session& h2, bool consume) : m_h2(h2), m_consume(consume) {}
    void onHead(int32_t stream, int status, KvH2Fields const&) override {
        FUZZ_CHECK(ends[stream] == 0);
        FUZZ_CHECK(status >= 100 && status <= 999);
    }
    void onData(int32_t stream, char const*, size_t length) override {
        FUZZ_CHECK(ends[stream] == 0);
        if (m_consume) m_h2.consumed(stream, length);
    }
    void onEnd(int32_t stream, KvH2Fields const&) override { ++ends[stream]; }
    void onAbort(int32_t stream, Abort why, uint32_t) override {
        FUZZ_CHECK(why >= Reset && why <= Malformed);
        ++ends[stream];
    }
    std::map<int32_t, int> ends;

private:
    KvH2Session& m_h2;
    bool m_consume;
};

class Body : public KvH2BodySource {
public:
    long read(char* buf, size_t length, bool& last) override {
        size_t n = std::min(length, m_left);
        std::fill(buf, buf + n, 'b');
        m_left -= n;
        last = m_left == 0;
        return static_cast<long>(n);
    }

private:
    size_t m_left = 100000;
};

// Takes all the output the session has, as a connection that never blocks would.
void drain(KvH2Session& h2) {
    for (int i = 0; i < 1000 && h2.wantsWrite(); ++i) {
        char const* out = nullptr;
        size_t n = h2.takeOutput(out);
        if (n == 0) break;
        FUZZ_CHECK(out != nullptr);
        h2.sent(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider in(data, size);
    size_t const piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
    bool const consume = in.ConsumeBool();
    std::string const bytes = in.ConsumeRemainingBytesAsString();

    KvH2Session h2;
    Handler handler(h2, consume);
    Body body;
    KvH2Fields fields = {{"accept", "*/*"}};
    int32_t ids[3] = {h2.submit("GET", "https", "h", "/a", fields, nullptr, &handler),
                      h2.submit("POST", "https", "h", "/b", fields, &body, &handler),
                      h2.submit("GET", "https", "h", "/c", {}, nullptr, &handler)};
    for (int32_t id : ids) FUZZ_CHECK(id > 0);
    drain(h2);
    h2.receive(kServerPreface, sizeof(kServerPreface) - 1);
    for (size_t at = 0; at < bytes.size() && !h2.failed(); at += piece) {
        h2.receive(bytes.data() + at, std::min(piece, bytes.size() - at));
        drain(h2);
    }
    if (h2.failed()) {
        FUZZ_CHECK(!h2.wantsRead());
        FUZZ_CHECK(h2.submit("GET", "https", "h", "/", {}, nullptr, &handler) ==
                   KvH2Session::NotAllowed);
    }
    drain(h2);
    h2.endOfInput();
    for (int32_t id : ids) FUZZ_CHECK(handler.ends[id] == 1);
    for (auto const& e : handler.ends) FUZZ_CHECK(e.second == 1);
    return 0;
}
