#include "net/KvSocketS.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "net/KvAwait.h"

namespace QZ_HTTP {

namespace {

const int kSocks4 = 4;
const int kSocks5 = 5;
const unsigned char kCommandConnect = 1;

const unsigned char kSocks4Granted = 90;
const unsigned char kSocks4CantConnect = 92;
const unsigned char kSocks4AccessDenied = 93;

const unsigned char kMethodNone = 0;
const unsigned char kMethodUserPassword = 2;
const unsigned char kUserPasswordVersion = 1;

const unsigned char kAddressIPv4 = 1;
const unsigned char kAddressName = 3;
const unsigned char kAddressIPv6 = 4;
// Highest SOCKS 5 reply code that RFC 1928 defines.
const unsigned char kSocks5LastReply = 8;

// A SOCKS 4a request is the longest: 9 fixed bytes, the name and its 0 byte.
const unsigned int kMaxRequestLength = 10 + KvSocketS::kMaxNameLength;
// Version, two length bytes, user name and password.
const unsigned int kMaxCredentialsLength = 3 + 2 * KvSocketS::kMaxCredentialLength;
// Version, reply, reserved, type, the name length byte and name, port.
const unsigned int kMaxV5ReplyLength = 7 + 255;
// The part of a SOCKS 5 reply that tells how long the rest is: the fixed
// four bytes and the first address byte (the name length for type 3).
const unsigned int kV5ReplyHeadLength = 5;

// Codes from here up belong to the plain socket, which names them.
const int kFirstPlainCode = KvSocketS::ErrSocksGeneral + 1;

// Messages of the codes -51 to -63, indexed by -51 - code.
char const* const kSocksMessages[] = {
    "General SockS Proxy failure",
    "Connection to host through proxy was not built",
    "can't connect to host through proxy",
    "Access denied (Username/Password error?)",
    "connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused",
    "TTL expired",
    "Command not supported",
    "Address type not supported",
    "No acceptable authentication methods",
    "authentication failed",
};

// Maps a SOCKS 5 reply code (1 to 8) to the stored error code.
const int kSocks5Errors[] = {
    KvSocketS::ErrSocksGeneral,        KvSocketS::ErrSocksRuleset,
    KvSocketS::ErrSocksNetUnreachable, KvSocketS::ErrSocksHostUnreachable,
    KvSocketS::ErrSocksRefused,        KvSocketS::ErrSocksTtlExpired,
    KvSocketS::ErrSocksCommand,        KvSocketS::ErrSocksAddressType,
};

void putPort(unsigned char* out, unsigned short port) {
    out[0] = static_cast<unsigned char>(port >> 8);
    out[1] = static_cast<unsigned char>(port & 0xFF);
}

}  // namespace

// Where the tunnel leads: an IPv4 address when the name resolved here,
// else the name itself for the proxy to resolve.
struct KvSocketS::Destination {
    int resolved;
    unsigned char address[4];  // network byte order
    char const* name;
    unsigned int nameLength;
    unsigned short port;
};

KvSocketS::KvSocketS(char const* proxyHost, unsigned short proxyPort, char const* proxyUser,
                     char const* proxyPassword)
    : m_proxyHost(proxyHost),
      m_proxyPort(proxyPort),
      m_user(proxyUser),
      m_password(proxyPassword),
      m_tunnelReady(0),
      m_version(0),
      m_handshakeTimeOut(kHandshakeTimeOut),
      m_callerTimeOut(0),
      m_versionChoice(0),
      m_remoteName(0) {}

KvSocketS::~KvSocketS() {}

int KvSocketS::getLastError(int& code) {
    int stored = lastErrorCode();
    if (stored >= kFirstPlainCode) return KvSocket::getLastError(code);
    if (stored < ErrSocksAuthFailed) {
        stored = ErrFatal;
        setLastErrorCode(stored);
    }
    code = stored;
    return 1;
}

int KvSocketS::getLastError(KvSimpleString& text) {
    int code = 0;
    getLastError(code);
    if (code >= kFirstPlainCode) return KvSocket::getLastError(text);
    text = kSocksMessages[ErrSocksGeneral - code];
    return 1;
}

int KvSocketS::Connect(char const* host, unsigned short port) {
    return runBlocking(connectAsync(host, port));
}

int KvSocketS::send(void const* buffer, int length, int whole, int flags) {
    return runBlocking(sendAsync(buffer, length, whole, flags));
}

int KvSocketS::recv(void* buffer, int length, int whole, int flags) {
    return runBlocking(recvAsync(buffer, length, whole, flags));
}

int KvSocketS::recvPaced(void* buffer, int length, int pace) {
    return runBlocking(recvPacedAsync(buffer, length, pace));
}

int KvSocketS::peekAvailable(void* buffer, int length) {
    return runBlocking(peekAvailableAsync(buffer, length));
}

int KvSocketS::startTls(char const* host, char const* caFile, int verifyPeer) {
    return runBlocking(startTlsAsync(host, caFile, verifyPeer));
}

KvTask<int> KvSocketS::sendAsync(void const* buffer, int length, int whole, int flags) {
    if (!m_tunnelReady) {
        setLastErrorCode(ErrSocksNoTunnel);
        co_return 0;
    }
    co_return co_await KvSocket::sendAsync(buffer, length, whole, flags);
}

KvTask<int> KvSocketS::recvAsync(void* buffer, int length, int whole, int flags) {
    if (!m_tunnelReady) {
        setLastErrorCode(ErrSocksNoTunnel);
        co_return 0;
    }
    co_return co_await KvSocket::recvAsync(buffer, length, whole, flags);
}

KvTask<int> KvSocketS::recvPacedAsync(void* buffer, int length, int pace) {
    if (!m_tunnelReady) {
        setLastErrorCode(ErrSocksNoTunnel);
        co_return 0;
    }
    co_return co_await KvSocket::recvPacedAsync(buffer, length, pace);
}

KvTask<int> KvSocketS::peekAvailableAsync(void* buffer, int length) {
    if (!m_tunnelReady) {
        setLastErrorCode(ErrSocksNoTunnel);
        co_return 0;
    }
    co_return co_await KvSocket::peekAvailableAsync(buffer, length);
}

KvTask<int> KvSocketS::startTlsAsync(char const* host, char const* caFile, int verifyPeer) {
    if (!m_tunnelReady) {
        setLastErrorCode(ErrSocksNoTunnel);
        co_return 0;
    }
    int ok = co_await KvSocket::startTlsAsync(host, caFile, verifyPeer);
    if (!ok) m_tunnelReady = 0;  // the socket is closed
    co_return ok;
}

int KvSocketS::setTimeOut(unsigned int seconds) {
    m_callerTimeOut = seconds;
    return KvSocket::setTimeOut(seconds);
}

// With the caller's time-out set, the whole of Connect (both connections to the proxy and
// every step of both handshakes) ends within it, and the tunnel gets it back afterwards.
// Without one, the handshake's time-out stays on the tunnel as it always has.
KvTask<int> KvSocketS::connectAsync(char const* host, unsigned short port) {
    long long const callerDeadline = getDeadline();
    if (m_callerTimeOut) {
        long long end = KvTransport::nowMs() + static_cast<long long>(m_callerTimeOut) * 1000;
        if (end < callerDeadline) setDeadline(end);
    }
    int result = co_await _openTunnel(host, port);
    setDeadline(callerDeadline);
    if (m_callerTimeOut) KvSocket::setTimeOut(m_callerTimeOut);
    co_return result;
}

// Tries SOCKS 4 on one connection to the proxy, then SOCKS 5 on a second (or the one
// version chosen).
KvTask<int> KvSocketS::_openTunnel(char const* host, unsigned short port) {
    // A reconnection starts without a tunnel until its handshake succeeds.
    m_tunnelReady = 0;
    Destination dest;
    int const destined = co_await _resolveDestination(host, port, dest);
    if (!destined) {
        close();
        setLastErrorCode(ErrSocksGeneral);
        setConnectFailure(ConnectOther);
        co_return 0;
    }
    int const reached = co_await _connectProxy();
    if (!reached) {
        close();
        co_return 0;
    }
    bool done = false;
    if (m_versionChoice != kSocks5) {
        m_version = kSocks4;
        done = co_await _handshakeV4(dest);
    }
    if (!done && m_versionChoice != kSocks4) {
        // The first connection is still fresh when SOCKS 4 was not tried.
        bool fresh = m_versionChoice == kSocks5;
        if (!fresh) close();
        m_version = kSocks5;
        done = fresh || co_await _connectProxy();
        if (done) done = co_await _authenticationV5();
        if (done) done = co_await _handshakeV5(dest);
    }
    if (!done) {
        close();
        setLastErrorCode(ErrSocksGeneral);
        // The proxy was reached: it is the proxy that could not (or would not) connect.
        if (getConnectFailure() == ConnectOk) setConnectFailure(ConnectOther);
        co_return 0;
    }
    m_tunnelReady = 1;
    setLastErrorCode(ErrNone);
    co_return 1;
}

// Resolves the host here, IPv4 only, as SOCKS 4 needs; getaddrinfo keeps its
// result per call, so two downloads on two threads do not share it. A name
// that does not resolve goes to the proxy, which takes at most 255 bytes.
KvTask<int> KvSocketS::_resolveDestination(char const* host, unsigned short port,
                                           Destination& dest) {
    dest.resolved = 0;
    dest.name = host ? host : "";
    dest.nameLength = static_cast<unsigned int>(strlen(dest.name));
    dest.port = port;
    if (dest.nameLength == 0) co_return 0;
    if (m_remoteName) {
        dest.resolved = inet_pton(AF_INET, dest.name, dest.address) == 1;
        co_return dest.resolved || dest.nameLength <= kMaxNameLength;
    }
    std::shared_ptr<KvLookup> lookup = std::make_shared<KvLookup>();
    lookup->host = dest.name;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    // Under an event loop the wait for the lookup ends with the caller's time-out.
    long long const callerDeadline = getDeadline();
    long long deadline = callerDeadline;
    if (m_callerTimeOut) {
        long long end = KvTransport::nowMs() + static_cast<long long>(m_callerTimeOut) * 1000;
        if (end < deadline) deadline = end;
    }
    int const looked = co_await KvResolve{lookup.get(), deadline};
    if (looked && lookup->status == 0 && lookup->list != nullptr) {
        struct sockaddr_in const* in =
            reinterpret_cast<struct sockaddr_in const*>(lookup->list->ai_addr);
        memcpy(dest.address, &in->sin_addr.s_addr, 4);
        dest.resolved = 1;
    }
    co_return dest.resolved || dest.nameLength <= kMaxNameLength;
}

// The connect to the proxy waits by the caller's time-out (none: as long as the kernel
// lets it), not by a handshake time-out an earlier attempt left on the socket.
KvTask<int> KvSocketS::_connectProxy() {
    KvSocket::setTimeOut(m_callerTimeOut);
    co_return co_await KvSocket::connectAsync(m_proxyHost.c_str(), m_proxyPort) != 0;
}

KvTask<int> KvSocketS::_sendAll(unsigned char const* data, unsigned int length) {
    co_return co_await KvSocket::sendAsync(data, static_cast<int>(length), 1, 0) ==
        static_cast<int>(length);
}

KvTask<int> KvSocketS::_recvAll(unsigned char* data, unsigned int length) {
    co_return co_await KvSocket::recvAsync(data, static_cast<int>(length), 1, 0) ==
        static_cast<int>(length);
}

// SOCKS 4 CONNECT with an empty user id; 4a carries the name after it.
KvTask<int> KvSocketS::_handshakeV4(Destination const& dest) {
    static const unsigned char kUnresolved[4] = {0, 0, 0, 1};
    unsigned char request[kMaxRequestLength];
    request[0] = kSocks4;
    request[1] = kCommandConnect;
    putPort(request + 2, dest.port);
    memcpy(request + 4, dest.resolved ? dest.address : kUnresolved, 4);
    request[8] = 0;
    unsigned int length = 9;
    if (!dest.resolved) {
        memcpy(request + length, dest.name, dest.nameLength);
        length += dest.nameLength;
        request[length++] = 0;
    }
    int const sent = co_await _sendAll(request, length);
    if (!sent) co_return 0;

    KvSocket::setTimeOut(_handshakeWait());
    unsigned char reply[8];
    int const replied = co_await _recvAll(reply, sizeof(reply));
    if (!replied) co_return 0;
    co_return checkResult(reinterpret_cast<char*>(reply));
}

// SOCKS 5 CONNECT by IPv4 address or, unresolved, by name.
KvTask<int> KvSocketS::_handshakeV5(Destination const& dest) {
    unsigned char request[kMaxRequestLength];
    request[0] = kSocks5;
    request[1] = kCommandConnect;
    request[2] = 0;
    unsigned int length = 4;
    if (dest.resolved) {
        request[3] = kAddressIPv4;
        memcpy(request + length, dest.address, 4);
        length += 4;
    } else {
        request[3] = kAddressName;
        request[length++] = static_cast<unsigned char>(dest.nameLength);
        memcpy(request + length, dest.name, dest.nameLength);
        length += dest.nameLength;
    }
    putPort(request + length, dest.port);
    length += 2;
    int const sent = co_await _sendAll(request, length);
    if (!sent) co_return 0;

    KvSocket::setTimeOut(_handshakeWait());
    co_return co_await _recvV5Reply();
}

// Reads the reply whole, its length set by the address type, so that no
// byte of it is left for the reader of the tunnelled data.
KvTask<int> KvSocketS::_recvV5Reply() {
    unsigned char reply[kMaxV5ReplyLength];
    int const replied = co_await _recvAll(reply, kV5ReplyHeadLength);
    if (!replied) co_return 0;
    if (!checkResult(reinterpret_cast<char*>(reply))) co_return 0;
    unsigned int total = 0;
    switch (reply[3]) {
        case kAddressIPv4:
            total = 4 + 4 + 2;
            break;
        case kAddressName:
            total = 4 + 1 + reply[4] + 2;
            break;
        case kAddressIPv6:
            total = 4 + 16 + 2;
            break;
        default:
            co_return 0;
    }
    co_return co_await _recvAll(reply + kV5ReplyHeadLength, total - kV5ReplyHeadLength);
}

bool KvSocketS::authenticationV5() { return runBlocking(_authenticationV5()) != 0; }

KvTask<int> KvSocketS::_authenticationV5() {
    bool withPassword = !m_user.empty() && !m_password.empty();
    unsigned char greeting[3] = {kSocks5, 1, withPassword ? kMethodUserPassword : kMethodNone};
    int const greeted = co_await _sendAll(greeting, sizeof(greeting));
    if (!greeted) {
        setLastErrorCode(ErrSocksNoMethod);
        co_return 0;
    }
    KvSocket::setTimeOut(_handshakeWait());
    unsigned char choice[2];
    int const chosen = co_await _recvAll(choice, sizeof(choice));
    if (!chosen || choice[0] != kSocks5) {
        setLastErrorCode(ErrSocksNoMethod);
        co_return 0;
    }
    if (choice[1] == kMethodNone) co_return 1;
    if (choice[1] != kMethodUserPassword) {
        setLastErrorCode(ErrSocksNoMethod);
        co_return 0;
    }
    // The proxy may pick method 2 although it was not offered: only send
    // credentials that exist and fit their length bytes.
    unsigned int userLength = m_user.length();
    unsigned int passwordLength = m_password.length();
    if (userLength == 0 || passwordLength == 0 || userLength > kMaxCredentialLength ||
        passwordLength > kMaxCredentialLength) {
        setLastErrorCode(ErrSocksAuthFailed);
        co_return 0;
    }
    unsigned char credentials[kMaxCredentialsLength];
    unsigned int length = 0;
    credentials[length++] = kUserPasswordVersion;
    credentials[length++] = static_cast<unsigned char>(userLength);
    memcpy(credentials + length, m_user.c_str(), userLength);
    length += userLength;
    credentials[length++] = static_cast<unsigned char>(passwordLength);
    memcpy(credentials + length, m_password.c_str(), passwordLength);
    length += passwordLength;

    unsigned char status[2];
    bool exchanged = co_await _sendAll(credentials, length);
    if (exchanged) exchanged = co_await _recvAll(status, sizeof(status));
    if (!exchanged || status[1] != 0) {
        setLastErrorCode(ErrSocksAuthFailed);
        co_return 0;
    }
    co_return 1;
}

bool KvSocketS::checkResult(char* reply) {
    unsigned char const* r = reinterpret_cast<unsigned char const*>(reply);
    if (m_version == kSocks4) {
        if ((r[0] == 0 || r[0] == kSocks4) && r[1] == kSocks4Granted) return true;
        int code = ErrSocksGeneral;
        if (r[0] == 0 || r[0] == kSocks4) {
            if (r[1] == kSocks4CantConnect) code = ErrSocksCantConnect;
            if (r[1] == kSocks4AccessDenied) code = ErrSocksAccessDenied;
        }
        setLastErrorCode(code);
        return false;
    }
    if (m_version == kSocks5) {
        if (r[0] != kSocks5 || r[1] > kSocks5LastReply) {
            setLastErrorCode(ErrSocksGeneral);
            return false;
        }
        if (r[1] == 0) return true;
        setLastErrorCode(kSocks5Errors[r[1] - 1]);
        return false;
    }
    setLastErrorCode(ErrFatal);
    return false;
}

// Sends a CONNECT to 127.0.0.1:80 in the given version on a socket of its
// own and tells whether the proxy answered in that version.
int KvSocketS::checkVersion(int version) {
    KvSocket* probe = KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
    int result = 0;
    if (probe) {
        unsigned char request[9] = {
            static_cast<unsigned char>(version & 0xFF), 1, 0, 80, 127, 0, 0, 1, 0};
        unsigned char reply[2];
        // The caller's time-out bounds the connect, as in Connect, the handshake's the rest.
        probe->setTimeOut(m_callerTimeOut);
        bool connected = probe->Connect(m_proxyHost.c_str(), m_proxyPort) != 0;
        probe->setTimeOut(_handshakeWait());
        if (connected &&
            probe->send(request, sizeof(request), 1, 0) == static_cast<int>(sizeof(request)) &&
            probe->recv(reply, sizeof(reply), 1, 0) == static_cast<int>(sizeof(reply))) {
            if (version == kSocks4 && reply[0] == 0) result = kSocks4;
            if (version == kSocks5 && reply[0] == kSocks5) result = kSocks5;
        }
        probe->release();
    }
    if (result == 0) setLastErrorCode(ErrSocksGeneral);
    return result;
}

}  // namespace QZ_HTTP
