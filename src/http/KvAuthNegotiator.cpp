#include "http/KvAuthNegotiator.h"

#include "auth/KvBasicAuthenticator.h"
#include "auth/KvDigestAuthenticator.h"
#include "auth/KvNTLMAuthenticator.h"
#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvHttpHeadPhaser.h"

namespace QZ_HTTP {

namespace {

const int kNtlm = KvHttpHeadPhaser::kSchemeNtlm;
const int kDigest = KvHttpHeadPhaser::kSchemeDigest;
const int kBasic = KvHttpHeadPhaser::kSchemeBasic;

// The strongest Digest challenge of the server (proxy 0) or the proxy (proxy 1) in head (a
// peer may offer one per algorithm), with what inspect tells of it; empty, with strength
// 0, when none can be answered.
KvSimpleString strongestDigest(KvHttpHeadPhaser& head, int proxy,
                               KvDigestAuthenticator::ChallengeInfo& best) {
    best = KvDigestAuthenticator::inspect("");
    KvSimpleString chosen;
    for (unsigned int i = 0;; ++i) {
        KvSimpleString c = KvQoDownloadUtil::strTrim(head.getDigestChallenge(proxy, i));
        if (c.empty()) break;
        KvDigestAuthenticator::ChallengeInfo info = KvDigestAuthenticator::inspect(c.c_str());
        if (info.strength > best.strength) {
            chosen = c;
            best = info;
        }
    }
    return chosen;
}

int firstScheme(int const* schemes) {
    for (int i = kNtlm; i <= kBasic; ++i)
        if (schemes[i]) return i;
    return 0;
}

}  // namespace

KvAuthNegotiator::KvAuthNegotiator(bool isProxy, KvDownloaderConfig* settings)
    : proxy(isProxy),
      config(settings),
      basicAuth(new KvBasicAuthenticator()),
      digestAuth(new KvDigestAuthenticator()),
      ntlmAuth(new KvNTLMAuthenticator()) {
    reset();
}

KvAuthNegotiator::~KvAuthNegotiator() {
    delete basicAuth;
    delete digestAuth;
    delete ntlmAuth;
}

void KvAuthNegotiator::reset() {
    for (int i = 0; i < 4; ++i) schemes[i] = (i == 0);
    // Basic goes with the first request; the side stays fresh, so that a challenge is
    // taken as its first one.
    if (preemptive) schemes[kBasic] = 1;
    step = NtlmIdle;
    staleRetried = false;
}

int KvAuthNegotiator::scheme() const { return firstScheme(schemes); }

bool KvAuthNegotiator::ntlmNegotiating() const {
    return step == NtlmNegotiate && scheme() == kNtlm;
}

void KvAuthNegotiator::restartNtlm() {
    schemes[0] = 0;
    schemes[kNtlm] = 1;
    step = NtlmNegotiate;
}

void KvAuthNegotiator::keepBasicOnly() {
    schemes[0] = 0;
    schemes[kBasic] = basicOffered;
}

void KvAuthNegotiator::noteOutcome(int status) {
    if (step == NtlmAuthenticate && status != (proxy ? 407 : 401)) step = NtlmEstablished;
}

bool KvAuthNegotiator::modern() const {
    return config->getAuthProfile() == KvDownloaderConfig::ModernAuth;
}

KvSimpleString KvAuthNegotiator::username() const {
    return proxy ? config->getProxyUsername() : config->getUsername();
}

KvSimpleString KvAuthNegotiator::password() const {
    return proxy ? config->getProxyPassword() : config->getPassword();
}

KvSimpleString KvAuthNegotiator::challenge(KvHttpHeadPhaser& head, int which) const {
    return proxy ? head.getProxyAuthHeader(which) : head.getAuthHeader(which);
}

KvAuthNegotiator::Step KvAuthNegotiator::answer(KvHttpHeadPhaser& head,
                                                KvSimpleString const& method,
                                                KvSimpleString const& uri,
                                                ChallengeBodyDrop const& drop) {
    // A kept connection that NTLM authenticated is challenged again: start over.
    if (step == NtlmEstablished) reset();
    if (schemes[0]) {
        takeOffers(head);
        if (!ntlmAllowed) schemes[kNtlm] = 0;
        if (schemes[kNtlm]) step = NtlmNegotiate;
        if (schemes[kDigest]) {
            digestAnswer(head, method, uri);
            // Modern profile: no challenge it can answer (auth-int only, an unknown
            // algorithm) leaves Digest out rather than sending a request without it.
            if (modern() && digest.empty()) schemes[kDigest] = 0;
        }
    } else {
        dropFailedScheme(head, method, uri, drop);
    }
    int const next = scheme();
    if (next == 0) return Final;
    // The type-3 message must go over the connection of the type-1 message.
    if (next == kNtlm && step == NtlmAuthenticate) return SameConnection;
    return NewConnection;
}

bool KvAuthNegotiator::dropsChallengeBody() const {
    return step == NtlmNegotiate && !schemes[0] && scheme() == kNtlm;
}

// First challenge of the side: note which schemes the peer offers.
void KvAuthNegotiator::takeOffers(KvHttpHeadPhaser& head) {
    schemes[0] = 0;
    // Only what the peer offers, and the settings allow, is tried: a password goes out as
    // Basic only to a peer that asked for Basic.
    int const mask = proxy ? config->getProxyAuthSchemes() : config->getServerAuthSchemes();
    int const allowed[4] = {0, mask & KvDownloaderConfig::AuthNtlm,
                            mask & KvDownloaderConfig::AuthDigest,
                            mask & KvDownloaderConfig::AuthBasic};
    for (int i = kNtlm; i <= kBasic; ++i)
        schemes[i] = allowed[i] != 0 && !challenge(head, i).empty();
    // Basic sent up front was refused already.
    if (preemptive) schemes[kBasic] = 0;
    basicOffered = schemes[kBasic];
}

// A later challenge: the type-2 message of NTLM, or a refusal of the scheme tried.
void KvAuthNegotiator::dropFailedScheme(KvHttpHeadPhaser& head, KvSimpleString const& method,
                                        KvSimpleString const& uri, ChallengeBodyDrop const& drop) {
    int const i = scheme();
    if (i == kNtlm) {
        if (step == NtlmNegotiate) {
            ntlmChallenge = challenge(head, kNtlm);
            if (drop) drop();
            step = NtlmAuthenticate;
        } else {
            schemes[kNtlm] = 0;
            step = NtlmIdle;
        }
    } else if (i == kDigest && answerStaleNonce(head, method, uri)) {
        // The answer was right but its nonce had expired: answered once more, not refused.
    } else if (i != 0) {
        schemes[i] = 0;
    }
}

// Modern profile: a refusal of the Digest answer that says stale=true is answered once
// with the new nonce.
bool KvAuthNegotiator::answerStaleNonce(KvHttpHeadPhaser& head, KvSimpleString const& method,
                                        KvSimpleString const& uri) {
    if (!modern() || staleRetried) return false;
    KvDigestAuthenticator::ChallengeInfo info;
    strongestDigest(head, proxy, info);
    if (!info.stale) return false;
    staleRetried = true;
    digestAnswer(head, method, uri);
    return !digest.empty();
}

KvSimpleString KvAuthNegotiator::authLine() {
    KvSimpleString value = authValue();
    if (value.empty()) return value;
    KvSimpleString line(proxy ? "Proxy-Authorization: " : "Authorization: ");
    line += value;
    line += "\r\n";
    return line;
}

KvSimpleString KvAuthNegotiator::authValue() {
    // After a finished NTLM handshake the connection is authenticated.
    if (step == NtlmEstablished) return KvSimpleString();
    KvSimpleString text;
    char const* word = "";
    switch (scheme()) {
        case kNtlm:
            word = "NTLM";
            text = (step == NtlmNegotiate) ? ntlmMsg1() : ntlmMsg3();
            break;
        case kDigest:
            word = "Digest";
            text = digest;
            break;
        case kBasic:
            word = "Basic";
            basicAuth->authenticate(nullptr, username().c_str(), password().c_str(), nullptr,
                                    nullptr, text, nullptr);
            break;
        default:
            break;
    }
    if (text.empty()) return KvSimpleString();
    KvSimpleString value(word);
    value += " ";
    value += text;
    return value;
}

// Answers the side's Digest challenge in head for the request method and uri.
void KvAuthNegotiator::digestAnswer(KvHttpHeadPhaser& head, KvSimpleString const& method,
                                    KvSimpleString const& uri) {
    digest = KvSimpleString();
    if (modern()) {
        modernDigestAnswer(head, method.c_str(), uri);
        return;
    }
    KvSimpleString text = KvQoDownloadUtil::strTrim(challenge(head, kDigest));
    digestAuth->authenticate(text.c_str(), username().c_str(), password().c_str(), method.c_str(),
                             uri.c_str(), digest, nullptr);
}

// Answers the strongest Digest challenge of the side (a peer may offer one per
// algorithm), counting the answers to each nonce; false when none can be answered.
bool KvAuthNegotiator::modernDigestAnswer(KvHttpHeadPhaser& head, char const* method,
                                          KvSimpleString const& uri) {
    KvDigestAuthenticator::ChallengeInfo bestInfo;
    KvSimpleString const best = strongestDigest(head, proxy, bestInfo);
    if (bestInfo.strength == 0) return false;
    nonceCount = (bestInfo.nonce == digestNonce) ? nonceCount + 1 : 1;
    digestNonce = bestInfo.nonce;
    KvSimpleString cnonce = KvDigestAuthenticator::makeCnonce();
    return digestAuth->answerModern(best.c_str(), username().c_str(), password().c_str(), method,
                                    uri.c_str(), nonceCount, cnonce.c_str(), digest) != 0;
}

KvSimpleString KvAuthNegotiator::ntlmMsg1() {
    if (modern()) return ntlmAuth->getMsg1v2();
    KvSimpleString const user = username();
    unsigned int slash = user.find('\\');
    KvSimpleString domain = (slash == KvSimpleString::npos) ? user : user.substr(0, slash);
    return ntlmAuth->getMsg1(domain, KvSimpleString());
}

KvSimpleString KvAuthNegotiator::ntlmMsg3() {
    // DOMAIN\\user names the domain. A bare user name is the domain too in the classic
    // profile; the modern one sends no domain, so that the server takes its own.
    KvSimpleString const name = username();
    KvSimpleString domain = modern() ? KvSimpleString() : name;
    KvSimpleString user = name;
    unsigned int slash = name.find('\\');
    if (slash != KvSimpleString::npos) {
        domain = name.substr(0, slash);
        user = name.substr(slash + 1);
    }
    KvSimpleString text = ntlmChallenge;
    unsigned int word = text.find("NTLM");
    if (word != KvSimpleString::npos) text = text.substr(word + 4);
    KvSimpleString type2 = KvQoDownloadUtil::strTrim(text);
    if (modern()) return ntlmAuth->getMsg3v2(domain, KvSimpleString(), user, password(), type2);
    return ntlmAuth->getMsg3(domain, KvSimpleString(), user, password(), type2);
}

}  // namespace QZ_HTTP
