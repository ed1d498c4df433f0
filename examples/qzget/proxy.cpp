/*
 * Turns proxy text into a ProxySetting and finds out which proxy, if any, the environment gives
 * for a URL. parseProxy strips scheme, trailing slash and credentials in turn until only host and
 * port are left. The environment lookups go through the function passed in, so a caller can supply
 * variables other than the process's own. bypassesProxy then tests a host against a no_proxy list;
 * nothing is shared between calls.
 */
#include "qzget/proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include "qzget/text.h"

using QZ_HTTP::KvDownloaderConfig;

namespace qzget {

bool parseProxy(std::string text, ProxySetting& p) {
    size_t sep = text.find("://");
    std::string scheme = "http";
    if (sep != std::string::npos) {
        scheme = lower(text.substr(0, sep));
        text.erase(0, sep + 3);
    }
    if (scheme == "http") {
        p.type = KvDownloaderConfig::HttpProxy;
    } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
               scheme == "socks5h") {
        p.type = KvDownloaderConfig::SocksProxy;
        // The digit follows "socks" at index 5, so "socks5h" gives '5' - '0' = 5.
        p.socksVersion = scheme[5] - '0';
        p.remoteName = (scheme == "socks4a" || scheme == "socks5h") ? 1 : 0;
    } else {
        return false;
    }
    if (!text.empty() && text.back() == '/') text.pop_back();
    // The last '@' ends the credentials, so "u:p@ss@host:1" keeps "p@ss" together and leaves
    // "host:1".
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        std::string user, password;
        splitCredentials(text.substr(0, at), user, password);
        // Decoding comes after the split, so an encoded colon (%3A) in the user name does not act
        // as the separator.
        p.user = percentDecode(user);
        p.password = percentDecode(password);
        text.erase(0, at + 1);
    }
    std::string port;
    if (!splitHostPort(text, p.bareHost, port)) return false;
    // "[::1]" is cut after the bracket, since its last ':' is inside the address. "proxy:3128" is
    // cut at the colon, and without one npos keeps the whole text.
    p.host = text.substr(0, text[0] == '[' ? text.find(']') + 1 : text.rfind(':'));
    long value = 1080;
    if (!port.empty() && !parseNumber(port.c_str(), 1, 65535, value)) return false;
    p.port = static_cast<int>(value);
    return true;
}

Environment processEnvironment() {
    return [](char const* name) {
        char const* value = std::getenv(name);
        return std::string(value == nullptr ? "" : value);
    };
}

std::string environmentProxy(std::string const& scheme, Environment const& env,
                             std::string& varName) {
    std::vector<char const*> names;
    // HTTP_PROXY is left out: under CGI that name carries a request's Proxy header, not a user's
    // setting.
    if (scheme == "http") names = {"http_proxy"};
    if (scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (char const* name : names) {
        std::string value = env(name);
        // A variable set to nothing counts as unset, and the search goes on to the next name.
        if (!value.empty()) {
            varName = name;
            return value;
        }
    }
    varName.clear();
    return "";
}

std::string noProxyList(Environment const& env) {
    std::string list = env("no_proxy");
    return list.empty() ? env("NO_PROXY") : list;
}

namespace {

// The address of an IPv4 or IPv6 literal (without brackets) as bytes; empty for a name.
std::string ipAddress(std::string const& text) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 16);
    return "";
}

}  // namespace

bool bypassesProxy(std::string const& host, std::string const& list) {
    std::string name = lower(host);
    // Comparing address bytes lets different spellings match, such as "::1" and "0:0:0:0:0:0:0:1".
    std::string address = ipAddress(name);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(start, comma - start);
        start = comma + 1;
        size_t b = entry.find_first_not_of(" \t"), e = entry.find_last_not_of(" \t");
        if (b == std::string::npos) continue;
        entry = lower(entry.substr(b, e - b + 1));
        if (entry == "*") return true;
        std::string entryHost, port;
        if (splitHostPort(entry, entryHost, port)) entry = entryHost;
        while (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (!address.empty()) {
            if (ipAddress(entry) == address) return true;
            continue;
        }
        if (name == entry || (name.size() > entry.size() &&
                              name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

}  // namespace qzget
