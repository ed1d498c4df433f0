#ifndef QZHTTP_AUTH_KVNEGOTIATEAUTHENTICATOR_H
#define QZHTTP_AUTH_KVNEGOTIATEAUTHENTICATOR_H

#include <functional>
#include <memory>
#include <string>

#include "auth/KvAuthenticator.h"

namespace QZ_HTTP {

// The security context behind the Negotiate scheme: raw tokens in, raw tokens out. The
// library's own is SPNEGO through GSSAPI (MIT krb5's libgssapi_krb5); a test or a fuzzer
// may put a stub in its place (KvNegotiateAuthenticator::setMechanismFactory).
class KvNegotiateMechanism {
public:
    // What the context is started for.
    struct Target {
        std::string service;  // "HTTP"
        std::string host;     // the peer's host name, as the URL or the proxy setting gives it
        // Empty: the caller's Kerberos credentials (the ticket cache KRB5CCNAME or the
        // default names). Else a ticket is obtained with this name and password.
        std::string username;
        std::string password;
        bool delegate = false;  // lets the peer act with our credentials (GSS_C_DELEG_FLAG)
    };
    enum Status {
        Complete,  // the context is established (and the peer verified, when it answered)
        Continue,  // the peer's next token is awaited
        Failure    // the context is unusable; errorText() tells why
    };

    virtual ~KvNegotiateMechanism();
    // Starts the context: the first token to send into out.
    virtual Status start(Target const& target, std::string& out) = 0;
    // Feeds the peer's token in; a token to send (possibly none) goes into out.
    virtual Status step(std::string const& in, std::string& out) = 0;
    // Why the last call failed ("major: ...; minor: ..."), empty when none did.
    virtual std::string errorText() const = 0;
    // The principal of the caller's default credentials now (the ticket cache that
    // KRB5CCNAME or the default names), "alice@REALM"; empty when there are none.
    virtual std::string defaultPrincipal() = 0;
};

// The Negotiate scheme of RFC 4559 on one side of an exchange: builds the Base64 tokens
// of "Authorization: Negotiate <token>" and reads the peer's "Negotiate [token]" lines,
// from a challenge (401, 407) or from the response that ends the handshake, where the
// peer's last token proves its identity (mutual authentication). One context per
// connection; begin() starts a new one.
//
// The calls block while the mechanism works: GSSAPI may ask the KDC for a service ticket
// (a TGS request, and an AS request when a password is given) within them.
class KvNegotiateAuthenticator : public KvAuthenticator {
public:
    enum State {
        Idle,      // no context
        Sent,      // our token went out (or goes next); the peer's answer is awaited
        Complete,  // the context is established
        Failed     // the side can no longer use Negotiate; errorText() tells why
    };
    using MechanismFactory = std::function<std::unique_ptr<KvNegotiateMechanism>()>;
    // Kerberos needs one round (two with a final token); SPNEGO choosing another mechanism
    // a few. A peer that goes on challenging past this is refused.
    static const int kMaxRounds = 8;

    KvNegotiateAuthenticator();
    ~KvNegotiateAuthenticator() override;

    // Negotiate works through begin/challenge/finish: does nothing and returns 0.
    int authenticate(char const* challenge, char const* username, char const* password,
                     char const* requestMethod, char const* uri, KvSimpleString& result,
                     void* reserved) override;

    // A new context for target: Sent with the first token, or Failed.
    State begin(KvNegotiateMechanism::Target const& target);
    // A 401 or 407 of the peer, whose Negotiate line has the value given ("Negotiate" and
    // maybe a token). Sent again when the peer's token asks for another of ours. Failed
    // when the peer refuses our token (no token in the line), when it challenges again
    // after the context is complete, or when its token does not verify.
    State challenge(KvSimpleString const& value);
    // The response that ends the handshake (any status but the challenge's); value is the
    // value of its Negotiate line, empty when it has none. A token must verify (Complete,
    // else Failed). Without one the peer accepted ours but proved nothing: the context is
    // taken as Complete, as curl does (squid sends no final token).
    State finish(KvSimpleString const& value);

    State state() const { return current; }
    // The Base64 text of the token to send next; empty when there is none.
    KvSimpleString const& token() const { return outgoing; }
    // Why the side failed, as the mechanism words it; empty when it did not.
    KvSimpleString const& errorText() const { return error; }
    // The principal of the ticket cache the context was begun with; empty when a password
    // obtained its ticket.
    KvSimpleString const& cachePrincipal() const { return principal; }
    // The principal of the ticket cache now (KvNegotiateMechanism::defaultPrincipal).
    static KvSimpleString currentCachePrincipal();

    // The token of a "Negotiate [token]" value, decoded; false when value is not of the
    // Negotiate scheme (the word, alone or followed by blanks and a token of the Base64
    // alphabet with at most two '=' at its end).
    static bool parse(KvSimpleString const& value, std::string& token);

    // Process-wide, for tests and fuzzers: makes the mechanism of each new context;
    // nullptr (the start) restores SPNEGO through GSSAPI. Set before any transfer runs.
    static void setMechanismFactory(MechanismFactory factory);
    // The library's own mechanism: SPNEGO through GSSAPI.
    static std::unique_ptr<KvNegotiateMechanism> makeGssapiMechanism();

private:
    State fail(std::string const& why);
    static std::unique_ptr<KvNegotiateMechanism> makeMechanism();
    State take(KvNegotiateMechanism::Status status, std::string const& out);

    std::unique_ptr<KvNegotiateMechanism> mechanism;
    State current = Idle;
    int rounds = 0;  // peer tokens taken from challenges since begin()
    KvSimpleString outgoing;
    KvSimpleString error;
    KvSimpleString principal;
};

}  // namespace QZ_HTTP

#endif
