// The Negotiate scheme without GSSAPI: the parser of "Negotiate [token]" values and the
// token round trip of KvAuthNegotiator over a scripted mechanism that answers each peer
// token as the input says (another token, complete, failure).
// Parsing: a value read as Negotiate begins with the scheme word, its token is what an
// independent Base64 decoder makes of the rest, and the Base64 text of any token reads
// back as that token. The round trip: random 401/407 and final heads, with Negotiate
// lines holding random tokens, go into one side; every token the mechanism was fed is a
// token a head carried, every value the side sends is "Negotiate " and the Base64 text of
// the mechanism's last token, no context takes more than the round cap, and a side that
// refused a final token answers nothing more.

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "auth/KvNegotiateAuthenticator.h"
#include "base/KvConvert.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvAuthNegotiator.h"
#include "http/KvHttpHeadPhaser.h"

using namespace QZ_HTTP;
using qzfuzz::str;

namespace {

std::string const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict Base64 written here: the alphabet, then at most two '=' at the end.
bool decodeStrict(std::string const& text, std::string& out) {
    out.clear();
    unsigned int acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : text) {
        if (c == '=') {
            ++pad;
            continue;
        }
        size_t const v = kAlphabet.find(c);
        if (pad != 0 || c == '\0' || v == std::string::npos) return false;
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return pad <= 2;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a "Negotiate [token]" value holds, read here: false when it is not one.
bool readValue(std::string const& value, std::string& token) {
    static std::string const kWord = "negotiate";
    bool wordFirst = value.size() >= kWord.size() &&
                     (value.size() == kWord.size() || blank(value[kWord.size()]));
    for (size_t i = 0; wordFirst && i < kWord.size(); ++i)
        wordFirst = (value[i] | 0x20) == kWord[i];
    if (!wordFirst) return false;
    size_t at = kWord.size(), end = value.size();
    while (at < end && blank(value[at])) ++at;
    while (end > at && blank(value[end - 1])) --end;
    return decodeStrict(value.substr(at, end - at), token);
}

void checkParse(std::string const& value) {
    if (value.find('\0') != std::string::npos) return;  // a C string would end there
    std::string token, expected;
    bool const read = KvNegotiateAuthenticator::parse(KvSimpleString(value.c_str()), token);
    FUZZ_CHECK(read == readValue(value, expected));
    if (read) FUZZ_CHECK(token == expected);
}

void checkEncoding(std::string const& bytes) {
    KvSimpleString const text = base64String(bytes.data(), bytes.size());
    std::string back;
    FUZZ_CHECK(
        KvNegotiateAuthenticator::parse(KvSimpleString(("Negotiate " + str(text)).c_str()), back));
    FUZZ_CHECK(back == bytes);
}

// The mechanism: its answers come from the input.
struct Script {
    FuzzedDataProvider* fdp;
    std::vector<std::string> fed;  // every peer token, in order
    std::string lastOut;           // the last token the mechanism gave
    int steps = 0;                 // of the current context
    int most = 0;
};

class ScriptedMechanism : public KvNegotiateMechanism {
public:
    explicit ScriptedMechanism(Script& s) : script(s) { script.steps = 0; }
    Status start(Target const&, std::string& out) override {
        if (script.fdp->ConsumeIntegralInRange<int>(0, 7) == 0) return Failure;
        out = script.fdp->ConsumeRandomLengthString(64);
        script.lastOut = out;
        return Continue;
    }
    Status step(std::string const& in, std::string& out) override {
        script.fed.push_back(in);
        ++script.steps;
        if (script.steps > script.most) script.most = script.steps;
        int const kind = script.fdp->ConsumeIntegralInRange<int>(0, 3);
        if (kind == 0) return Failure;
        out = kind == 1 ? std::string() : script.fdp->ConsumeRandomLengthString(64);
        script.lastOut = out;
        return (kind == 3 || out.empty()) ? Complete : Continue;
    }
    std::string errorText() const override { return "scripted failure"; }
    std::string defaultPrincipal() override { return "fuzz@FUZZ.TEST"; }

private:
    Script& script;
};

std::string headOf(FuzzedDataProvider& fdp, int status, bool proxy,
                   std::vector<std::string>& tokens) {
    std::string const name = proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    int const lines = fdp.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < lines; ++i) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                head += name + "Negotiate\r\n";
                break;
            case 1: {
                std::string const token = fdp.ConsumeRandomLengthString(48);
                tokens.push_back(token);
                head +=
                    name + "Negotiate " + str(base64String(token.data(), token.size())) + "\r\n";
                break;
            }
            case 2:
                head += name + "Basic realm=\"r\"\r\n";
                break;
            default: {
                std::string line = fdp.ConsumeRandomLengthString(40);
                for (char& c : line)
                    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
                // A random line may be a Negotiate line too (blanks around it trimmed).
                size_t const first = line.find_first_not_of(" \t");
                std::string token;
                if (first != std::string::npos && readValue(line.substr(first), token))
                    tokens.push_back(token);
                head += name + line + "\r\n";
                break;
            }
        }
    }
    return head + "Content-Length: 0\r\n\r\n";
}

void checkRoundTrip(FuzzedDataProvider& fdp) {
    Script script;
    script.fdp = &fdp;
    KvNegotiateAuthenticator::setMechanismFactory(
        [&script] { return std::unique_ptr<KvNegotiateMechanism>(new ScriptedMechanism(script)); });
    bool const proxy = fdp.ConsumeBool();
    KvDownloaderConfig config;
    config.setNegotiate(1);
    config.setUsername("u");
    config.setPassword("p");
    KvAuthNegotiator side(proxy, &config);
    side.setPeerHost("host.example");
    KvHttpHeadPhaser phaser{KvSimpleString()};
    std::vector<std::string> carried;
    int const challenge = proxy ? 407 : 401;
    for (int round = 0; round < 24 && fdp.remaining_bytes() > 0; ++round) {
        bool const final = fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
        int const status = final ? 200 : challenge;
        phaser.init(KvSimpleString(headOf(fdp, status, proxy, carried).c_str()));
        FUZZ_CHECK(phaser.isValid());
        if (final) {
            if (!side.noteOutcome(status, phaser)) {
                // The side failed: nothing goes with later requests.
                FUZZ_CHECK(!side.errorText().empty());
                FUZZ_CHECK(str(side.authValue()).empty());
                break;
            }
            continue;
        }
        KvAuthNegotiator::Step const step =
            side.answer(phaser, KvSimpleString("GET"), KvSimpleString("/"), nullptr);
        if (step == KvAuthNegotiator::Final) break;
        if (side.scheme() == KvAuthNegotiator::kSchemeNegotiate) {
            std::string const value = str(side.authValue());
            FUZZ_CHECK(value.compare(0, 10, "Negotiate ") == 0);
            std::string sent;
            FUZZ_CHECK(decodeStrict(value.substr(10), sent));
            FUZZ_CHECK(sent == script.lastOut);
        }
    }
    for (std::string const& token : script.fed) {
        bool found = false;
        for (std::string const& c : carried) found = found || c == token;
        FUZZ_CHECK(found);
    }
    FUZZ_CHECK(script.most <= KvNegotiateAuthenticator::kMaxRounds);
    KvNegotiateAuthenticator::setMechanismFactory(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    checkParse(fdp.ConsumeRandomLengthString(512));
    checkEncoding(fdp.ConsumeRandomLengthString(256));
    checkRoundTrip(fdp);
    return 0;
}
