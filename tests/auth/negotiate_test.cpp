// KvNegotiateAuthenticator: the reading of "Negotiate [token]" values, and the token
// exchange of one context over a scripted mechanism (support/StubNegotiate.h). The
// Base64 texts are worked out by hand ("abc" is YWJj). The GSSAPI mechanism itself meets
// a real KDC in tests/interop/negotiate_test.cpp; here only its refusal without a ticket.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth/KvNegotiateAuthenticator.h"
#include "support/StubNegotiate.h"

using namespace QZ_HTTP;

namespace {

using Status = qztest::StubNegotiate::Status;
using State = KvNegotiateAuthenticator::State;

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

struct ParseCase {
    char const* value;
    bool negotiate;     // read as the Negotiate scheme
    char const* token;  // the decoded token
};

TEST(NegotiateParse, SchemeWordAndToken) {
    ParseCase const cases[] = {
        {"Negotiate", true, ""},
        {"negotiate", true, ""},
        {"NEGOTIATE   ", true, ""},
        {"Negotiate YWJj", true, "abc"},
        {"Negotiate\tYWJj  ", true, "abc"},
        {"Negotiate YWI=", true, "ab"},
        {"Negotiate YQ==", true, "a"},
        {"Negotiate ////", true, "\xff\xff\xff"},
        {"Negotiate Y===", false, ""},   // three pads
        {"Negotiate YW=j", false, ""},   // a pad inside
        {"Negotiate YW Jj", false, ""},  // two words
        {"Negotiate YW,Jj", false, ""},  // outside the alphabet
        {"NegotiateYWJj", false, ""},    // no blank after the word
        {"Negotiat YWJj", false, ""},
        {"NTLM TlRMTVNTUAAB", false, ""},
        {"", false, ""},
    };
    for (ParseCase const& c : cases) {
        std::string token = "untouched";
        EXPECT_EQ(c.negotiate, KvNegotiateAuthenticator::parse(KvSimpleString(c.value), token))
            << c.value;
        if (c.negotiate) {
            EXPECT_EQ(c.token, token) << c.value;
        }
    }
}

class NegotiateExchange : public ::testing::Test {
protected:
    State begin() {
        KvNegotiateMechanism::Target target;
        target.service = "HTTP";
        target.host = "www.example";
        return auth.begin(target);
    }

    qztest::StubNegotiate stub;
    KvNegotiateAuthenticator auth;
};

TEST_F(NegotiateExchange, FirstTokenGoesAsBase64) {
    stub.firstToken = "abc";
    EXPECT_EQ(State::Sent, begin());
    EXPECT_EQ("YWJj", str(auth.token()));
    ASSERT_EQ(1u, stub.targets.size());
    EXPECT_EQ("HTTP", stub.targets[0].service);
    EXPECT_EQ("www.example", stub.targets[0].host);
    EXPECT_FALSE(stub.targets[0].delegate);
    EXPECT_EQ("", str(auth.errorText()));
}

TEST_F(NegotiateExchange, StartFailureKeepsTheMechanismsWords) {
    stub.startError = "No Kerberos credentials available";
    EXPECT_EQ(State::Failed, begin());
    EXPECT_EQ("", str(auth.token()));
    EXPECT_EQ("No Kerberos credentials available", str(auth.errorText()));
}

TEST_F(NegotiateExchange, ChallengeWithTokenAsksForTheNextOne) {
    stub.replies = {{Status::Continue, "ab"}};
    ASSERT_EQ(State::Sent, begin());
    EXPECT_EQ(State::Sent, auth.challenge(KvSimpleString("Negotiate YWJj")));
    EXPECT_EQ("YWI=", str(auth.token()));
    ASSERT_EQ(1u, stub.seen.size());
    EXPECT_EQ("abc", stub.seen[0]);
}

// What ends an exchange: the peer's last token verifies or not, or the peer sent none.
struct FinishCase {
    char const* name;
    Status stubAnswer;
    char const* value;  // of the final response's Negotiate line
    State state;
    bool fed;  // the token reached the mechanism
};

TEST_F(NegotiateExchange, FinalResponse) {
    FinishCase const cases[] = {
        {"verified", Status::Complete, "Negotiate YWJj", State::Complete, true},
        {"does not verify", Status::Failure, "Negotiate YWJj", State::Failed, true},
        {"context not complete", Status::Continue, "Negotiate YWJj", State::Failed, true},
        {"no line", Status::Failure, "", State::Complete, false},
        {"word alone", Status::Failure, "Negotiate", State::Complete, false},
        {"unreadable token", Status::Complete, "Negotiate %%%", State::Failed, false},
    };
    for (FinishCase const& c : cases) {
        stub.replies = {{c.stubAnswer, c.stubAnswer == Status::Continue ? "more" : ""}};
        stub.seen.clear();
        ASSERT_EQ(State::Sent, begin()) << c.name;
        EXPECT_EQ(c.state, auth.finish(KvSimpleString(c.value))) << c.name;
        EXPECT_EQ(c.fed ? 1u : 0u, stub.seen.size()) << c.name;
        EXPECT_EQ(c.state == State::Failed, !auth.errorText().empty()) << c.name;
        EXPECT_EQ("", str(auth.token())) << c.name;
    }
}

TEST_F(NegotiateExchange, RefusalAndChallengesAfterCompletionFail) {
    // The word alone after our token: the peer refused it.
    ASSERT_EQ(State::Sent, begin());
    EXPECT_EQ(State::Failed, auth.challenge(KvSimpleString("Negotiate")));
    EXPECT_NE(std::string::npos, str(auth.errorText()).find("refused"));
    // A context the peer's token completed, challenged once more.
    stub.replies = {{Status::Complete, ""}};
    ASSERT_EQ(State::Sent, begin());
    EXPECT_EQ(State::Failed, auth.challenge(KvSimpleString("Negotiate YWJj")));
    ASSERT_EQ(State::Sent, begin());
    ASSERT_EQ(State::Complete, auth.finish(KvSimpleString("Negotiate YWJj")));
    EXPECT_EQ(State::Failed, auth.challenge(KvSimpleString("Negotiate YWJj")));
    EXPECT_NE(std::string::npos, str(auth.errorText()).find("after the context was complete"));
}

TEST_F(NegotiateExchange, EndlessChallengesEndAtTheRoundCap) {
    stub.replies = {{Status::Continue, "again"}};
    ASSERT_EQ(State::Sent, begin());
    for (int round = 0; round < KvNegotiateAuthenticator::kMaxRounds; ++round)
        ASSERT_EQ(State::Sent, auth.challenge(KvSimpleString("Negotiate YWJj"))) << round;
    EXPECT_EQ(State::Failed, auth.challenge(KvSimpleString("Negotiate YWJj")));
    EXPECT_EQ(static_cast<size_t>(KvNegotiateAuthenticator::kMaxRounds), stub.seen.size());
    // A new context counts afresh.
    EXPECT_EQ(State::Sent, begin());
    EXPECT_EQ(State::Sent, auth.challenge(KvSimpleString("Negotiate YWJj")));
}

// GSSAPI itself, with a ticket cache that does not exist: no token, and Kerberos' words.
TEST(NegotiateGssapi, NoTicketFailsWithKerberosMessage) {
    std::string const saved = std::getenv("KRB5CCNAME") ? std::getenv("KRB5CCNAME") : "";
    setenv("KRB5CCNAME", "FILE:/nonexistent/qz-no-such-cache", 1);
    KvNegotiateAuthenticator auth;
    KvNegotiateMechanism::Target target;
    target.service = "HTTP";
    target.host = "localhost";
    EXPECT_EQ(State::Failed, auth.begin(target));
    EXPECT_EQ("", str(auth.token()));
    std::string const error = str(auth.errorText());
    EXPECT_EQ(0u, error.find("the caller's Kerberos credentials: ")) << error;
    EXPECT_NE(std::string::npos, error.find("qz-no-such-cache")) << error;
    if (saved.empty()) {
        unsetenv("KRB5CCNAME");
    } else {
        setenv("KRB5CCNAME", saved.c_str(), 1);
    }
}

}  // namespace
