// Downloads from nginx through real HTTP proxies on loopback (squid and
// tinyproxy from Debian): the request goes to the proxy with an absolute URL,
// and the bytes that arrive through it must equal the file.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/Nginx.h"
#include "support/PeerProcess.h"

using namespace QZ_HTTP;

namespace {

// Runs one download test against two proxy programs. The base class holds the directory, port and
// process; each derived class writes its configuration, launches its program and waits until the
// port answers. The typed fixture starts nginx, then the proxy, and only then fills in the
// downloader's configuration, because the proxy's port is chosen inside start(). At the end the
// proxy's own request log has to name the file, since equal bytes alone would not prove which way
// they came.
const unsigned int kTimeOut = 5;
const int kStartWaitMs = 10000;

// The same seed gives the same bytes on each run, so a failure can be repeated; each char keeps
// the low eight bits of one generator value.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Gives dir to the user a server drops to, when we may.
void handOver(std::string const& dir, char const* user) {
    // Only root can give a directory away. Otherwise the server runs as the current user, who
    // already owns it.
    if (geteuid() != 0) return;
    if (passwd* pw = getpwnam(user)) {
        int ignored = chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
        (void)ignored;
    }
}

// One proxy program in front of nginx.
class Proxy {
public:
    // Runs after the derived destructor but before m_process is destroyed. A new subclass must
    // therefore stop its process in its own destructor, or the directory is removed under a
    // running server.
    virtual ~Proxy() { removeTree(m_dir); }
    virtual std::string program() const = 0;
    virtual bool start() = 0;
    unsigned short port() const { return m_port; }
    std::string log() const { return m_process.log() + qztest::readFile(m_dir + "/cache.log"); }
    // What the proxy logged of the requests it carried.
    virtual std::string requestLog() const { return m_process.log(); }

protected:
    static void removeTree(std::string const& d) { qztest::removeTree(d); }

    std::string m_dir = qztest::makeTempDir("qz-proxy");
    unsigned short m_port = 0;
    qztest::PeerProcess m_process;
};

class Squid : public Proxy {
public:
    ~Squid() override { m_process.stop(); }
    std::string program() const override { return qztest::findProgram("squid"); }
    // Squid writes requests to a file of their own, not to its output, hence the override.
    std::string requestLog() const override { return qztest::readFile(m_dir + "/access.log"); }
    bool start() override {
        // Started by root, squid switches to the user proxy, which must be able to create the pid
        // and log files here.
        handOver(m_dir, "proxy");
        m_port = qztest::freeLoopbackPort();
        std::string conf = m_dir + "/squid.conf";
        // Caching is denied so that each request travels on to nginx. The zero shutdown lifetime
        // keeps squid from waiting for open clients when it is stopped.
        qztest::writeFile(conf, "http_port 127.0.0.1:" + std::to_string(m_port) +
                                    "\n"
                                    "pid_filename " +
                                    m_dir +
                                    "/squid.pid\n"
                                    "cache_log " +
                                    m_dir +
                                    "/cache.log\n"
                                    "access_log stdio:" +
                                    m_dir +
                                    "/access.log\n"
                                    "cache deny all\n"
                                    "icp_port 0\n"
                                    "htcp_port 0\n"
                                    "pinger_enable off\n"
                                    "shutdown_lifetime 0 seconds\n"
                                    "dns_nameservers 127.0.0.1\n"
                                    "coredump_dir " +
                                    m_dir +
                                    "\n"
                                    "http_access allow all\n");
        // Separates this instance from other squids on the machine: process 4321 with port 40123
        // gives "qzdl4321p40123".
        std::string name = "qzdl" + std::to_string(getpid()) + "p" + std::to_string(m_port);
        // With -N squid stays in the foreground, so the process started here is the server itself
        // and stop() reaches it.
        return m_process.start({program(), "-N", "-f", conf, "-n", name}, m_dir + "/out.log") &&
               m_process.waitForPort(m_port, kStartWaitMs);
    }
};

class Tinyproxy : public Proxy {
public:
    ~Tinyproxy() override { m_process.stop(); }
    std::string program() const override { return qztest::findProgram("tinyproxy"); }
    bool start() override {
        handOver(m_dir, "nobody");
        m_port = qztest::freeLoopbackPort();
        std::string conf = m_dir + "/tinyproxy.conf";
        // Switching users needs root, so the lines are left out otherwise. The name must match the
        // one given to handOver.
        std::string user = geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "";
        qztest::writeFile(conf, user + "Port " + std::to_string(m_port) +
                                    "\n"
                                    "Listen 127.0.0.1\n"
                                    "Timeout 30\n"
                                    "MaxClients 16\n"
                                    "LogLevel Connect\n"
                                    "Allow 127.0.0.1\n");
        // With -d and no LogFile setting tinyproxy logs to its output, where the inherited
        // requestLog() looks.
        return m_process.start({program(), "-d", "-c", conf}, m_dir + "/out.log") &&
               m_process.waitForPort(m_port, kStartWaitMs);
    }
};

template <class P>
class ProxyDownload : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        QZ_REQUIRE_PEER(proxy.program());
        small = randomBytes(3000, 3);
        big = randomBytes(3 * 1024 * 1024 + 5, 4);
        ASSERT_TRUE(nginx.addFile("/small.bin", small));
        ASSERT_TRUE(nginx.addFile("/big.bin", big));
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        ASSERT_TRUE(proxy.start()) << proxy.log();
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxy("127.0.0.1");
        config.setProxyPort(proxy.port());
    }

    int fetch(std::string const& path, std::string& out) {
        KvDownloader d(&config);
        // Sized for the larger file whatever the path, so big must be filled before the first
        // fetch.
        std::vector<unsigned char> buffer(big.size() + 16);
        long long n = 0;
        int result = d.get(KvSimpleString(nginx.url(path).c_str()), buffer.data(),
                           static_cast<int>(buffer.size()), kTimeOut, n);
        // A negative count is taken as 0, which leaves out empty; a count of 3000 copies the first
        // 3000 bytes.
        out.assign(buffer.begin(), buffer.begin() + (n < 0 ? 0 : n));
        return result;
    }

    qztest::Nginx nginx;
    // Declared after nginx, so it is destroyed first and the proxy stops before its origin does.
    P proxy;
    std::string small, big;
    KvDownloaderConfig config;
};

using Proxies = ::testing::Types<Squid, Tinyproxy>;
TYPED_TEST_SUITE(ProxyDownload, Proxies);

// The fixture depends on the type parameter, so its members are reached through this->.
TYPED_TEST(ProxyDownload, BytesThroughTheProxyEqualTheFile) {
    std::string out;
    ASSERT_EQ(0, this->fetch("/small.bin", out)) << this->proxy.log();
    EXPECT_TRUE(out == this->small);
    ASSERT_EQ(0, this->fetch("/big.bin", out)) << this->proxy.log();
    EXPECT_EQ(this->big.size(), out.size());
    EXPECT_TRUE(out == this->big);
    EXPECT_EQ(404, this->fetch("/missing.bin", out));
    // The requests went through the proxy.
    EXPECT_NE(std::string::npos, this->proxy.requestLog().find("/big.bin")) << this->proxy.log();
}

}  // namespace
