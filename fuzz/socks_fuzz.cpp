// The SOCKS 4 and 5 handshakes of KvSocketS::Connect against random replies of
// a loopback proxy: the first connection answers the SOCKS 4 request, the
// second the SOCKS 5 exchange. A model written here tells what the client must
// send, whether the tunnel must stand and which bytes it must then carry.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "net/KvSocketS.h"

using namespace QZ_HTTP;

namespace {

// Destination port, written big-endian into the requests.
const unsigned short kPort = 0x1F90;
// The replies always end with a close, so this never strikes; it only bounds a fault.
const unsigned int kHandshakeTimeOut = 10;

struct Expected {
    bool tunnel = false;
    std::string sent[2];  // what the client sends on each connection
    int connections = 0;
    std::string rest;  // bytes after the handshake, for the tunnel
};

std::string portBytes() { return std::string{char(kPort >> 8), char(kPort & 0xFF)}; }

Expected model(std::string const& r1, std::string const& r2, std::string const& user,
               std::string const& password, std::string const& name, bool resolved) {
    Expected e;
    std::string const ip("\x7f\x00\x00\x01", 4);
    e.connections = 1;
    e.sent[0] = std::string("\x04\x01", 2) + portBytes() +
                (resolved ? ip : std::string("\x00\x00\x00\x01", 4)) + std::string(1, '\0');
    if (!resolved) e.sent[0] += name + std::string(1, '\0');
    if (r1.size() >= 8 && (r1[0] == 0 || r1[0] == 4) && r1[1] == 90) {
        e.tunnel = true;
        e.rest = r1.substr(8);
        return e;
    }
    e.connections = 2;
    bool withPassword = !user.empty() && !password.empty();
    std::string& s = e.sent[1];
    s = std::string("\x05\x01", 2) + char(withPassword ? 2 : 0);
    if (r2.size() < 2 || r2[0] != 5) return e;
    size_t at = 2;
    if (r2[1] == 2) {
        if (!withPassword || user.size() > 255 || password.size() > 255) return e;
        s += std::string(1, '\x01') + char(user.size()) + user + char(password.size()) + password;
        if (r2.size() < at + 2 || r2[at + 1] != 0) return e;
        at += 2;
    } else if (r2[1] != 0) {
        return e;
    }
    s += std::string("\x05\x01\x00", 3);
    s += resolved ? std::string(1, '\x01') + ip : std::string(1, '\x03') + char(name.size()) + name;
    s += portBytes();
    if (r2.size() < at + 5 || r2[at] != 5 || r2[at + 1] != 0) return e;
    size_t total = 0;
    switch (static_cast<unsigned char>(r2[at + 3])) {
        case 1:
            total = 10;
            break;
        case 3:
            total = 7 + static_cast<unsigned char>(r2[at + 4]);
            break;
        case 4:
            total = 22;
            break;
        default:
            return e;
    }
    if (r2.size() < at + total) return e;
    e.tunnel = true;
    e.rest = r2.substr(at + total);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const namesAllowed = qzfuzz::onlyLoopback();
    FuzzedDataProvider fdp(data, size);
    std::string user = fdp.ConsumeRandomLengthString(300);
    std::string password = fdp.ConsumeRandomLengthString(300);
    user = user.substr(0, user.find('\0'));
    password = password.substr(0, password.find('\0'));
    // A name that does not resolve goes to the proxy (SOCKS 4a, SOCKS 5 type 3); it
    // is looked up first, which is harmless only inside a private network.
    std::string name = "127.0.0.1";
    bool resolved = true;
    int destination = fdp.ConsumeIntegralInRange<int>(0, 3);
    if (namesAllowed) {
        switch (destination) {
            case 1:
                name = "no-such-host.invalid";
                resolved = false;
                break;
            case 2:
                name = std::string(255, 'n');
                resolved = false;
                break;
            case 3:
                name = std::string(256, 'n');
                resolved = false;
                break;
            default:
                break;
        }
    }
    std::string r1 = fdp.ConsumeRandomLengthString(64);
    std::string r2 = fdp.ConsumeRemainingBytesAsString();

    qzfuzz::LoopbackPeer proxy({r1, r2}, false);
    KvSocketS* s = new KvSocketS("127.0.0.1", proxy.port(), user.c_str(), password.c_str());
    s->setHandshakeTimeOut(kHandshakeTimeOut);
    int ok = s->Connect(name.c_str(), kPort);
    if (getenv("QZFUZZ_DEBUG"))
        fprintf(stderr, "user %s password %s name %s r1 %s r2 %s -> %d\n",
                qzfuzz::hex(user).c_str(), qzfuzz::hex(password).c_str(), name.c_str(),
                qzfuzz::hex(r1).c_str(), qzfuzz::hex(r2).c_str(), ok);
    int code = 0;
    s->getLastError(code);

    if (name.size() > KvSocketS::kMaxNameLength) {
        // Too long for a request: refused before any connection.
        FUZZ_CHECK(ok == 0 && code == KvSocketS::ErrSocksGeneral && s->isTunnelReady() == 0);
        s->release();
        proxy.stop();
        FUZZ_CHECK(proxy.connections() == 0);
        return 0;
    }
    Expected e = model(r1, r2, user, password, name, resolved);
    FUZZ_CHECK(ok == (e.tunnel ? 1 : 0));
    FUZZ_CHECK(s->isTunnelReady() == ok);
    std::string carried;
    if (ok) {
        FUZZ_CHECK(code == 0);
        // The tunnel carries exactly the bytes after the handshake replies, both ways.
        char buf[4096];
        for (;;) {
            int n = s->recv(buf, sizeof buf, 0, 0);
            FUZZ_CHECK(n >= 0);
            if (n == 0) break;
            carried.append(buf, static_cast<size_t>(n));
        }
        FUZZ_CHECK(carried == e.rest);
        FUZZ_CHECK(s->send("ping", 4, 1, 0) == 4);
    } else {
        FUZZ_CHECK(code == KvSocketS::ErrSocksGeneral);
        // Without a tunnel nothing passes.
        FUZZ_CHECK(s->send("x", 1, 1, 0) == 0);
        s->getLastError(code);
        FUZZ_CHECK(code == KvSocketS::ErrSocksNoTunnel);
    }
    s->release();
    proxy.stop();
    FUZZ_CHECK(proxy.connections() == e.connections);
    for (int i = 0; i < e.connections; ++i) {
        std::string got = proxy.received(static_cast<size_t>(i));
        std::string want = e.sent[i];
        if (ok && i == e.connections - 1) want += "ping";
        // A reset may lose the last bytes the client sent (see wasReset).
        if (proxy.wasReset(static_cast<size_t>(i)) && want.compare(0, got.size(), got) == 0)
            continue;
        if (got != want) {
            fprintf(stderr, "connection %d: sent %s, expected %s\n", i, qzfuzz::hex(got).c_str(),
                    qzfuzz::hex(want).c_str());
            FUZZ_CHECK(got == want);
        }
    }
    return 0;
}
