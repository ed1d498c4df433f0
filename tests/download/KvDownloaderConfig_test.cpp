/*
 * Checks the settings object of the downloader: its defaults, what the setters make of unusual
 * values, its text dump and its connection revision. Values go in through setters and come back
 * through getters or through the dump, which a helper catches in a temporary file. Setters given
 * an unsuitable value mostly adjust it or keep the old one, so the tests look at the stored
 * result. The revision is a counter that callers compare before and after a change, and its tests
 * depend on the order of the calls.
 */
#include "download/KvDownloaderConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/KvSimpleOStream.h"

using namespace QZ_HTTP;

namespace {

// Copies by length, so a NUL inside the value would not cut the comparison short.
std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

// Returns what dump writes. The stream works on a FILE, so the text makes a detour through a
// temporary file that std::fclose also deletes.
std::string dumpText(KvDownloaderConfig& c) {
    FILE* f = std::tmpfile();
    {
        // The inner block ends the stream's life before the file is rewound, so no writer is left
        // when reading starts.
        KvSimpleOStream os(f);
        c.dump(os);
    }
    std::rewind(f);
    std::string text;
    // An int holds the result of fgetc because EOF must stay distinct from the byte 0xFF; the cast
    // to char comes after the test.
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
    return text;
}

TEST(KvDownloaderConfig, DefaultsAndTheirDump) {
    KvDownloaderConfig c;
    EXPECT_STREQ("Mozilla/4.0 (compatible;MSIE 5.0; Windows 98)", c.getAgentStr());
    EXPECT_STREQ("qocache/", c.getCacheDir());
    EXPECT_EQ(KvDownloaderConfig::HttpProxy, c.getProxyType());
    EXPECT_EQ(0, c.getProxyPort());
    EXPECT_EQ(0, c.isUseProxy());
    EXPECT_EQ(1, c.isUseCache());
    EXPECT_EQ(1, c.isUseResume());
    EXPECT_EQ(1, c.isEncodeURL());
    EXPECT_EQ("", str(c.getContentType()));
    EXPECT_EQ("", str(c.getCAFile()));
    EXPECT_EQ(1, c.isVerifyPeer());
    EXPECT_EQ(KvDownloaderConfig::ClassicAuth, c.getAuthProfile());
    EXPECT_EQ(0, c.isNegotiate());
    EXPECT_EQ("HTTP", str(c.getServiceName()));
    EXPECT_EQ("HTTP", str(c.getProxyServiceName()));
    EXPECT_EQ(0, c.getNegotiateDelegation());
    // The whole text is compared, so adding, renaming or moving a line of the dump means changing
    // this expectation too. The limit on decoded bytes, 1073741824, is 1 GiB.
    EXPECT_EQ(
        "KvDownloaderConfig Dump : \n"
        "proxy : \n"
        "proxy type : HTTP\n"
        "proxy port : 0\n"
        "proxy username : \n"
        "proxy password : \n"
        "www username : \n"
        "www password : \n"
        "use proxy : 0\n"
        "use cache : 1\n"
        "use resume : 1\n"
        "ca file : \n"
        "verify peer : 1\n"
        "auth profile : classic\n"
        "negotiate : 0\n"
        "service name : HTTP\n"
        "proxy service name : HTTP\n"
        "negotiate delegation : 0\n"
        "follow redirects : 0\n"
        "keep alive : 0\n"
        "socks version : 0\n"
        "socks remote name : 0\n"
        "max time : 0\n"
        "accept encoding : 0\n"
        "max decoded bytes : 1073741824\n"
        "http version : 1.1\n"
        "receive buffer : 0\n"
        "receive start : -1\n",
        dumpText(c));
}

TEST(KvDownloaderConfig, DumpShowsSettingsButNeverPasswords) {
    KvDownloaderConfig c;
    c.setProxy("proxy.example");
    c.setProxyType(KvDownloaderConfig::SocksProxy);
    c.setProxyPort(1080);
    c.setProxyUsername("pu");
    c.setProxyPassword("proxy-secret");
    c.setUsername("wu");
    c.setPassword("www-secret");
    c.setUseProxy(1);
    c.setUseCache(0);
    // This number is kept as given and dumped as 7, whereas the 3 given to setKeepAlive below is
    // dumped as 1.
    c.setUseResume(7);
    c.setCAFile("/etc/qz/ca.pem");
    c.setVerifyPeer(0);
    c.setAuthProfile(KvDownloaderConfig::ModernAuth);
    c.setFollowRedirects(5);
    c.setKeepAlive(3);
    c.setSocksVersion(5);
    c.setSocksRemoteName(1);
    c.setAcceptEncoding(1);
    // Larger than 32 bits can hold, so a narrowing anywhere between setter and dump would change
    // the printed number.
    c.setMaxDecodedBytes(5000000000LL);
    c.setReceiveBuffer(1 << 20);
    c.setReceiveStart(262144);
    std::string text = dumpText(c);
    // Searching for neighbouring lines as one string checks their order as well as their values.
    EXPECT_NE(std::string::npos, text.find("receive buffer : 1048576\nreceive start : 262144\n"));
    EXPECT_NE(std::string::npos,
              text.find("accept encoding : 1\nmax decoded bytes : 5000000000\n"));
    EXPECT_NE(std::string::npos,
              text.find("keep alive : 1\nsocks version : 5\nsocks remote name : 1\n"));
    EXPECT_NE(std::string::npos, text.find("follow redirects : 5\n"));
    EXPECT_NE(std::string::npos, text.find("auth profile : modern\n"));
    EXPECT_NE(std::string::npos, text.find("ca file : /etc/qz/ca.pem\nverify peer : 0\n"));
    EXPECT_NE(std::string::npos, text.find("proxy : proxy.example\n"));
    EXPECT_NE(std::string::npos, text.find("proxy type : SOCKS\n"));
    EXPECT_NE(std::string::npos, text.find("proxy port : 1080\n"));
    EXPECT_NE(std::string::npos, text.find("proxy username : pu\n"));
    EXPECT_NE(std::string::npos, text.find("www username : wu\n"));
    EXPECT_NE(std::string::npos, text.find("use proxy : 1\nuse cache : 0\nuse resume : 7\n"));
    // Both passwords contain this word, so one search covers the two of them.
    EXPECT_EQ(std::string::npos, text.find("secret"));
    // A mask stands in for each password that is set.
    EXPECT_NE(std::string::npos, text.find("proxy password : *"));
    EXPECT_NE(std::string::npos, text.find("www password : *"));
}

TEST(KvDownloaderConfig, SocksVersionTakesFourFiveOrZero) {
    KvDownloaderConfig c;
    // Pairs of the value given and the value stored.
    int const cases[][2] = {{4, 4}, {5, 5}, {0, 0}, {3, 0}, {-5, 0}, {6, 0}};
    for (auto const& k : cases) {
        // Starting from 5 shows that an unknown version resets the setting instead of leaving it:
        // 3 after 5 gives 0, not 5.
        c.setSocksVersion(5);
        c.setSocksVersion(k[0]);
        EXPECT_EQ(k[1], c.getSocksVersion()) << k[0];
    }
}

TEST(KvDownloaderConfig, DecodingSettings) {
    KvDownloaderConfig c;
    EXPECT_EQ(0, c.isAcceptEncoding());
    EXPECT_EQ(1073741824LL, c.getMaxDecodedBytes());
    // Any non-zero value here is stored as 1, so 7 and -1 both read back as 1.
    int const accept[][2] = {{1, 1}, {0, 0}, {7, 1}, {-1, 1}};
    for (auto const& k : accept) {
        c.setAcceptEncoding(k[0]);
        EXPECT_EQ(k[1], c.isAcceptEncoding()) << k[0];
    }
    // A negative limit becomes 0, and 1LL << 40 shows that the value is kept in more than 32 bits.
    long long const limits[][2] = {{0, 0}, {1, 1}, {-5, 0}, {1LL << 40, 1LL << 40}};
    for (auto const& k : limits) {
        c.setMaxDecodedBytes(k[0]);
        EXPECT_EQ(k[1], c.getMaxDecodedBytes()) << k[0];
    }
    // Neither is a setting a connection is made with.
    unsigned long r = c.getConnectionRevision();
    // Both calls change the stored value, from 1 to 0 and from 1LL << 40 to 12, so the steady
    // revision is not due to setting the same value again.
    c.setAcceptEncoding(0);
    c.setMaxDecodedBytes(12);
    EXPECT_EQ(r, c.getConnectionRevision());
}

// Kept connections serve only calls under the revision they were made with: it moves
// when a connection setting takes another value, not when it is set again or when a
// setting of the call alone changes.
TEST(KvDownloaderConfig, ConnectionRevisionCountsRealChanges) {
    KvDownloaderConfig c;
    unsigned long r = c.getConnectionRevision();
    c.setUsername("u");
    // The pre-increment moves the expected value along with the counter, so the later checks count
    // from after this change.
    EXPECT_EQ(++r, c.getConnectionRevision());
    c.setUsername("u");
    c.setUseCache(0);
    c.setAgentStr("agent");
    c.setFollowRedirects(3);
    c.setMaxTime(9);
    c.setKeepAlive(1);
    // 0 is the default already, so this connection setting takes no other value and must not
    // count.
    c.setSocksVersion(0);
    EXPECT_EQ(r, c.getConnectionRevision());
    c.setPassword("p");
    c.setProxy("proxy");
    c.setProxyPort(3128);
    c.setProxyType(KvDownloaderConfig::SocksProxy);
    c.setProxyUsername("pu");
    c.setProxyPassword("pp");
    c.setUseProxy(1);
    c.setCAFile("/ca.pem");
    c.setVerifyPeer(0);
    c.setAuthProfile(KvDownloaderConfig::ModernAuth);
    c.setSocksVersion(5);
    c.setSocksRemoteName(1);
    // The twelve calls since the last check each give a connection setting a new value, and each
    // moves the counter by exactly one.
    EXPECT_EQ(r + 12, c.getConnectionRevision());
    // Negotiate's settings choose the credentials and principal a connection carries.
    c.setNegotiate(1);
    c.setServiceName("HOST");
    c.setProxyServiceName("PROXY");
    c.setNegotiateDelegation(1);
    c.setNegotiate(1);
    c.setHttpVersion(KvDownloaderConfig::Http2);
    c.setHttpVersion(KvDownloaderConfig::Http2);
    // Five more real changes on top of the twelve: negotiate, the two service names, delegation
    // and the HTTP version. The repeated setNegotiate and setHttpVersion calls add nothing. r
    // itself was not advanced, hence 12 + 5 = 17.
    EXPECT_EQ(r + 17, c.getConnectionRevision());
}

TEST(KvDownloaderConfig, NegotiateSettingsAndTheirDump) {
    KvDownloaderConfig c;
    c.setNegotiate(7);
    c.setServiceName("HOST");
    c.setProxyServiceName("proxy-svc");
    c.setNegotiateDelegation(2);
    EXPECT_EQ(1, c.isNegotiate());
    // Delegation is stored as a flag: the 2 given above reads back as 1, just as the 7 given to
    // setNegotiate does.
    EXPECT_EQ(1, c.getNegotiateDelegation());
    EXPECT_NE(std::string::npos, dumpText(c).find("negotiate : 1\nservice name : HOST\n"
                                                  "proxy service name : proxy-svc\n"
                                                  "negotiate delegation : 1\n"));
    c.setServiceName("");  // back to the default
    EXPECT_EQ("HTTP", str(c.getServiceName()));
    // Resetting one service name leaves the other alone.
    EXPECT_EQ("proxy-svc", str(c.getProxyServiceName()));
}

TEST(KvDownloaderConfig, HttpVersionTakesKnownValuesOnly) {
    // The value passed in, the value read back, and the line the dump must contain. The number 1
    // is not a name for HTTP/1.1, whose value is 0; like 20, it is unknown and ends up as 0.
    struct Case {
        int given;
        int kept;
        char const* dumped;
    } const cases[] = {
        {KvDownloaderConfig::Http2, 2, "http version : 2\n"},
        {KvDownloaderConfig::Http2PriorKnowledge, 3, "http version : 2 (prior knowledge)\n"},
        {KvDownloaderConfig::Http11, 0, "http version : 1.1\n"},
        {1, 0, "http version : 1.1\n"},
        {20, 0, "http version : 1.1\n"},
    };
    for (Case const& c : cases) {
        // A fresh object for each case, so a version kept by one cannot decide the next.
        KvDownloaderConfig config;
        config.setHttpVersion(c.given);
        EXPECT_EQ(c.kept, config.getHttpVersion()) << c.given;
        EXPECT_NE(std::string::npos, dumpText(config).find(c.dumped)) << c.given;
    }
}

TEST(KvDownloaderConfig, CacheDirGetsATrailingSlash) {
    // The rows run in order on one object, and the last two depend on the row before them: after
    // "x" is stored as "x/", an empty or null directory must leave "x/" in place. A closing
    // backslash counts as a slash, so nothing is added to the third row.
    struct {
        char const* given;
        char const* stored;
    } cases[] = {{"/var/tmp", "/var/tmp/"},
                 {"/var/tmp/", "/var/tmp/"},
                 {"c:\\cache\\", "c:\\cache\\"},
                 {"x", "x/"},
                 {"", "x/"},  // empty and null keep the previous value
                 {nullptr, "x/"}};
    KvDownloaderConfig c;
    for (auto const& k : cases) {
        c.setCacheDir(k.given);
        EXPECT_STREQ(k.stored, c.getCacheDir()) << (k.given ? k.given : "(null)");
    }
}

TEST(KvDownloaderConfig, AgentAndContentType) {
    KvDownloaderConfig c;
    c.setAgentStr("");
    c.setAgentStr(nullptr);
    EXPECT_STREQ("Mozilla/4.0 (compatible;MSIE 5.0; Windows 98)", c.getAgentStr());
    // Far longer than a usual agent string, to show that it is stored whole and not cut to a fixed
    // size.
    std::string longAgent(5000, 'a');
    c.setAgentStr(longAgent.c_str());
    EXPECT_EQ(longAgent, c.getAgentStr());
    // The result tells whether the type was taken: null gives 0 and, as the second try below
    // shows, keeps the type stored before.
    EXPECT_EQ(0, c.setContentType(nullptr));
    EXPECT_EQ(1, c.setContentType("text/xml"));
    EXPECT_EQ("text/xml", str(c.getContentType()));
    EXPECT_EQ(0, c.setContentType(nullptr));
    EXPECT_EQ("text/xml", str(c.getContentType()));
}

TEST(KvDownloaderConfig, SettersStoreCopies) {
    KvDownloaderConfig c;
    {
        // The source string is changed and then destroyed before the getter is called, so a
        // setting that merely referred to it could not still read "alice".
        KvSimpleString user("alice");
        c.setUsername(user);
        user = "changed";
    }
    c.setPassword("");
    c.setProxyPort(-5);  // no range check
    c.setEncodeURL(0);
    EXPECT_EQ("alice", str(c.getUsername()));
    EXPECT_EQ("", str(c.getPassword()));
    EXPECT_EQ(-5, c.getProxyPort());
    EXPECT_EQ(0, c.isEncodeURL());
}

}  // namespace
