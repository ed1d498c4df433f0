// The Digest challenge parser and answer: random challenge texts and
// credentials. A failure leaves the result untouched; an answer carries the
// parameters in their order and a response that an independent MD5 confirms;
// a reused authenticator answers as a fresh one.

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <string>

#include "FuzzSupport.h"
#include "auth/KvDigestAuthenticator.h"

using namespace QZ_HTTP;
using qzfuzz::str;

namespace {

// A text without NUL, as the C strings of the interface carry it.
std::string cText(FuzzedDataProvider& fdp, size_t max) {
    std::string s = fdp.ConsumeRandomLengthString(max);
    return s.substr(0, s.find('\0'));
}

std::string md5Hex(std::string const& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    FUZZ_CHECK(EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) == 1);
    static char const kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Takes `prefix` then a value up to the next double quote at `at`.
bool take(std::string const& s, size_t& at, std::string const& prefix, std::string& value) {
    if (s.compare(at, prefix.size(), prefix) != 0) return false;
    at += prefix.size();
    size_t end = s.find('"', at);
    if (end == std::string::npos) return false;
    value = s.substr(at, end - at);
    at = end + 1;
    return true;
}

bool hasControl(std::string const& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Splits an answer (whose user name and uri are known, and may hold quotes) and checks
// the response against MD5 computed here.
void checkAnswer(std::string const& answer, std::string const& user, std::string const& password,
                 std::string const& uri) {
    std::string head = "username=\"" + user + "\", ";
    FUZZ_CHECK(answer.compare(0, head.size(), head) == 0);
    size_t at = head.size();
    std::string realm, nonce, response, opaque, uriSeen;
    FUZZ_CHECK(take(answer, at, "realm=\"", realm));
    FUZZ_CHECK(take(answer, at, ", nonce=\"", nonce));
    std::string uriPart = ", uri=\"" + uri + "\"";
    FUZZ_CHECK(answer.compare(at, uriPart.size(), uriPart) == 0);
    at += uriPart.size();
    FUZZ_CHECK(take(answer, at, ", response=\"", response));
    if (at < answer.size()) {
        FUZZ_CHECK(take(answer, at, ", opaque=\"", opaque));
        FUZZ_CHECK(!hasControl(opaque));
    }
    FUZZ_CHECK(at == answer.size());
    // Values taken from the challenge cannot add lines to a request.
    FUZZ_CHECK(!hasControl(realm) && !hasControl(nonce));
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5Hex("GET:" + uri);
    FUZZ_CHECK(response == md5Hex(ha1 + ":" + nonce + ":" + ha2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::string user = cText(fdp, 64);
    std::string password = cText(fdp, 64);
    std::string uri = cText(fdp, 128);
    bool withWord = fdp.ConsumeBool();
    std::string second = cText(fdp, 4096);
    std::string challenge = fdp.ConsumeRemainingBytesAsString();
    challenge = challenge.substr(0, challenge.find('\0'));
    // The connection hands over values that begin with the scheme word.
    if (withWord) challenge = "Digest " + challenge;

    KvDigestAuthenticator reused;
    KvSimpleString result("untouched");
    int n = reused.authenticate(challenge.c_str(), user.c_str(), password.c_str(), "GET",
                                uri.c_str(), result, nullptr);
    if (n == 0) {
        FUZZ_CHECK(str(result) == "untouched");
    } else {
        FUZZ_CHECK(n == static_cast<int>(result.length()));
        checkAnswer(str(result), user, password, uri);
    }

    // The second challenge answered by the used authenticator and by a fresh one.
    KvDigestAuthenticator fresh;
    KvSimpleString a("x"), b("x");
    int na = reused.authenticate(second.c_str(), user.c_str(), password.c_str(), "GET", uri.c_str(),
                                 a, nullptr);
    int nb = fresh.authenticate(second.c_str(), user.c_str(), password.c_str(), "GET", uri.c_str(),
                                b, nullptr);
    FUZZ_CHECK(na == nb && str(a) == str(b));

    // Missing credentials or request parts make every challenge fail.
    KvSimpleString c("same");
    FUZZ_CHECK(fresh.authenticate(challenge.c_str(), nullptr, password.c_str(), "GET", uri.c_str(),
                                  c, nullptr) == 0);
    FUZZ_CHECK(fresh.authenticate(challenge.c_str(), user.c_str(), password.c_str(), "GET", nullptr,
                                  c, nullptr) == 0);
    FUZZ_CHECK(fresh.authenticate(nullptr, user.c_str(), password.c_str(), "GET", uri.c_str(), c,
                                  nullptr) == 0);
    FUZZ_CHECK(str(c) == "same");
    return 0;
}
