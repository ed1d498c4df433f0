// The Digest challenge parser and answer: random challenge texts and
// credentials. A failure leaves the result untouched; an answer carries the
// parameters in their order and a response that an independent MD5 confirms;
// a reused authenticator answers as a fresh one. The modern profile: inspect()
// and answerModern() agree on what can be answered, an answer holds no control
// character, is rebuilt here byte for byte from inspect()'s realm and nonce with
// a response hashed here, and reads back through inspect() with the same values.

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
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

std::string hashHex(std::string const& text, EVP_MD const* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    FUZZ_CHECK(EVP_Digest(text.data(), text.size(), digest, &n, md, nullptr) == 1);
    static char const kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string md5Hex(std::string const& text) { return hashHex(text, EVP_md5()); }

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

// A quoted value as an answer writes it: " and \ escaped.
std::string quoted(std::string const& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

bool equalsNoCase(std::string const& a, std::string const& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The modern profile on one challenge.
void checkModern(std::string const& challenge, std::string const& user, std::string const& password,
                 std::string const& uri, unsigned int nc, std::string const& cnonce) {
    KvDigestAuthenticator::ChallengeInfo info = KvDigestAuthenticator::inspect(challenge.c_str());
    FUZZ_CHECK(info.strength >= 0 && info.strength <= 4);
    KvDigestAuthenticator auth;
    KvSimpleString result("untouched");
    int ret = auth.answerModern(challenge.c_str(), user.c_str(), password.c_str(), "GET",
                                uri.c_str(), nc, cnonce.c_str(), result);
    bool const sendable = !hasControl(user) && !hasControl(uri) &&
                          (!info.qopAuth || (!cnonce.empty() && !hasControl(cnonce)));
    FUZZ_CHECK(ret == ((info.strength > 0 && sendable) ? 1 : 0));
    if (ret == 0) {
        FUZZ_CHECK(str(result) == "untouched");
        return;
    }
    std::string const answer = str(result);
    FUZZ_CHECK(!hasControl(answer));

    // Rebuilt here: the parameters in their order, the response hashed independently.
    std::string const realm = str(info.realm), nonce = str(info.nonce);
    std::string expected = "username=" + quoted(user) + ", realm=" + quoted(realm) +
                           ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    FUZZ_CHECK(answer.compare(0, expected.size(), expected) == 0);
    size_t at = expected.size();
    EVP_MD const* md = info.strength >= 3 ? EVP_sha256() : EVP_md5();
    std::string ha1 = hashHex(user + ":" + realm + ":" + password, md);
    std::string const ha2 = hashHex("GET:" + uri, md);
    if (info.qopAuth) {
        std::string const algPrefix = ", algorithm=";
        if (answer.compare(at, algPrefix.size(), algPrefix) == 0) {
            size_t end = answer.find(',', at + algPrefix.size());
            FUZZ_CHECK(end != std::string::npos);
            std::string alg = answer.substr(at + algPrefix.size(), end - at - algPrefix.size());
            static char const* const kNames[] = {"", "MD5", "MD5-sess", "SHA-256", "SHA-256-sess"};
            FUZZ_CHECK(equalsNoCase(alg, kNames[info.strength]));
            expected += algPrefix + alg;
        } else {
            FUZZ_CHECK(info.strength == 1);  // MD5 is the only algorithm left unnamed
        }
        if (info.strength == 2 || info.strength == 4)
            ha1 = hashHex(ha1 + ":" + nonce + ":" + cnonce, md);
        char ncText[9];
        snprintf(ncText, sizeof(ncText), "%08x", nc);
        std::string const response =
            hashHex(ha1 + ":" + nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2, md);
        expected += ", response=\"" + response + "\", qop=auth, nc=" + ncText +
                    ", cnonce=" + quoted(cnonce);
    } else {
        FUZZ_CHECK(info.strength == 1);
        expected += ", response=\"" + md5Hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
    }
    FUZZ_CHECK(answer.compare(0, expected.size(), expected) == 0);
    at = expected.size();
    if (at < answer.size()) {
        // The opaque value, a quoted string running to the end.
        std::string const opaquePrefix = ", opaque=\"";
        FUZZ_CHECK(answer.compare(at, opaquePrefix.size(), opaquePrefix) == 0);
        size_t i = at + opaquePrefix.size();
        while (i < answer.size() && answer[i] != '"') i += answer[i] == '\\' ? 2 : 1;
        FUZZ_CHECK(i + 1 == answer.size());
    }

    // The answer reads back as a parameter list with the same values.
    KvDigestAuthenticator::ChallengeInfo back =
        KvDigestAuthenticator::inspect(("Digest " + answer).c_str());
    FUZZ_CHECK(back.strength == info.strength && back.qopAuth == info.qopAuth && !back.stale);
    FUZZ_CHECK(str(back.realm) == realm && str(back.nonce) == nonce);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::string user = cText(fdp, 64);
    std::string password = cText(fdp, 64);
    std::string uri = cText(fdp, 128);
    bool withWord = fdp.ConsumeBool();
    unsigned int nc = fdp.ConsumeIntegral<uint32_t>();
    std::string second = cText(fdp, 4096);
    std::string cnonce = cText(fdp, 64);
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

    checkModern(challenge, user, password, uri, nc, cnonce);
    checkModern(second, user, password, uri, nc, cnonce);
    return 0;
}
