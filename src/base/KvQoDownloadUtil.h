#ifndef QZHTTP_BASE_KVQODOWNLOADUTIL_H
#define QZHTTP_BASE_KVQODOWNLOADUTIL_H

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// Stateless string and byte-order helpers shared by the whole library.
class KvQoDownloadUtil {
public:
    KvQoDownloadUtil() = delete;

    // Writes each character of text as a little-endian 16-bit unit (2 * length bytes, no
    // terminator).
    static void asciiToUnicode(char* out, KvSimpleString text);
    static KvSimpleString upperCase(KvSimpleString const& s);
    static KvSimpleString lowerCase(KvSimpleString const& s);
    static KvSimpleString ulToString(unsigned int v);
    static int hexToInt(KvSimpleString const& s);
    // Removes leading and trailing space, tab, CR and LF.
    static KvSimpleString strTrim(KvSimpleString const& s);
    static bool isBigEndian();
    static unsigned int toBigEndian(unsigned int v);
    static unsigned short toBigEndian(unsigned short v);
    static unsigned int toLittleEndian(unsigned int v);
    static unsigned short toLittleEndian(unsigned short v);
};

}  // namespace QZ_HTTP

#endif
