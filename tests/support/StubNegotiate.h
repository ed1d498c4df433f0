#ifndef QZHTTP_TESTS_SUPPORT_STUBNEGOTIATE_H
#define QZHTTP_TESTS_SUPPORT_STUBNEGOTIATE_H

// A scripted security mechanism in place of GSSAPI, for tests of the Negotiate scheme that
// need no realm: while a StubNegotiate lives, every new Negotiate context of the process
// plays its script (KvNegotiateAuthenticator::setMechanismFactory); the destructor puts
// GSSAPI back.
//
//   qztest::StubNegotiate stub;
//   stub.firstToken = "T0";                              // start() gives it
//   stub.replies = {{Status::Continue, "T1"}, {Status::Complete, ""}};
//   ... run the exchange ...
//   stub.seen  // the peer tokens the contexts were fed, in order

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/KvNegotiateAuthenticator.h"

namespace qztest {

class StubNegotiate {
public:
    using Status = QZ_HTTP::KvNegotiateMechanism::Status;
    using Target = QZ_HTTP::KvNegotiateMechanism::Target;
    struct Reply {
        Status status;
        std::string token;  // what the context sends next
    };

    // Not empty: start() fails with this message.
    std::string startError;
    // The principal of the "ticket cache" (defaultPrincipal).
    std::string cachePrincipal = "stub@STUB.TEST";
    std::string firstToken = "stub token 0";
    // The answers to the peer tokens, in order; past the last, the last again.
    std::vector<Reply> replies = {{Status::Complete, ""}};
    // Records of every context: its targets, and the peer tokens fed to it.
    std::vector<Target> targets;
    std::vector<std::string> seen;

    StubNegotiate() {
        QZ_HTTP::KvNegotiateAuthenticator::setMechanismFactory([this] {
            return std::unique_ptr<QZ_HTTP::KvNegotiateMechanism>(new Mechanism(*this));
        });
    }
    ~StubNegotiate() { QZ_HTTP::KvNegotiateAuthenticator::setMechanismFactory(nullptr); }
    StubNegotiate(StubNegotiate const&) = delete;
    StubNegotiate& operator=(StubNegotiate const&) = delete;

private:
    class Mechanism : public QZ_HTTP::KvNegotiateMechanism {
    public:
        explicit Mechanism(StubNegotiate& owner) : script(owner) {}
        Status start(Target const& target, std::string& out) override {
            script.targets.push_back(target);
            if (!script.startError.empty()) {
                error = script.startError;
                return Failure;
            }
            out = script.firstToken;
            return Continue;
        }
        Status step(std::string const& in, std::string& out) override {
            script.seen.push_back(in);
            if (script.replies.empty()) return Failure;
            Reply const& r = script.replies[std::min(next++, script.replies.size() - 1)];
            out = r.token;
            if (r.status == Failure) error = "stub: the token " + in + " does not verify";
            return r.status;
        }
        std::string errorText() const override { return error; }
        std::string defaultPrincipal() override { return script.cachePrincipal; }

    private:
        StubNegotiate& script;
        size_t next = 0;
        std::string error;
    };
};

}  // namespace qztest

#endif
