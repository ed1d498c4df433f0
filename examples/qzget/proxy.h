// Proxies: the proxy URL of -x, --socks and the environment, which environment variable
// names the proxy for a URL, and the no_proxy list.

#ifndef QZGET_PROXY_H
#define QZGET_PROXY_H

#include <functional>
#include <string>

#include "download/KvDownloaderConfig.h"

namespace qzget {

// A proxy as parseProxy reads it.
struct ProxySetting {
    QZ_HTTP::KvDownloaderConfig::ProxyType type = QZ_HTTP::KvDownloaderConfig::HttpProxy;
    int socksVersion = 0;  // 4 or 5; 0: either (the library tries 4, then 5)
    int remoteName = 0;    // 1: the proxy resolves the host name (socks4a, socks5h)
    std::string host;      // brackets kept for an IPv6 literal
    std::string bareHost;  // brackets removed
    int port = 1080;
    std::string user, password;  // percent-decoded
};

// "[scheme://][user:pw@]host[:port][/]"; schemes http, socks4, socks4a, socks5, socks5h
// (any case). False for another scheme, no host or a port outside 1..65535.
bool parseProxy(std::string text, ProxySetting& p);

// Reads an environment variable: its value, or "" when it is not set.
using Environment = std::function<std::string(char const* name)>;

// The process's own environment.
Environment processEnvironment();

// The proxy text of the environment for a URL of this scheme, as curl reads it:
// http_proxy (http), https_proxy or HTTPS_PROXY (https), then all_proxy or ALL_PROXY; no
// upper-case HTTP_PROXY. varName receives the variable it came from; "" when none is set.
std::string environmentProxy(std::string const& scheme, Environment const& env,
                             std::string& varName);

// no_proxy, or NO_PROXY when no_proxy is unset or empty.
std::string noProxyList(Environment const& env);

// True when the comma list names host: "*", the host itself or a domain it is in (a
// leading "." and a port in an entry are ignored; case does not matter). An IP literal
// matches only the same address, never a suffix of it.
bool bypassesProxy(std::string const& host, std::string const& list);

}  // namespace qzget

#endif
