// Failing transfers among good ones in one KvMulti: each failure ends its own transfer
// with the code KvDownloader::perform gives for it (a reset in the head 24, in the body
// 7, a silent peer past the time-out 30, a bad head 25, TLS to a plain HTTP port 31, a
// refused 407 a final response), and every other transfer is exact and not held up.
// Then cancel at each step of a transfer: done(36) at the next run(), the others
// untouched, no descriptor left behind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "support/FullListener.h"
#include "support/HttpServer.h"
#include "support/MultiTransfers.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

using namespace qztest::multi;

namespace {

std::string local(unsigned short port, char const* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/f";
}

ServerScript afterRequest() { return ServerScript().waitFor("\r\n\r\n"); }

enum class Kind { ResetInHead, ResetInBody, Silent, BadHead, TlsToPlain, Refused407 };

struct Failure {
    char const* name;
    Kind kind;
    ServerScript script;
    int result;
    int status;  // the final response's status for a result of 0
};

std::vector<Failure> failures() {
    std::string const kb(1024, 'k');
    return {
        {"reset in the head", Kind::ResetInHead,
         afterRequest().send("HTTP/1.1 200 OK\r\nContent-Le").pause(30).reset(), 24, 0},
        {"reset in the body", Kind::ResetInBody,
         afterRequest()
             .send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kb)
             .pause(30)
             .reset(),
         7, 0},
        {"silent peer", Kind::Silent, afterRequest(), 30, 0},
        {"bad head", Kind::BadHead,
         afterRequest().send("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello").close(), 25, 0},
        // The ClientHello gets an HTTP answer.
        {"TLS to a plain port", Kind::TlsToPlain,
         ServerScript()
             .waitFor(std::string("\x16\x03", 2))
             .send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
             .close(),
         31, 0},
        {"407 refused", Kind::Refused407,
         afterRequest()
             .send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                   "realm=\"qz\"\r\nContent-Length: 6\r\n\r\ndenied")
             .close(),
         0, 407},
    };
}

// 200 transfers, every tenth of them failing in one of the ways above (each way with its
// own server), the others exact bodies of assorted sizes from one server.
TEST(MultiFaults, MixOfTwoHundred) {
    std::vector<Failure> const kinds = failures();
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (Failure const& f : kinds) servers.push_back(std::make_unique<ScriptedServer>(f.script));
    HttpServer good(qztest::patternHandler());
    // Long enough that every good transfer is done before it strikes, on a slow run too.
    unsigned int const silentTimeOut = static_cast<unsigned int>(2 * timeScale());

    std::vector<std::string> bodies;
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 200; ++i) {
        size_t const size = (i * 7919u) % 200000u + (i % 3 == 0 ? 0 : 1);
        bodies.push_back(qztest::patternBytes(size, i));
        paths.push_back(qztest::patternPath(i, size));
    }
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    std::vector<int> kindOf(200, -1);
    for (size_t i = 0; i < 200; ++i) {
        if (i % 10 == 5) {
            size_t const k = (i / 10) % kinds.size();
            kindOf[i] = static_cast<int>(k);
            bool const tls = kinds[k].kind == Kind::TlsToPlain;
            bool const silent = kinds[k].kind == Kind::Silent;
            set.add(local(servers[k]->port(), tls ? "https" : "http"), nullptr,
                    silent ? silentTimeOut : kTimeOut);
        } else {
            set.add(good.url(paths[i]), &bodies[i], kTimeOut);
        }
    }
    ASSERT_TRUE(set.runAll(120 * timeScale()));

    double firstSilent = 1e9;
    for (size_t i = 0; i < 200; ++i)
        if (kindOf[i] >= 0 && kinds[static_cast<size_t>(kindOf[i])].kind == Kind::Silent)
            firstSilent = std::min(firstSilent, set[i].seconds);
    int late = 0;
    for (size_t i = 0; i < 200; ++i) {
        Transfer& t = set[i];
        EXPECT_EQ(1, t.doneCalls) << t.describe();
        if (kindOf[i] < 0) {
            EXPECT_EQ(0, t.result) << t.describe();
            EXPECT_TRUE(t.sink.exact()) << t.describe();
            if (t.seconds >= firstSilent) ++late;
            continue;
        }
        Failure const& f = kinds[static_cast<size_t>(kindOf[i])];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.result, t.result) << t.describe();
        if (f.result == 0) {
            EXPECT_EQ(f.status, t.response.getStatus());
            EXPECT_EQ("denied", t.sink.body());
            EXPECT_EQ("Basic realm=\"qz\"",
                      std::string(t.response.getHeader("Proxy-Authenticate").c_str()));
        }
        if (f.kind == Kind::Silent) {
            EXPECT_GE(t.seconds, silentTimeOut - 0.2);
            EXPECT_LT(t.seconds, (silentTimeOut + kSlackSeconds) * timeScale());
        }
    }
    EXPECT_EQ(0, late) << "good transfers done after the first time-out at " << firstSilent << " s";
}

// ---- cancel

enum class Stage { Queued, Connecting, Tls, MidBody };

struct CancelCase {
    char const* name;
    Stage stage;
};

void PrintTo(CancelCase const& c, std::ostream* os) { *os << c.name; }

class MultiCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(MultiCancel, EndsOnlyThatTransfer) {
    CancelCase const& c = GetParam();
    // Counted before the test's servers exist and after they are gone.
    int const descriptors = qztest::openDescriptors();
    {
        HttpServer good(qztest::patternHandler(100));
        qztest::FullListener full;
        ASSERT_TRUE(full.full());
        // Accepts and never answers the ClientHello.
        ScriptedServer mute(ServerScript().waitFor(std::string("\x16\x03", 2)));
        std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        ScriptedServer trickle(
            afterRequest().sendSlowly(head + std::string(100000, 't'), 200, 50).close());
        unsigned short const port = c.stage == Stage::Connecting ? full.port()
                                    : c.stage == Stage::Tls      ? mute.port()
                                                                 : trickle.port();
        int const baseline = qztest::connectionsTo(port);
        std::vector<std::string> bodies, paths;
        for (unsigned i = 0; i < 6; ++i) {
            bodies.push_back(qztest::patternBytes(30000 + i, i));
            paths.push_back(qztest::patternPath(i, 30000 + i));
        }
        KvDownloaderConfig config;
        KvMulti multi(&config);
        TransferSet set(multi);
        Transfer& victim =
            set.add(local(port, c.stage == Stage::Tls ? "https" : "http"), nullptr, kTimeOut);
        for (size_t i = 0; i < bodies.size(); ++i)
            set.add(good.url(paths[i]), &bodies[i], kTimeOut);
        ASSERT_GT(victim.id, 0);

        // Run until the victim is at its stage.
        qztest::Stopwatch const clock;
        auto reached = [&] {
            switch (c.stage) {
                case Stage::Queued:
                    return true;
                case Stage::Connecting:
                    return qztest::connectionsTo(port) > baseline;
                case Stage::Tls:
                    return mute.received(0).size() > 0;
                case Stage::MidBody:
                    return victim.sink.bytes() > 0;
            }
            return false;
        };
        while (!reached() && clock.seconds() < 10 * timeScale()) multi.run(20);
        ASSERT_TRUE(reached());
        ASSERT_EQ(0, victim.doneCalls);

        multi.cancel(victim.id);
        EXPECT_EQ(0, victim.doneCalls) << "done runs in run(), not in cancel()";
        multi.run(0);
        EXPECT_EQ(1, victim.doneCalls);
        EXPECT_EQ(36, victim.result);
        long long const bytes = victim.sink.bytes();

        ASSERT_TRUE(set.runAll(60 * timeScale()));
        for (size_t i = 1; i < set.size(); ++i) {
            EXPECT_EQ(1, set[i].doneCalls) << set[i].describe();
            EXPECT_EQ(0, set[i].result) << set[i].describe();
            EXPECT_TRUE(set[i].sink.exact()) << set[i].describe();
        }
        EXPECT_EQ(1, victim.doneCalls);
        EXPECT_EQ(bytes, victim.sink.bytes()) << "body bytes after the cancel";
        EXPECT_EQ(baseline, qztest::connectionsTo(port));

        // A finished id and one never given are ignored.
        multi.cancel(victim.id);
        multi.cancel(set[1].id);
        multi.cancel(999999);
        multi.run(0);
        EXPECT_EQ(1, victim.doneCalls);
        EXPECT_EQ(1, set[1].doneCalls);
        EXPECT_EQ(0, set[1].result);
    }
    EXPECT_EQ(descriptors, qztest::openDescriptors());
}

CancelCase const kCancelCases[] = {
    {"Queued", Stage::Queued},
    {"Connecting", Stage::Connecting},
    {"DuringTls", Stage::Tls},
    {"MidBody", Stage::MidBody},
};

INSTANTIATE_TEST_SUITE_P(Stages, MultiCancel, ::testing::ValuesIn(kCancelCases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
