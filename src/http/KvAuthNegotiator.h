#ifndef QZHTTP_HTTP_KVAUTHNEGOTIATOR_H
#define QZHTTP_HTTP_KVAUTHNEGOTIATOR_H

#include <functional>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvBasicAuthenticator;
class KvDigestAuthenticator;
class KvDownloaderConfig;
class KvHttpHeadPhaser;
class KvNTLMAuthenticator;

// The authentication of one side of an exchange: the server (401, Authorization) or the
// HTTP proxy (407, Proxy-Authorization). It reads the challenges of a response head,
// chooses among NTLM, Digest and Basic (in that order of preference, as offered by the
// peer and allowed by the settings), and gives out the credentials of the next request
// and whether it goes over the same connection, a new one, or not at all. It owns the
// scheme authenticators and never touches a connection.
class KvAuthNegotiator {
public:
    // Where the NTLM handshake of the side stands; the values are its steps.
    enum NtlmStep {
        NtlmIdle = 0,          // no handshake
        NtlmNegotiate = 1,     // the type-1 message goes out next
        NtlmAuthenticate = 2,  // the type-2 challenge came: the type-3 message answers it
        NtlmEstablished = 3    // the connection is authenticated
    };
    // What follows a challenge.
    enum Step {
        SameConnection,  // the next request goes over the connection of the challenge
        NewConnection,   // the next request goes over a new connection
        Final            // nothing is left to try: the challenge is the answer
    };
    // Called when the NTLM type-2 challenge came, before the side moves on to its type-3
    // message: that message goes over the same connection, so the owner reads the
    // challenge's body off it.
    using ChallengeBodyDrop = std::function<void()>;

    // proxy: the side of the HTTP proxy. config (not owned) gives the credentials, the
    // schemes allowed and the profile.
    KvAuthNegotiator(bool proxy, KvDownloaderConfig* config);
    ~KvAuthNegotiator();
    KvAuthNegotiator(KvAuthNegotiator const&) = delete;
    KvAuthNegotiator& operator=(KvAuthNegotiator const&) = delete;

    bool isProxy() const { return proxy; }
    // The side starts with Basic (KvDownloaderConfig::setPreemptiveBasic); set before reset().
    void setPreemptive(bool on) { preemptive = on; }
    // false: NTLM is not tried (a proxy in between would not keep the server's connection).
    void setNtlmAllowed(bool on) { ntlmAllowed = on; }
    // Back to a fresh side; what the peer offered is kept for the empty-body rule.
    void reset();

    // Answers a 401 (server side) or 407 (proxy side) in head. method and uri are those of
    // the request the challenge refused, for a Digest answer. The first challenge of the
    // side sets the schemes tried, a later one answers the NTLM type-2 message (drop is
    // called first), answers a stale Digest nonce again (modern profile), or drops the
    // refused scheme.
    Step answer(KvHttpHeadPhaser& head, KvSimpleString const& method, KvSimpleString const& uri,
                ChallengeBodyDrop const& drop);
    // Whether the next answer() takes the NTLM type-2 message, and so would call its drop:
    // a caller whose drop has to wait (for the body to arrive) drops the body before
    // answer() and passes none.
    bool dropsChallengeBody() const;
    // The status of the response to a request the side's type-3 message went with: any
    // but the side's challenge status means the connection is authenticated.
    void noteOutcome(int status);

    // The credentials of the next request ("Basic ..."), or the empty string.
    KvSimpleString authValue();
    // The same as a whole header line ("Authorization: Basic ...\r\n"), or the empty string.
    KvSimpleString authLine();

    // The scheme of the next request (KvHttpHeadPhaser::kSchemeNtlm ...), or 0.
    int scheme() const;
    NtlmStep ntlmStep() const { return step; }
    // The next request of the side is an NTLM type-1 message.
    bool ntlmNegotiating() const;
    // A kept connection that the side's NTLM handshake authenticated.
    void adoptEstablished() { step = NtlmEstablished; }
    // A new connection needs its own NTLM handshake with this side.
    void restartNtlm();
    // Empty-body rule: only Basic, when the side's first challenge offered it, is left.
    void keepBasicOnly();

private:
    bool modern() const;
    KvSimpleString username() const;
    KvSimpleString password() const;
    KvSimpleString challenge(KvHttpHeadPhaser& head, int scheme) const;
    void takeOffers(KvHttpHeadPhaser& head);
    void dropFailedScheme(KvHttpHeadPhaser& head, KvSimpleString const& method,
                          KvSimpleString const& uri, ChallengeBodyDrop const& drop);
    bool answerStaleNonce(KvHttpHeadPhaser& head, KvSimpleString const& method,
                          KvSimpleString const& uri);
    void digestAnswer(KvHttpHeadPhaser& head, KvSimpleString const& method,
                      KvSimpleString const& uri);
    bool modernDigestAnswer(KvHttpHeadPhaser& head, char const* method, KvSimpleString const& uri);
    KvSimpleString ntlmMsg1();
    KvSimpleString ntlmMsg3();

    bool const proxy;
    KvDownloaderConfig* const config;
    bool preemptive = false;
    bool ntlmAllowed = true;
    int schemes[4];  // [0] fresh, [1] NTLM, [2] Digest, [3] Basic may be used
    NtlmStep step = NtlmIdle;
    int basicOffered = 0;          // the side's first challenge offered Basic
    KvSimpleString ntlmChallenge;  // the type-2 challenge the type-3 message answers
    KvSimpleString digest;         // the Digest answer, after the word "Digest "
    // Modern profile: the nonce of the last Digest answer and how many answers it has had
    // (the nc count), and whether a stale nonce was answered again already.
    KvSimpleString digestNonce;
    unsigned int nonceCount = 0;
    bool staleRetried = false;
    KvBasicAuthenticator* basicAuth;    // owned
    KvDigestAuthenticator* digestAuth;  // owned
    KvNTLMAuthenticator* ntlmAuth;      // owned
};

}  // namespace QZ_HTTP

#endif
