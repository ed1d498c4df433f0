/*
 * Takes typed URLs apart and derives local file names from a URL or a header value. splitTyped
 * fills a TypedURL, which shownURL joins again without the userinfo and remoteFileName reads for
 * its path. Both file name functions answer with an empty string when they find no usable name, so
 * a caller has to test for that.
 */
#include "qzget/url.h"

#include <cctype>
#include <cstring>

#include "qzget/text.h"

namespace qzget {

TypedURL splitTyped(std::string text) {
    TypedURL u;
    size_t hash = text.find('#');
    // Cut before the other splits, so that a "/", "?" or "@" inside the fragment cannot be taken
    // for a delimiter.
    if (hash != std::string::npos) text.erase(hash);
    size_t sep = text.find("://");
    if (sep == std::string::npos) {
        u.scheme = "http";
    } else {
        u.scheme = lower(text.substr(0, sep));
        text.erase(0, sep + 3);
    }
    size_t end = text.find_first_of("/?");
    std::string authority = text.substr(0, end);
    u.rest = end == std::string::npos ? "" : text.substr(end);
    // "host?x=1" gets the rest "/?x=1", so rest always starts with "/".
    if (u.rest.empty() || u.rest[0] == '?') u.rest = "/" + u.rest;
    // The last "@" counts: "user:p@ss@host" gives the userinfo "user:p@ss" and the host "host".
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        u.hasUserinfo = true;
        u.userinfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    u.hostPort = authority;
    std::string port;
    if (!splitHostPort(authority, u.host, port)) u.host = authority;
    return u;
}

std::string shownURL(TypedURL const& u) { return u.scheme + "://" + u.hostPort + u.rest; }

std::string escapeTyped(std::string const& text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // NUL is caught by the first test; strchr would also match it, as the list's terminator.
        // "%zz" becomes "%25zz", while "%20" stays.
        bool escape = c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr ||
                      (c == '%' && !isEscape(text, i));
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string remoteFileName(TypedURL const& u) {
    std::string path = u.rest.substr(0, u.rest.find('?'));
    std::string name = percentDecode(path.substr(path.rfind('/') + 1));
    // Checked after decoding, so that "%2F" or "%2E%2E" is caught too. The length 2 keeps the NUL
    // in the search set.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return "";
    return name;
}

std::string dispositionFileName(std::string const& value) {
    size_t p = 0;
    std::string name;
    bool found = false;
    while (p < value.size()) {
        while (p < value.size() && !std::isalpha(static_cast<unsigned char>(value[p]))) ++p;
        if (lower(value.substr(p, 9)) == "filename=") {
            p += 9;
            found = true;
            break;
        }
        p = value.find(';', p);  // another parameter: on to the next
    }
    if (!found) return "";
    std::string rest = value.substr(p);
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        // Without a closing quote, find gives npos and the name runs to the end of the value.
        name = rest.substr(1, rest.find(rest[0], 1) - 1);
    } else {
        name = rest.substr(0, rest.find(';'));
        // For a name of blanks only, npos + 1 is 0 and everything is erased.
        name.erase(name.find_last_not_of(" \t") + 1);
    }
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
    return name;
}

}  // namespace qzget
