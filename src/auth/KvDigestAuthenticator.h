#ifndef QZHTTP_AUTH_KVDIGESTAUTHENTICATOR_H
#define QZHTTP_AUTH_KVDIGESTAUTHENTICATOR_H

#include "auth/KvAuthenticator.h"

namespace QZ_HTTP {

// New NUL-terminated copy of [begin, end); the caller owns it (delete[]).
char* strdupdelim(char const* begin, char const* end);
// Number of leading space, tab, CR and LF characters of s.
int skip_lws(char const* s);

// One challenge parameter the Digest scheme takes, and where its value goes.
struct DigestParam {
    char name[256];  // NUL-terminated, at most 255 characters
    char** target;
};

// The Digest scheme in two profiles. The classic one (authenticate, the default) is RFC 2617
// without qop: the RFC 2069 computation with MD5. The modern one (answerModern) is RFC 7616 /
// RFC 2617 with qop=auth, MD5 or SHA-256, plain or -sess, and falls back to the classic form
// when the challenge offers no qop.
class KvDigestAuthenticator : public KvAuthenticator {
public:
    KvDigestAuthenticator();
    KvDigestAuthenticator(KvDigestAuthenticator const&) = delete;
    KvDigestAuthenticator& operator=(KvDigestAuthenticator const&) = delete;

    // challenge is the whole challenge value, beginning with the word "Digest".
    // Returns the length of result on success, 0 on failure (result unchanged).
    int authenticate(char const* challenge, char const* username, char const* password,
                     char const* requestMethod, char const* uri, KvSimpleString& result,
                     void* reserved) override;

    // What the modern profile makes of one challenge, so that the connection can choose
    // among several and count requests per nonce.
    struct ChallengeInfo {
        // 0: cannot be answered; 1 MD5 (with qop=auth or without qop), 2 MD5-sess,
        // 3 SHA-256, 4 SHA-256-sess. A higher number is a stronger answer.
        int strength;
        bool stale;    // stale=true (any case): the credentials held, only the nonce expired
        bool qopAuth;  // the qop list offers "auth"; false also when there is no qop
        // The values as the server meant them (quotes removed, \x read as x); empty when
        // the challenge could not be parsed.
        KvSimpleString nonce;
        KvSimpleString realm;
    };

    // Parses one challenge value for the modern profile. It begins with the word "Digest"
    // (any case) and holds name=value parameters separated by commas: names in any case,
    // values quoted (with \-escapes, commas inside) or bare tokens, blanks (also CR LF of a
    // folded line) around "=" and ",". A bare token not followed by "=" starts the next
    // challenge and ends this one. Strength 0 when the text is malformed, when a parameter
    // used here (realm, nonce, opaque, qop, algorithm, stale) occurs twice, when a value holds
    // a control character (tab included), when realm or nonce is missing, when qop is offered
    // without "auth" (auth-int only), when the algorithm is not MD5, MD5-sess, SHA-256 or
    // SHA-256-sess (SHA-512-256 is not supported), or when a challenge without qop names any
    // algorithm but MD5. Unknown parameters (domain, charset, userhash, ...) are ignored.
    // Work and memory are linear in the length of the text.
    static ChallengeInfo inspect(char const* challenge);

    // The answer to one challenge in the modern profile: returns 1 with result set to the
    // credentials after the word "Digest ", 0 with result unchanged when inspect() gives
    // strength 0, when an argument is null, or when username, uri or cnonce holds a control
    // character (cnonce must also not be empty when qop is used).
    // With qop=auth offered the answer is
    //   username="..", realm="..", nonce="..", uri="..", algorithm=ALG, response="..",
    //   qop=auth, nc=NNNNNNNN, cnonce="..", opaque=".."
    // with algorithm echoed as the server wrote it and only when it named one, opaque only
    // when the challenge had one, nc the nonceCount as 8 lower-case hex digits (the caller
    // counts the requests on one nonce from 1). HA1 = H(username:realm:password), for -sess
    // H(H(username:realm:password):nonce:cnonce); HA2 = H(method:uri); response =
    // H(HA1:nonce:nc:cnonce:auth:HA2), H being MD5 or SHA-256 in lower-case hex.
    // Without qop the answer is the classic one of authenticate() (MD5 only, no cnonce,
    // nonceCount and cnonce unused; cnonce may then be null). Quoted values are written with
    // " and \ escaped.
    int answerModern(char const* challenge, char const* username, char const* password,
                     char const* method, char const* uri, unsigned int nonceCount,
                     char const* cnonce, KvSimpleString& result) const;

    // A fresh client nonce: 32 lower-case hex characters of 16 bytes from OpenSSL's
    // RAND_bytes; empty when the generator fails (answerModern then refuses it).
    static KvSimpleString makeCnonce();
    ~KvDigestAuthenticator() override;

private:
    void _discardValues();
    bool _parseParams(char const* p);

    char* realm;
    char* opaque;
    char* nonce;
    DigestParam params[3];
};

}  // namespace QZ_HTTP

#endif
