// URLs as the user types them: taken apart where qzget needs it, shown without userinfo,
// escaped only where a byte cannot stand in a URL, and the file name -O takes from them.

#ifndef QZGET_URL_H
#define QZGET_URL_H

#include <string>

namespace qzget {

struct TypedURL {
    std::string scheme;    // lower case; "http" when none was typed
    std::string userinfo;  // before "@" in the authority (never shown, never sent)
    bool hasUserinfo = false;
    std::string hostPort;  // the authority without userinfo
    std::string host;      // without brackets and port
    std::string rest;      // path and query ("/" at least), fragment removed
};

TypedURL splitTyped(std::string text);

// The URL as it may be shown: no userinfo.
std::string shownURL(TypedURL const& u);

// Escapes the bytes that cannot stand in a URL as typed; everything else, reserved
// characters, "~" and existing %XX escapes included, stays as it is.
std::string escapeTyped(std::string const& text);

// The file name -O takes from the URL: the last path segment, percent-decoded. Empty when
// it would be no plain name in the current folder (empty, ".", "..", a "/" or a NUL in it).
std::string remoteFileName(TypedURL const& u);

// The file name -J takes from a Content-Disposition value, as curl takes it: the value of
// its first filename= parameter (quoted with " or ', or up to the next ";"; filename*= is
// not read), of which only what follows the last "/" or backslash is kept. Empty when there is
// none, or when what is left is empty, "." or "..".
std::string dispositionFileName(std::string const& value);

}  // namespace qzget

#endif
