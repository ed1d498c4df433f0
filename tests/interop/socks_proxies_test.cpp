// Downloads from nginx through real SOCKS proxies on loopback: dante-server
// (SOCKS 4, SOCKS 5 without authentication, SOCKS 5 with user name and
// password checked against a system account) and microsocks (SOCKS 5 only,
// with and without -u/-P), and wrong credentials ending the connection. https
// runs TLS end to end over each of these tunnels to nginx's TLS port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "net/KvSocketS.h"
#include "support/Nginx.h"
#include "support/PeerProcess.h"
#include "support/TestCertificates.h"

using namespace QZ_HTTP;

namespace {

const unsigned int kTimeOut = 5;
// Proxies start in milliseconds; this bounds a start that went wrong.
const int kStartWaitMs = 5000;
// Attempts with another port when the port picked was taken in between.
const int kStartAttempts = 3;

// The system account that dante checks for SOCKS 5 user name and password.
char const* const kSocksUser = "qzhttp-socks";
char const* const kSocksPassword = "Socks5-Pass.word";
// Serialises the account's creation between test programs running at once.
char const* const kUserLockFile = "/tmp/qzhttp-socks-user.lock";

// Makes the dedicated account (no home, no login shell) when it is missing
// and sets its password; false with a reason when that is not possible.
bool ensureSocksUser(std::string& why) {
    if (geteuid() != 0) {
        why = "creating the SOCKS test account needs root";
        return false;
    }
    int lock = open(kUserLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        why = "cannot lock " + std::string(kUserLockFile);
        if (lock >= 0) close(lock);
        return false;
    }
    bool ok = true;
    if (getpwnam(kSocksUser) == nullptr) {
        std::string command =
            std::string("useradd -M -r -s /usr/sbin/nologin ") + kSocksUser + " 2>&1";
        ok = std::system(command.c_str()) == 0;
        if (!ok) why = "useradd failed";
    }
    if (ok) {
        FILE* p = popen("chpasswd", "w");
        ok = p != nullptr && std::fprintf(p, "%s:%s\n", kSocksUser, kSocksPassword) > 0;
        if (p != nullptr && pclose(p) != 0) ok = false;
        if (!ok) why = "chpasswd failed";
    }
    close(lock);
    return ok;
}

enum class Program { Dante, Microsocks };

// One way of running a proxy, and what a client with the right credentials
// gets from it.
struct ProxySetup {
    char const* name;
    Program program;
    bool withPassword;  // dante: socksmethod username; microsocks: -u/-P
    bool socks5Only;    // dante: a rule that admits SOCKS 5 requests only
    int version;        // the SOCKS version the tunnel ends up with
};

std::string danteConfig(ProxySetup const& s, std::string const& dir, unsigned short port) {
    std::string conf = "logoutput: " + dir + "/danted.log\n";
    conf += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
    conf += "external: 127.0.0.1\n";
    conf += "clientmethod: none\n";
    conf += s.withPassword ? "socksmethod: username\n" : "socksmethod: none\n";
    conf += "user.privileged: root\n";
    conf += "user.unprivileged: nobody\n";
    conf += "client pass {\n    from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
    conf += "socks pass {\n    from: 127.0.0.0/8 to: 127.0.0.0/8\n    command: connect\n";
    if (s.socks5Only) conf += "    proxyprotocol: socks_v5\n";
    conf += "}\n";
    return conf;
}

// A SOCKS proxy run as a child of the test, stopped by PID.
class SocksProxy {
public:
    SocksProxy() : m_dir(qztest::makeTempDir("qz-socks")) {
        // dante's workers outlive their parent for a moment; as the subreaper
        // of its orphans this process can wait for them (PID 1 does not).
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~SocksProxy() {
        _stop();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        qztest::removeTree(m_dir);
    }

    static std::string binary(Program p) {
        return qztest::findProgram(p == Program::Dante ? "danted" : "microsocks");
    }

    bool start(ProxySetup const& s) {
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            m_port = qztest::freeLoopbackPort();
            if (!m_process.start(_argv(s), m_dir + "/out.log")) return false;
            if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
            _stop();
        }
        return false;
    }

    unsigned short port() const { return m_port; }
    std::string log() const { return m_process.log() + qztest::readFile(m_dir + "/danted.log"); }

private:
    // Stops the proxy by PID and reaps the workers it leaves in its group.
    void _stop() {
        pid_t group = m_process.pid();
        m_process.stop();  // also kills what is left of the process group
        if (group <= 0) return;
        while (waitpid(-group, nullptr, 0) > 0) {
        }
    }

    std::vector<std::string> _argv(ProxySetup const& s) {
        std::string port = std::to_string(m_port);
        if (s.program == Program::Dante) {
            std::string conf = m_dir + "/danted.conf";
            qztest::writeFile(conf, danteConfig(s, m_dir, m_port));
            // Without -D dante stays in the foreground; its workers follow the parent.
            return {binary(s.program), "-f", conf, "-p", m_dir + "/danted.pid"};
        }
        std::vector<std::string> argv = {binary(s.program), "-i", "127.0.0.1", "-p", port};
        if (s.withPassword) argv.insert(argv.end(), {"-u", kSocksUser, "-P", kSocksPassword});
        return argv;
    }

    std::string m_dir;
    unsigned short m_port = 0;
    qztest::PeerProcess m_process;
};

// Bytes that differ from one position to the next, so a shifted or lost
// block shows in the comparison. nginx's SSI passes them through unchanged
// (in chunks), as they hold no "<!--#".
std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    unsigned int x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

class SocksInterop : public ::testing::TestWithParam<ProxySetup> {
protected:
    void SetUp() override {
        ProxySetup const& s = GetParam();
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        QZ_REQUIRE_PEER(SocksProxy::binary(s.program));
        if (s.program == Program::Dante && s.withPassword) {
            std::string why;
            ASSERT_TRUE(ensureSocksUser(why)) << why;
        }
        files = {{"/data/big.bin", patternBytes(1024 * 1024 + 3)},
                 {"/ssi/page.html", patternBytes(100 * 1024 + 5)}};
        for (auto const& f : files) ASSERT_TRUE(nginx.addFile(f.first, f.second));
        nginx.addServerConfig("location /ssi/ { ssi on; }");
        nginx.setConnectionLog();
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        ASSERT_TRUE(proxy.start(s)) << proxy.log();
    }

    // Settings of a download through the proxy.
    void useProxy(KvDownloaderConfig& config, char const* user, char const* password) {
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::SocksProxy);
        config.setProxy("127.0.0.1");
        config.setProxyPort(proxy.port());
        config.setProxyUsername(user);
        config.setProxyPassword(password);
    }

    char const* goodUser() const { return GetParam().withPassword ? kSocksUser : ""; }
    char const* goodPassword() const { return GetParam().withPassword ? kSocksPassword : ""; }

    qztest::Nginx nginx;
    SocksProxy proxy;
    std::vector<std::pair<std::string, std::string>> files;
};

// Through the downloader: every file byte for byte, the chunked one included.
TEST_P(SocksInterop, DownloadsArriveByteForByte) {
    KvDownloaderConfig config;
    useProxy(config, goodUser(), goodPassword());
    KvDownloader downloader(&config);
    for (auto const& f : files) {
        SCOPED_TRACE(f.first);
        std::vector<unsigned char> buffer(f.second.size() + 1, 0xEE);
        long long bodyBytes = -1;
        int result = downloader.get(KvSimpleString(nginx.url(f.first).c_str()), buffer.data(),
                                    static_cast<int>(buffer.size()), kTimeOut, bodyBytes);
        ASSERT_EQ(0, result) << proxy.log();
        EXPECT_EQ(static_cast<long long>(f.second.size()), bodyBytes);
        EXPECT_TRUE(f.second == std::string(buffer.begin(), buffer.end() - 1));
    }
}

// The version chosen in the settings, the name resolved by the proxy (SOCKS 5: dante
// speaks no 4a), and keep-alive: every call goes through one tunnel, which nginx sees as
// one connection.
TEST_P(SocksInterop, ChosenVersionAndKeptTunnel) {
    KvDownloaderConfig config;
    useProxy(config, goodUser(), goodPassword());
    bool const remoteName = GetParam().version == 5;
    char const* const host = remoteName ? "localhost" : "127.0.0.1";
    config.setSocksVersion(GetParam().version);
    config.setSocksRemoteName(remoteName ? 1 : 0);
    config.setKeepAlive(1);
    KvDownloader downloader(&config);
    int const calls = 6;
    for (int i = 0; i < calls; ++i) {
        auto const& f = files[static_cast<size_t>(i) % files.size()];
        std::vector<unsigned char> got;
        ASSERT_EQ(0,
                  downloader.get(KvSimpleString(nginx.url(f.first, host).c_str()), got, kTimeOut))
            << proxy.log();
        EXPECT_TRUE(f.second == std::string(got.begin(), got.end()));
        EXPECT_EQ(i > 0 ? 1 : 0, downloader.isLastReused());
    }
    std::vector<std::string> const log = nginx.connectionLog(static_cast<size_t>(calls));
    ASSERT_EQ(static_cast<size_t>(calls), log.size());
    for (std::string const& line : log)
        EXPECT_EQ(log[0].substr(0, log[0].find(' ')), line.substr(0, line.find(' ')));
}

// The socket itself: the version the handshake settled on, and a tunnel
// that carries a request and its whole answer.
TEST_P(SocksInterop, TunnelUsesTheExpectedVersion) {
    KvSocket* s = KvSocket::CreateInstance("127.0.0.1", proxy.port(), goodUser(), goodPassword());
    KvSocketS* socks = dynamic_cast<KvSocketS*>(s);
    ASSERT_NE(nullptr, socks);
    ASSERT_EQ(1, s->Connect("127.0.0.1", nginx.port())) << proxy.log();
    EXPECT_EQ(GetParam().version, socks->getVersion());
    s->setTimeOut(kTimeOut);
    std::string request =
        "GET /data/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx.port()) +
        "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(static_cast<int>(request.size()),
              s->send(request.data(), static_cast<int>(request.size()), 1, 0));
    std::string response;
    char block[16384];
    int n;
    while ((n = s->recv(block, sizeof block, 0, 0)) > 0) response.append(block, n);
    s->release();
    EXPECT_EQ(0u, response.find("HTTP/1.1 200 OK\r\n"));
    size_t bodyStart = response.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, bodyStart);
    EXPECT_TRUE(files[0].second == response.substr(bodyStart + 4));
}

// A proxy that wants credentials: a wrong password or none at all fails the
// handshake with -51, which the connection reports as result 22.
class SocksInteropWithPassword : public SocksInterop {};

TEST_P(SocksInteropWithPassword, WrongCredentialsFailAtConnect) {
    struct Case {
        char const* name;
        char const* user;
        char const* password;
    } const cases[] = {
        {"wrong password", kSocksUser, "not-the-password"},
        {"unknown user", "qzhttp-nobody", kSocksPassword},
        {"no credentials", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        KvSocket* s = KvSocket::CreateInstance("127.0.0.1", proxy.port(), c.user, c.password);
        EXPECT_EQ(0, s->Connect("127.0.0.1", nginx.port()));
        int code = 0;
        s->getLastError(code);
        EXPECT_EQ(-51, code);
        s->release();

        KvDownloaderConfig config;
        useProxy(config, c.user, c.password);
        KvDownloader downloader(&config);
        unsigned char buffer[64];
        EXPECT_EQ(22, downloader.get(KvSimpleString(nginx.url("/data/big.bin").c_str()), buffer,
                                     sizeof buffer, kTimeOut));
    }
}

// The same proxies in front of nginx with TLS: the handshake and the transfer run
// through the tunnel, with the certificate checked against the test CA.
class SocksTlsInterop : public SocksInterop {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.error();
        nginx.setTls(certs.server());
        SocksInterop::SetUp();
    }

    qztest::TestCertificates certs;
};

TEST_P(SocksTlsInterop, HttpsDownloadsArriveByteForByte) {
    KvDownloaderConfig config;
    useProxy(config, goodUser(), goodPassword());
    config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    KvDownloader downloader(&config);
    for (char const* host : {"127.0.0.1", "localhost"}) {
        for (auto const& f : files) {
            std::string const url = nginx.url(f.first, host);
            SCOPED_TRACE(url);
            std::vector<unsigned char> buffer(f.second.size() + 1, 0xEE);
            long long bodyBytes = -1;
            int result = downloader.get(KvSimpleString(url.c_str()), buffer.data(),
                                        static_cast<int>(buffer.size()), kTimeOut, bodyBytes);
            ASSERT_EQ(0, result) << proxy.log();
            EXPECT_EQ(static_cast<long long>(f.second.size()), bodyBytes);
            EXPECT_TRUE(f.second == std::string(buffer.begin(), buffer.end() - 1));
            EXPECT_EQ(0xEE, buffer.back());
        }
    }
}

// dante refuses SOCKS 4 where it asks for a password, and with a rule that
// admits SOCKS 5 only; microsocks answers a SOCKS 4 request with 05 ff.
ProxySetup const kSetups[] = {
    {"DanteSocks4", Program::Dante, false, false, 4},
    {"DanteSocks5", Program::Dante, false, true, 5},
    {"DanteSocks5UserPassword", Program::Dante, true, false, 5},
    {"Microsocks", Program::Microsocks, false, false, 5},
    {"MicrosocksUserPassword", Program::Microsocks, true, false, 5},
};
ProxySetup const kPasswordSetups[] = {kSetups[2], kSetups[4]};

std::string setupName(::testing::TestParamInfo<ProxySetup> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Proxies, SocksInterop, ::testing::ValuesIn(kSetups), setupName);
INSTANTIATE_TEST_SUITE_P(Proxies, SocksTlsInterop, ::testing::ValuesIn(kSetups), setupName);
INSTANTIATE_TEST_SUITE_P(Proxies, SocksInteropWithPassword, ::testing::ValuesIn(kPasswordSetups),
                         setupName);

}  // namespace
