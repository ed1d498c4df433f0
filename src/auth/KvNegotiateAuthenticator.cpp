#include "auth/KvNegotiateAuthenticator.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <mutex>
#include <vector>

#include "base/KvConvert.h"

namespace QZ_HTTP {

namespace {

// SPNEGO, 1.3.6.1.5.5.2 (RFC 4178).
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// The factory of every new context; guarded, since transfers on other threads read it.
std::mutex factoryLock;
KvNegotiateAuthenticator::MechanismFactory& factorySlot() {
    static KvNegotiateAuthenticator::MechanismFactory slot;
    return slot;
}

// The text of one status code of the given kind (GSS_C_GSS_CODE or GSS_C_MECH_CODE).
std::string statusText(OM_uint32 code, int kind) {
    std::string text;
    OM_uint32 more = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc piece = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_display_status(&minor, code, kind, GSS_C_NO_OID, &more, &piece);
        if (GSS_ERROR(major)) break;
        if (!text.empty()) text += "; ";
        std::string part(static_cast<char const*>(piece.value), piece.length);
        while (!part.empty() && part.back() == '\0') part.pop_back();  // some end in NUL
        text += part;
        gss_release_buffer(&minor, &piece);
    } while (more != 0);
    return text;
}

// SPNEGO through GSSAPI: one security context, with its credentials and target name.
class GssapiMechanism : public KvNegotiateMechanism {
public:
    ~GssapiMechanism() override {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential);
        if (targetName != GSS_C_NO_NAME) gss_release_name(&minor, &targetName);
    }

    Status start(Target const& target, std::string& out) override {
        flags = GSS_C_MUTUAL_FLAG | (target.delegate ? GSS_C_DELEG_FLAG : 0);
        std::string const service = target.service + "@" + target.host;
        gss_buffer_desc nameText = {service.size(), const_cast<char*>(service.data())};
        OM_uint32 minor = 0;
        OM_uint32 major =
            gss_import_name(&minor, &nameText, GSS_C_NT_HOSTBASED_SERVICE, &targetName);
        if (GSS_ERROR(major)) return failure("the service name " + service, major, minor);
        if (!(target.username.empty() ? acquireFromCache() : acquireWithPassword(target)))
            return Failure;
        return initiate(GSS_C_NO_BUFFER, out);
    }

    Status step(std::string const& in, std::string& out) override {
        gss_buffer_desc input = {in.size(), const_cast<char*>(in.data())};
        return initiate(&input, out);
    }

    std::string errorText() const override { return error; }

    std::string defaultPrincipal() override {
        gss_OID_set_desc krb5 = {1, const_cast<gss_OID>(gss_mech_krb5)};
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        gss_name_t name = GSS_C_NO_NAME;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        std::string principal;
        if (!GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &krb5,
                                        GSS_C_INITIATE, &cred, nullptr, nullptr)) &&
            !GSS_ERROR(gss_inquire_cred(&minor, cred, &name, nullptr, nullptr, nullptr)) &&
            !GSS_ERROR(gss_display_name(&minor, name, &text, nullptr)))
            principal.assign(static_cast<char const*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        if (name != GSS_C_NO_NAME) gss_release_name(&minor, &name);
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        return principal;
    }

private:
    // The caller's credentials, from the ticket cache, for SPNEGO. When there are none,
    // Kerberos is asked too, for its message (which names the cache): SPNEGO's own only
    // says that it found no mechanism.
    bool acquireFromCache() {
        gss_OID_set_desc mechs = {1, &kSpnegoOid};
        OM_uint32 minor = 0;
        OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_INITIATE, &credential, nullptr, nullptr);
        if (!GSS_ERROR(major)) return true;
        gss_OID_set_desc krb5 = {1, const_cast<gss_OID>(gss_mech_krb5)};
        gss_cred_id_t probe = GSS_C_NO_CREDENTIAL;
        OM_uint32 krb5Minor = 0;
        OM_uint32 const krb5Major =
            gss_acquire_cred(&krb5Minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &krb5, GSS_C_INITIATE,
                             &probe, nullptr, nullptr);
        OM_uint32 ignored = 0;
        if (probe != GSS_C_NO_CREDENTIAL) gss_release_cred(&ignored, &probe);
        if (GSS_ERROR(krb5Major)) {
            major = krb5Major;
            minor = krb5Minor;
        }
        failure("the caller's Kerberos credentials", major, minor);
        return false;
    }

    // A ticket for the user, obtained with the password. SPNEGO is asked for by name: a
    // credential acquired for the default mechanisms can leave SPNEGO without one it can
    // use ("SPNEGO cannot find mechanisms to negotiate").
    bool acquireWithPassword(Target const& target) {
        gss_buffer_desc userText = {target.username.size(),
                                    const_cast<char*>(target.username.data())};
        gss_name_t user = GSS_C_NO_NAME;
        OM_uint32 minor = 0;
        OM_uint32 major = gss_import_name(&minor, &userText, GSS_C_NT_USER_NAME, &user);
        if (GSS_ERROR(major)) {
            failure("the user name " + target.username, major, minor);
            return false;
        }
        gss_buffer_desc secret = {target.password.size(),
                                  const_cast<char*>(target.password.data())};
        gss_OID_set_desc mechs = {1, &kSpnegoOid};
        major = gss_acquire_cred_with_password(&minor, user, &secret, GSS_C_INDEFINITE, &mechs,
                                               GSS_C_INITIATE, &credential, nullptr, nullptr);
        OM_uint32 ignored = 0;
        gss_release_name(&ignored, &user);
        if (GSS_ERROR(major)) {
            failure("a ticket for " + target.username, major, minor);
            return false;
        }
        return true;
    }

    Status initiate(gss_buffer_t input, std::string& out) {
        out.clear();
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        OM_uint32 returned = 0;
        OM_uint32 major = gss_init_sec_context(&minor, credential, &context, targetName,
                                               &kSpnegoOid, flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                               input, nullptr, &output, &returned, nullptr);
        if (output.length != 0) out.assign(static_cast<char const*>(output.value), output.length);
        OM_uint32 ignored = 0;
        gss_release_buffer(&ignored, &output);
        if (GSS_ERROR(major)) return failure("the security context", major, minor);
        if (major & GSS_S_CONTINUE_NEEDED) return Continue;
        // Complete: the peer proved its identity only if the mechanism says so.
        if (!(returned & GSS_C_MUTUAL_FLAG)) {
            error = "the security context: the peer did not authenticate itself";
            return Failure;
        }
        return Complete;
    }

    Status failure(std::string const& what, OM_uint32 major, OM_uint32 minor) {
        error = what + ": " + statusText(major, GSS_C_GSS_CODE);
        std::string const mech = statusText(minor, GSS_C_MECH_CODE);
        if (minor != 0 && !mech.empty()) error += " (" + mech + ")";
        return Failure;
    }

    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    gss_name_t targetName = GSS_C_NO_NAME;
    OM_uint32 flags = 0;
    std::string error;
};

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '+' ||
           c == '/';
}

}  // namespace

KvNegotiateMechanism::~KvNegotiateMechanism() {}

KvNegotiateAuthenticator::KvNegotiateAuthenticator() { methodName = "Negotiate"; }

KvNegotiateAuthenticator::~KvNegotiateAuthenticator() {}

int KvNegotiateAuthenticator::authenticate(char const*, char const*, char const*, char const*,
                                           char const*, KvSimpleString&, void*) {
    return 0;
}

void KvNegotiateAuthenticator::setMechanismFactory(MechanismFactory factory) {
    std::lock_guard<std::mutex> hold(factoryLock);
    factorySlot() = std::move(factory);
}

std::unique_ptr<KvNegotiateMechanism> KvNegotiateAuthenticator::makeGssapiMechanism() {
    return std::unique_ptr<KvNegotiateMechanism>(new GssapiMechanism());
}

std::unique_ptr<KvNegotiateMechanism> KvNegotiateAuthenticator::makeMechanism() {
    std::lock_guard<std::mutex> hold(factoryLock);
    return factorySlot() ? factorySlot()() : makeGssapiMechanism();
}

KvSimpleString KvNegotiateAuthenticator::currentCachePrincipal() {
    std::unique_ptr<KvNegotiateMechanism> m = makeMechanism();
    std::string const name = m ? m->defaultPrincipal() : std::string();
    return KvSimpleString(name.c_str(), static_cast<unsigned int>(name.size()));
}

bool KvNegotiateAuthenticator::parse(KvSimpleString const& value, std::string& token) {
    std::string const text(value.c_str(), value.length());
    static char const kWord[] = "negotiate";
    size_t const wordLength = sizeof kWord - 1;
    if (text.size() < wordLength) return false;
    for (size_t i = 0; i < wordLength; ++i)
        if (toLowerAscii(text[i]) != kWord[i]) return false;
    size_t at = wordLength;
    if (at < text.size() && !isAsciiSpace(text[at])) return false;  // "NegotiateX"
    while (at < text.size() && isAsciiSpace(text[at])) ++at;
    size_t end = text.size();
    while (end > at && isAsciiSpace(text[end - 1])) --end;
    std::string const encoded = text.substr(at, end - at);
    size_t padding = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
        char const c = encoded[i];
        if (c == '=') {
            ++padding;
        } else if (padding != 0 || !isBase64Char(c)) {
            return false;
        }
    }
    if (padding > 2) return false;
    token.clear();
    if (encoded.empty()) return true;
    std::vector<char> bytes(encoded.size());
    int const n =
        base64_decode(encoded.data(), bytes.data(), static_cast<int>(encoded.size() - padding));
    token.assign(bytes.data(), static_cast<size_t>(n > 0 ? n : 0));
    return true;
}

KvNegotiateAuthenticator::State KvNegotiateAuthenticator::begin(
    KvNegotiateMechanism::Target const& target) {
    error = KvSimpleString();
    outgoing = KvSimpleString();
    rounds = 0;
    principal = KvSimpleString();
    mechanism = makeMechanism();
    if (!mechanism) return fail("no security mechanism");
    std::string out;
    KvNegotiateMechanism::Status const status = mechanism->start(target, out);
    if (status != KvNegotiateMechanism::Failure && out.empty())
        return fail("the security context gave no token to send");
    if (status != KvNegotiateMechanism::Failure && target.username.empty()) {
        std::string const name = mechanism->defaultPrincipal();
        principal = KvSimpleString(name.c_str(), static_cast<unsigned int>(name.size()));
    }
    return take(status, out);
}

KvNegotiateAuthenticator::State KvNegotiateAuthenticator::challenge(KvSimpleString const& value) {
    outgoing = KvSimpleString();
    if (current != Sent && current != Complete) return current;
    std::string in;
    if (value.empty()) return fail("the peer refused our Negotiate token");
    if (!parse(value, in)) return fail("the peer's Negotiate challenge is not readable");
    if (in.empty()) return fail("the peer refused our Negotiate token");
    if (++rounds > kMaxRounds) return fail("the peer asked for too many Negotiate rounds");
    if (current == Complete)
        return fail("the peer challenged again after the context was complete");
    std::string out;
    KvNegotiateMechanism::Status const status = mechanism->step(in, out);
    if (status != KvNegotiateMechanism::Failure && out.empty())
        return fail("the peer challenged again and the context has no token to answer it");
    return take(status, out);
}

KvNegotiateAuthenticator::State KvNegotiateAuthenticator::finish(KvSimpleString const& value) {
    outgoing = KvSimpleString();
    if (current != Sent && current != Complete) return current;
    std::string in;
    if (value.empty() || (parse(value, in) && in.empty())) {
        current = Complete;
        return current;
    }
    if (in.empty()) return fail("the peer's final Negotiate token is not readable");
    if (current == Complete) return fail("a Negotiate token came after the context was complete");
    std::string out;
    KvNegotiateMechanism::Status const status = mechanism->step(in, out);
    if (status == KvNegotiateMechanism::Continue)
        return fail("the peer's final token did not complete the security context");
    return take(status, out);
}

KvNegotiateAuthenticator::State KvNegotiateAuthenticator::take(KvNegotiateMechanism::Status status,
                                                               std::string const& out) {
    if (status == KvNegotiateMechanism::Failure) return fail(mechanism->errorText());
    outgoing = out.empty() ? KvSimpleString() : base64String(out.data(), out.size());
    current = out.empty() ? Complete : Sent;
    return current;
}

KvNegotiateAuthenticator::State KvNegotiateAuthenticator::fail(std::string const& why) {
    error = KvSimpleString(why.c_str(), static_cast<unsigned int>(why.size()));
    outgoing = KvSimpleString();
    current = Failed;
    return current;
}

}  // namespace QZ_HTTP
