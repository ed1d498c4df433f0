// The plain and chunked body streams read from one end of a socket pair while
// a writer thread feeds the fuzz bytes into the other end. The same bytes are
// fed whole, in pieces of random size and one byte at a time: the stream must
// hand out the same bytes and end in the same states each time.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputSocketStream.h"

using namespace QZ_HTTP;

namespace {

// Feeds of more than this many bytes are cut: the byte-by-byte run must stay fast.
const size_t kMaxWire = 16 * 1024;
// Ring sizes from tiny (every read wraps) to the connection's 4096.
const int kMaxRing = 4096;
// Reads of a ring's worth or more go from the socket straight into the reader's buffer.
const int kMaxBlock = 3 * kMaxRing;
// Time-out given to the socket in some runs, so that its polling path is taken;
// the writer always closes, so it never strikes.
const unsigned int kTimeOut = 10;

struct Outcome {
    std::string bytes;
    int eof, bad, fail, timeout;
};

enum class ReadBy { Blocks, Bytes, Mixed };

struct Setup {
    bool chunked;
    int length;
    int ring;
    unsigned int timeOut;
    std::vector<int> blocks;  // read sizes, cycled
};

// Reads the body as the downloader does, in blocks, until the end or a break; or
// byte by byte with get(); or alternating read, get, peek, putback and getline.
Outcome readStream(KvInputStream& in, Setup const& s, ReadBy how) {
    Outcome o;
    std::vector<char> buf(kMaxBlock + 1);
    size_t k = 0;
    if (how == ReadBy::Bytes) {
        for (int c = in.get(); c != -1; c = in.get()) o.bytes += static_cast<char>(c);
    } else {
        while (!in.eof() && !in.bad() && !in.fail()) {
            int n = s.blocks.empty() ? 1024 : s.blocks[k++ % s.blocks.size()];
            if (how == ReadBy::Mixed && n % 5 == 0) {
                // A byte that peek shows is handed out next, also when the body broke
                // right after it.
                int c = in.peek();
                if (c == -1) break;
                FUZZ_CHECK(in.get() == c);
                in.putback(static_cast<char>(c));
                in.putback('x');  // ignored: one character is held already
                FUZZ_CHECK(in.get() == c);
                o.bytes += static_cast<char>(c);
                continue;
            }
            if (how == ReadBy::Mixed && n % 7 == 0) {
                // getline consumes its delimiter without storing it. The terminator
                // tells which happened: after a delimiter it sits at gcount - 1 and the
                // byte at gcount keeps its filler; otherwise it sits at gcount.
                std::fill(buf.begin(), buf.end(), '\x55');
                in.getline(buf.data(), n, '\n');
                int got = in.gcount();
                FUZZ_CHECK(got >= 0 && got < n);
                bool delimiter = buf[got] != '\0';
                if (delimiter) FUZZ_CHECK(got > 0 && buf[got - 1] == '\0');
                o.bytes.append(buf.data(), static_cast<size_t>(delimiter ? got - 1 : got));
                if (delimiter) o.bytes += '\n';
                continue;
            }
            in.read(buf.data(), n);
            int got = in.gcount();
            FUZZ_CHECK(got >= 0 && got <= n);
            o.bytes.append(buf.data(), static_cast<size_t>(got));
        }
    }
    o.eof = in.eof();
    o.bad = in.bad();
    o.fail = in.fail();
    o.timeout = in.isTimeout();
    // Once broken or at its end, a stream hands out nothing more.
    if (o.bad || o.eof) {
        char c;
        in.read(&c, 1);
        FUZZ_CHECK(in.gcount() == 0);
        FUZZ_CHECK(in.get() == -1);
    }
    return o;
}

Outcome run(std::string const& wire, std::vector<size_t> const& pieces, Setup const& s,
            ReadBy how) {
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    KvSocket* sock = qzfuzz::socketOnDescriptor(sv[0]);
    sock->setTimeOut(s.timeOut);
    Outcome o;
    {
        qzfuzz::PieceWriter writer(sv[1], wire, pieces);
        KvInputSocketStream* in = s.chunked ? new KvChunkedInputSocketStream(sock, s.length, s.ring)
                                            : new KvInputSocketStream(sock, s.length, s.ring);
        o = readStream(*in, s, how);
        // The stream read nothing from the socket after its end; the writer may be
        // blocked on a full socket, so the socket must go before the writer is joined.
        delete in;
        sock->release();
    }
    return o;
}

void checkSame(Outcome const& a, Outcome const& b) {
    FUZZ_CHECK(a.bytes == b.bytes);
    FUZZ_CHECK(a.eof == b.eof && a.bad == b.bad && a.fail == b.fail && a.timeout == b.timeout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Setup s;
    s.chunked = fdp.ConsumeBool();
    // Mostly small or absent lengths, sometimes any int (negative ones included).
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            s.length = 0;
            break;
        case 1:
            s.length = fdp.ConsumeIntegralInRange<int>(1, 64);
            break;
        case 2:
            s.length = fdp.ConsumeIntegralInRange<int>(1, static_cast<int>(kMaxWire));
            break;
        default:
            s.length = fdp.ConsumeIntegral<int>();
            break;
    }
    s.ring = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int>(-1, 32)
                               : fdp.ConsumeIntegralInRange<int>(33, kMaxRing);
    s.timeOut = fdp.ConsumeBool() ? kTimeOut : 0;
    int nBlocks = fdp.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < nBlocks; ++i)
        s.blocks.push_back(fdp.ConsumeIntegralInRange<int>(1, kMaxBlock));
    std::vector<size_t> pieces;
    int nPieces = fdp.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < nPieces; ++i) pieces.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 700));
    std::string wire = fdp.ConsumeRemainingBytesAsString();
    if (wire.size() > kMaxWire) wire.resize(kMaxWire);

    Outcome whole = run(wire, {}, s, ReadBy::Blocks);
    if (getenv("QZFUZZ_DEBUG"))
        fprintf(
            stderr,
            "chunked %d length %d ring %d timeout %u wire %s -> bytes %s eof %d bad %d fail %d\n",
            s.chunked, s.length, s.ring, s.timeOut, qzfuzz::hex(wire).c_str(),
            qzfuzz::hex(whole.bytes).c_str(), whole.eof, whole.bad, whole.fail);
    checkSame(whole, run(wire, pieces, s, ReadBy::Blocks));
    checkSame(whole, run(wire, {1}, s, ReadBy::Blocks));

    // Byte by byte with get(), and mixed calls: the same bytes and states, a broken body
    // included (every byte before the break comes out).
    for (ReadBy how : {ReadBy::Bytes, ReadBy::Mixed}) {
        Outcome other = run(wire, how == ReadBy::Bytes ? std::vector<size_t>{1} : pieces, s, how);
        checkSame(whole, other);
    }

    FUZZ_CHECK(!whole.timeout);  // the writer always closes
    bool badSetup = s.ring < KvInputSocketStream::kMinSize || s.length < 0;
    if (badSetup) {
        FUZZ_CHECK(whole.fail && whole.bad && whole.eof && whole.bytes.empty());
        return 0;
    }
    FUZZ_CHECK(!whole.fail);
    FUZZ_CHECK(whole.eof || whole.bad);
    // The body the stream must hand out: exactly the announced length, or everything up
    // to the close; for the chunked coding what a reference decoder makes of the bytes.
    std::string body;
    bool sound;
    if (!s.chunked) {
        size_t want = s.length > 0 ? static_cast<size_t>(s.length) : wire.size();
        sound = wire.size() >= want;
        body = wire.substr(0, want);
    } else {
        sound = qzfuzz::decodeChunked(wire, KvChunkedInputSocketStream::kMaxLine, body);
    }
    FUZZ_CHECK(whole.bad == !sound);
    // A broken body shows every byte sent as body before the break, and no other.
    FUZZ_CHECK(whole.bytes == body);
    FUZZ_CHECK(whole.eof);
    return 0;
}
