/*
 * String helpers that keep no state between calls. percentDecode asks isEscape at each position,
 * so the two agree on what an escape is. The splitters and parseNumber return their results
 * through reference parameters. parseNumber and splitHostPort may have written to these even when
 * they return false.
 */
#include "qzget/text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/KvConvert.h"

namespace qzget {

std::string lower(std::string text) {
    for (char& c : text) c = QZ_HTTP::toLowerAscii(c);
    return text;
}

namespace {
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

bool isEscape(std::string const& text, size_t i) {
    return text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
           isHexDigit(text[i + 2]);
}

std::string percentDecode(std::string const& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isEscape(text, i)) {
            // One pass only: "%2541" becomes "%41", not "A".
            out += static_cast<char>(QZ_HTTP::charToInt(text[i + 1]) * 16 +
                                     QZ_HTTP::charToInt(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void splitCredentials(std::string const& text, std::string& user, std::string& password) {
    size_t colon = text.find(':');
    // Without a colon, substr(0, npos) takes the whole text as the user.
    user = text.substr(0, colon);
    password = colon == std::string::npos ? "" : text.substr(colon + 1);
}

bool parseNumber(char const* text, long low, long high, long& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it, so an older error would otherwise count
    // as a failure here.
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

bool splitHostPort(std::string const& text, std::string& host, std::string& port) {
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        std::string after = text.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        port = after.empty() ? "" : after.substr(1);
        return !host.empty();
    }
    size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = colon == std::string::npos ? "" : text.substr(colon + 1);
    // A bare "::1" splits at its last colon, leaving ":" as host, which this colon test rejects.
    return !host.empty() && host.find(':') == std::string::npos;
}

}  // namespace qzget
