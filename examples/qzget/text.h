// Small text rules shared by qzget's parts: case, %XX escapes, "A:B" pairs, numbers,
// "host:port".

#ifndef QZGET_TEXT_H
#define QZGET_TEXT_H

#include <cstddef>
#include <string>

namespace qzget {

std::string lower(std::string text);

// Whether text[i] starts a %XX escape.
bool isEscape(std::string const& text, size_t i);

// Decodes each %XX; a "%" without two hex digits stays as it is. Not KvURL::URLdecode: that
// one ends its output at a decoded %00, which would hide it from remoteFileName's check.
std::string percentDecode(std::string const& text);

// Splits "A:B" at its first colon; no colon gives an empty second part.
void splitCredentials(std::string const& text, std::string& user, std::string& password);

// Parses a whole decimal number within [low, high].
bool parseNumber(char const* text, long low, long high, long& value);

// Host and port text ("[::1]:80", "h:80", "h") split; brackets removed from the host.
// False when it is no host and port (an unclosed bracket, an empty host, a bare IPv6).
bool splitHostPort(std::string const& text, std::string& host, std::string& port);

}  // namespace qzget

#endif
