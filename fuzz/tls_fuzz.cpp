// The TLS client handshake of KvSocket::startTls against a loopback peer that answers
// the ClientHello with random bytes (often starting like a real TLS record, so that the
// record and handshake parsers are reached), then half-closes. The handshake must end,
// never as a success, with one of the TLS codes or a time-out, and the socket must be
// closed afterwards.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "net/KvSocket.h"

using namespace QZ_HTTP;

namespace {

// The peer always half-closes after its reply, so this only bounds a fault.
const unsigned int kTimeOut = 10;

// A TLS record header: type, version 3.x, and the length of what follows.
std::string recordHeader(unsigned char type, size_t length) {
    std::string h;
    h += static_cast<char>(type);
    h += '\x03';
    h += '\x03';
    h += static_cast<char>((length >> 8) & 0xFF);
    h += static_cast<char>(length & 0xFF);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool framed = in.ConsumeBool();
    bool verify = in.ConsumeBool();
    unsigned char type = in.ConsumeBool() ? 22 : in.ConsumeIntegral<unsigned char>();
    std::string body = in.ConsumeRemainingBytesAsString();
    // Framed: the bytes as the body of one record (a handshake record, mostly).
    std::string reply = framed ? recordHeader(type, body.size()) + body : body;

    qzfuzz::LoopbackPeer peer({reply}, false);
    KvSocket* s = KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
    FUZZ_CHECK(s != nullptr);
    s->setTimeOut(kTimeOut);
    FUZZ_CHECK(s->Connect("127.0.0.1", peer.port()) == 1);
    int ok = s->startTls("localhost", "", verify ? 1 : 0);
    int code = 0;
    s->getLastError(code);
    FUZZ_CHECK(ok == 0);
    FUZZ_CHECK(code == KvSocket::ErrTlsHandshake || code == KvSocket::ErrTlsCertificate ||
               code == KvSocket::ErrTimeout);
    FUZZ_CHECK(s->getDescriptor() == -1);
    s->release();
    peer.stop();
    return 0;
}
