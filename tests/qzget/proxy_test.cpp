// Proxies: proxy URLs (schemes, credentials, IPv6, ports), which environment variable
// names the proxy for a URL, and no_proxy (names, domain suffixes, IP literals whole, "*").

#include "qzget/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace qzget;
using QZ_HTTP::KvDownloaderConfig;

namespace {

Environment fakeEnvironment(std::map<std::string, std::string> const& vars) {
    return [vars](char const* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

TEST(QzgetProxy, ParsesProxyURLs) {
    int const Http = KvDownloaderConfig::HttpProxy, Socks = KvDownloaderConfig::SocksProxy;
    struct Case {
        char const* text;
        int type;
        int socksVersion;
        int remoteName;
        char const* host;
        char const* bareHost;
        int port;
        char const* user;
        char const* password;
    };
    Case const cases[] = {
        {"proxy", Http, 0, 0, "proxy", "proxy", 1080, "", ""},
        {"proxy:3128", Http, 0, 0, "proxy", "proxy", 3128, "", ""},
        {"http://proxy:3128/", Http, 0, 0, "proxy", "proxy", 3128, "", ""},
        {"HTTP://Proxy:8080", Http, 0, 0, "Proxy", "Proxy", 8080, "", ""},
        {"socks4://10.1.2.3", Socks, 4, 0, "10.1.2.3", "10.1.2.3", 1080, "", ""},
        {"socks4a://s:1", Socks, 4, 1, "s", "s", 1, "", ""},
        {"socks5://s:65535", Socks, 5, 0, "s", "s", 65535, "", ""},
        {"SOCKS5H://s", Socks, 5, 1, "s", "s", 1080, "", ""},
        {"http://alice:secret@proxy:3128", Http, 0, 0, "proxy", "proxy", 3128, "alice", "secret"},
        {"alice@proxy", Http, 0, 0, "proxy", "proxy", 1080, "alice", ""},
        {"http://u%40x:p%3Aw%25@p", Http, 0, 0, "p", "p", 1080, "u@x", "p:w%"},
        // The host follows the last "@"; the password is all after the user's first ":".
        {"socks5h://u:p@w:x@s:9", Socks, 5, 1, "s", "s", 9, "u", "p@w:x"},
        {"[::1]:8080", Http, 0, 0, "[::1]", "::1", 8080, "", ""},
        {"socks5://[fe80::1]", Socks, 5, 0, "[fe80::1]", "fe80::1", 1080, "", ""},
        {"http://u:p@[::1]:3128/", Http, 0, 0, "[::1]", "::1", 3128, "u", "p"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ProxySetting p;
        ASSERT_TRUE(parseProxy(c.text, p));
        EXPECT_EQ(c.type, p.type);
        EXPECT_EQ(c.socksVersion, p.socksVersion);
        EXPECT_EQ(c.remoteName, p.remoteName);
        EXPECT_EQ(c.host, p.host);
        EXPECT_EQ(c.bareHost, p.bareHost);
        EXPECT_EQ(c.port, p.port);
        EXPECT_EQ(c.user, p.user);
        EXPECT_EQ(c.password, p.password);
    }
}

TEST(QzgetProxy, RefusesBadProxyURLs) {
    char const* const cases[] = {
        "",          "http://", "https://proxy", "ftp://proxy", "socks6://proxy",
        "socks://p", "proxy:0", "proxy:65536",   "proxy:abc",   "proxy:-1",
        "proxy:80x", "u:p@",    "u:p@:80",       ":3128",       "[::1",
        "[::1]x",    "[]:80",   "::1",           "fe80::1:80",
    };
    for (char const* text : cases) {
        SCOPED_TRACE(text);
        ProxySetting p;
        EXPECT_FALSE(parseProxy(text, p));
    }
}

// As curl: http_proxy for http, https_proxy or HTTPS_PROXY for https, then all_proxy or
// ALL_PROXY; never HTTP_PROXY; an empty variable counts as unset.
TEST(QzgetProxy, EnvironmentChoice) {
    struct Case {
        char const* name;
        char const* scheme;
        std::map<std::string, std::string> vars;
        char const* proxy;
        char const* varName;
    };
    Case const cases[] = {
        {"nothing set", "http", {}, "", ""},
        {"http_proxy", "http", {{"http_proxy", "A"}, {"all_proxy", "B"}}, "A", "http_proxy"},
        {"no upper-case HTTP_PROXY", "http", {{"HTTP_PROXY", "A"}}, "", ""},
        {"HTTP_PROXY skipped for ALL_PROXY",
         "http",
         {{"HTTP_PROXY", "A"}, {"ALL_PROXY", "C"}},
         "C",
         "ALL_PROXY"},
        {"http_proxy not for https", "https", {{"http_proxy", "A"}}, "", ""},
        {"https_proxy not for http", "http", {{"https_proxy", "S"}, {"HTTPS_PROXY", "T"}}, "", ""},
        {"HTTPS_PROXY", "https", {{"HTTPS_PROXY", "T"}}, "T", "HTTPS_PROXY"},
        {"https_proxy first",
         "https",
         {{"https_proxy", "S"}, {"HTTPS_PROXY", "T"}, {"all_proxy", "B"}},
         "S",
         "https_proxy"},
        {"all_proxy before ALL_PROXY",
         "https",
         {{"all_proxy", "b"}, {"ALL_PROXY", "B"}},
         "b",
         "all_proxy"},
        {"empty is unset", "http", {{"http_proxy", ""}, {"ALL_PROXY", "B"}}, "B", "ALL_PROXY"},
        {"other scheme: all_proxy only",
         "ftp",
         {{"http_proxy", "A"}, {"https_proxy", "S"}, {"all_proxy", "B"}},
         "B",
         "all_proxy"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string varName = "stale";
        EXPECT_EQ(c.proxy, environmentProxy(c.scheme, fakeEnvironment(c.vars), varName));
        EXPECT_EQ(c.varName, varName);
    }
}

TEST(QzgetProxy, NoProxyList) {
    EXPECT_EQ("", noProxyList(fakeEnvironment({})));
    EXPECT_EQ("a", noProxyList(fakeEnvironment({{"no_proxy", "a"}})));
    EXPECT_EQ("b", noProxyList(fakeEnvironment({{"NO_PROXY", "b"}})));
    EXPECT_EQ("a", noProxyList(fakeEnvironment({{"no_proxy", "a"}, {"NO_PROXY", "b"}})));
    EXPECT_EQ("b", noProxyList(fakeEnvironment({{"no_proxy", ""}, {"NO_PROXY", "b"}})));
}

TEST(QzgetProxy, NoProxyMatching) {
    struct Case {
        char const* host;  // as in the URL, without brackets
        char const* list;
        bool bypass;
    };
    Case const cases[] = {
        // names and domains
        {"example.com", "example.com", true},
        {"www.example.com", "example.com", true},
        {"a.b.example.com", "example.com", true},
        {"www.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "www.example.com", false},
        {"example.com.evil", "example.com", false},
        {"EXAMPLE.com", "Example.COM", true},
        {"example.com", "example.com:8080", true},
        {"h", "a,h,b", true},
        {"h", " a , h , b ", true},
        {"h", "\th\t", true},
        {"h", "a,b", false},
        {"h", "", false},
        {"h", " , ,", false},
        {"h", ".", false},
        {"localhost", "127.0.0.1", false},
        // "*" alone matches every host
        {"h", "*", true},
        {"127.0.0.1", "a, * ,b", true},
        {"h", "*.h", false},
        // IP literals match only the same address, never a suffix of it
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1:80", true},
        {"127.0.0.1", "0.0.1", false},
        {"127.0.0.1", ".0.0.1", false},
        {"127.0.0.1", "127.0.0", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.1", "0.1", false},
        {"127.0.0.1", "localhost", false},
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"::1", "[::1]:80", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"::1", "::2", false},
        {"fe80::1", "::1", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " in \"" + c.list + "\"");
        EXPECT_EQ(c.bypass, bypassesProxy(c.host, c.list));
    }
}

}  // namespace
