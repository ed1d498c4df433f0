#ifndef QZHTTP_TESTS_SUPPORT_DIGESTTEXT_H
#define QZHTTP_TESTS_SUPPORT_DIGESTTEXT_H

// Digest answers as a test recomputes them: MD5 in lower-case hexadecimal (OpenSSL's), and
// the parameters of an Authorization value.

#include <openssl/evp.h>

#include <string>

namespace qztest {

inline std::string md5Hex(std::string const& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static char const hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The parameter `name` of a Digest authorization value ("" when absent), quotes dropped;
// a name only matches whole ("nonce" is not found in "cnonce").
inline std::string digestParam(std::string const& auth, std::string const& name) {
    size_t at = auth.find(" " + name + "=");
    if (at == std::string::npos) at = auth.find("," + name + "=");
    if (at == std::string::npos) return "";
    size_t from = at + name.size() + 2;
    if (auth[from] == '"') return auth.substr(from + 1, auth.find('"', from + 1) - from - 1);
    return auth.substr(from, auth.find_first_of(", \r", from) - from);
}

}  // namespace qztest

#endif
