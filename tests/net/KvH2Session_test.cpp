// The client HTTP/2 session against the nghttp2 test server, over h2c with prior
// knowledge and over TLS with ALPN.

#include "net/KvH2Session.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/H2Client.h"
#include "support/H2TestServer.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"

using namespace QZ_HTTP;
using qztest::H2Client;
using qztest::H2Recorder;
using qztest::H2Reply;
using qztest::H2Request;
using qztest::H2ServerConfig;
using qztest::H2TestServer;

namespace {

// Each time-out goes through here, so a run with a time factor of 2 turns waitMs(5000) into 10000
// ms. The product is cut to a whole number.
int waitMs(int ms) { return static_cast<int>(ms * qztest::timeScale()); }

// Bytes that differ from offset to offset, so that a lost or moved piece shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 7 and 26 share no factor, so any 26 offsets in a row within a block of 251 give 26 different
    // letters. The i / 251 term moves the alphabet one letter on per block, so the text does not
    // merely repeat every 26 bytes: offsets 0, 1 and 2 give a, h and o, and offset 251 gives q
    // where 7 * i alone would give p.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string fieldOf(KvH2Fields const& fields, std::string const& name) {
    for (KvH2Field const& f : fields)
        if (f.name == name) return f.value;
    return "<none>";
}

// Sends nothing by itself: the request is queued until the session's output is taken. Returns what
// submit returned, which is the stream id or an error value such as NotAllowed, so callers use it
// as the key into the recorder's streams.
int32_t get(KvH2Session& h2, std::string const& path, KvH2StreamHandler* handler,
            KvH2Fields const& fields = KvH2Fields()) {
    return h2.submit("GET", "http", "127.0.0.1", path.c_str(), fields, nullptr, handler);
}

// Runs the client until its peer's SETTINGS have come.
void settle(H2Client& client) {
    // The ASSERT leaves only this helper when it fails; the calling test runs on. Tests that rely
    // on the peer's stream limit call this before they submit, since that limit is told in
    // SETTINGS.
    ASSERT_TRUE(client.run([&] { return client.session().peerSettingsReceived(); }, waitMs(5000)));
}

// One response shape per case: the reply the server gives and what the client must see.
struct BodyCase {
    // Serves three ends: the request path after a slash, the key by which the server finds its
    // reply, and the label on a failed check. It must therefore be unique and fit in a path.
    char const* name;
    H2Reply reply;
};

std::vector<BodyCase> bodyCases() {
    std::vector<BodyCase> cases;
    H2Reply r;
    // 70000 bytes are more than HTTP/2's default window of 65535 and its default frame payload of
    // 16384, so the body cannot come in one default-sized frame.
    r.body = pattern(70000);
    cases.push_back({"with_length", r});
    // push_back copied r, so this changes the second case alone. Without a content-length only the
    // end of the stream tells where the body stops.
    r.contentLength = false;
    cases.push_back({"without_length", r});
    r = H2Reply();
    r.status = 204;
    // Must be off here: expectLike would otherwise look for a content-length of "0" on the 204.
    r.contentLength = false;
    cases.push_back({"no_body", r});
    r = H2Reply();
    r.body = "with a trailer";
    r.fields = {{"x-one", "1"}};
    r.trailers = {{"x-checksum", "abc"}, {"x-two", "2"}};
    cases.push_back({"trailers", r});
    r = H2Reply();
    // The client must report these heads in this order before the final one, so the expected list
    // of statuses is 103, 100, 201.
    r.interim = {103, 100};
    r.status = 201;
    r.body = "after two interim heads";
    cases.push_back({"interim", r});
    return cases;
}

// Compares the recorded stream with the reply the server was told to give. Ordinary fields are
// looked up by name, so extra ones from the server do no harm, while statuses and trailers must
// match in number and order.
void expectLike(qztest::H2StreamResult const& got, H2Reply const& want, std::string const& what) {
    std::vector<int> statuses = want.interim;
    statuses.push_back(want.status);
    EXPECT_EQ(got.statuses, statuses) << what;
    EXPECT_TRUE(got.ended) << what << " abort " << got.abort << " code " << got.code;
    EXPECT_EQ(got.calls, 1) << what;
    EXPECT_EQ(got.body.size(), want.body.size()) << what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two long bodies; the size
    // check before it gives the useful hint.
    EXPECT_TRUE(got.body == want.body) << what;
    for (auto const& f : want.fields) EXPECT_EQ(fieldOf(got.fields, f.first), f.second) << what;
    // Checks both ways: the length must be there and right, or be absent when the case turned it
    // off.
    EXPECT_EQ(fieldOf(got.fields, "content-length"),
              want.contentLength ? std::to_string(want.body.size()) : "<none>")
        << what;
    // Has to stop the function on a mismatch, because the loop below indexes both lists by the
    // same i.
    ASSERT_EQ(got.trailers.size(), want.trailers.size()) << what;
    for (size_t i = 0; i < want.trailers.size(); ++i) {
        EXPECT_EQ(got.trailers[i].name, want.trailers[i].first) << what;
        EXPECT_EQ(got.trailers[i].value, want.trailers[i].second) << what;
    }
}

// Every case on one connection, the received bytes fed in pieces of the given sizes.
void runBodyCases(std::vector<size_t> const& pieces) {
    // The reply function holds a reference to this list, so it is declared before the server and
    // is destroyed after it.
    std::vector<BodyCase> cases = bodyCases();
    H2ServerConfig config;
    config.reply = [&cases](H2Request const& r) {
        for (BodyCase const& c : cases)
            if (r.path == std::string("/") + c.name) return c.reply;
        // A path that matches no case gets a 404, which then shows up as a wrong status in
        // expectLike.
        H2Reply none;
        none.status = 404;
        return none;
    };
    H2TestServer server(config);
    ASSERT_TRUE(server.listening());
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    client.setPieces(pieces);
    H2Recorder rec(&client.session());
    std::vector<int32_t> ids;
    // All requests are queued before the client runs, so the cases share the connection at the
    // same time rather than one after another.
    for (BodyCase const& c : cases)
        ids.push_back(get(client.session(), std::string("/") + c.name, &rec));
    ASSERT_TRUE(client.run([&] { return rec.finished() == static_cast<int>(cases.size()); },
                           waitMs(10000)));
    for (size_t i = 0; i < cases.size(); ++i)
        expectLike(rec.streams[ids[i]], cases[i].reply, cases[i].name);
    EXPECT_FALSE(client.session().failed()) << client.session().errorText();
    EXPECT_EQ(server.connections(), 1);
}

TEST(KvH2Session, ResponsesArriveWhole) { runBodyCases({}); }

// The session keeps no assumption about where a read ends: the same responses fed in
// pieces of odd sizes, one byte at a time included.
TEST(KvH2Session, ResponsesArriveWholeInAnySplit) {
    // A frame header is 9 bytes long, so pieces of 1, 3 or 7 bytes end inside one, while 9 ends
    // just behind the first. 16384 is the default largest frame payload.
    std::vector<std::vector<size_t>> splits = {{1}, {3}, {7, 1, 13}, {9, 16384}};
    for (auto const& pieces : splits) {
        // Only the first size is shown on failure. That is enough while the lists start with
        // different numbers, here 1, 3, 7 and 9.
        SCOPED_TRACE(::testing::Message() << "first piece " << pieces[0]);
        runBodyCases(pieces);
    }
}

TEST(KvH2Session, RequestFieldsAreCarriedAsHttp2Wants) {
    H2TestServer server(H2ServerConfig{});
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    H2Recorder rec(&client.session());
    // Host turns into the authority and is not sent as a field. Connection, Keep-Alive,
    // Proxy-Connection, Transfer-Encoding and Upgrade belong to HTTP/1.1 connections and are
    // dropped, and so is X-Hop because Connection names it. TE keeps just "trailers", the one
    // value HTTP/2 allows.
    KvH2Fields fields = {{"Host", "example.test:8443"},       {"Accept", "*/*"},
                         {"Connection", "keep-alive, X-Hop"}, {"X-Hop", "gone"},
                         {"Keep-Alive", "timeout=5"},         {"Proxy-Connection", "keep-alive"},
                         {"Transfer-Encoding", "chunked"},    {"Upgrade", "h2c"},
                         {"TE", "trailers, deflate"},         {"X-Mixed-Case", "Value Kept"}};
    get(client.session(), "/fields?a=1", &rec, fields);
    KvH2Fields teOther = {{"te", "gzip"}};
    get(client.session(), "/te", &rec, teOther);
    ASSERT_TRUE(client.run([&] { return rec.finished() == 2; }, waitMs(5000)));
    qztest::H2ConnectionLog log = server.connection(0);
    ASSERT_EQ(log.requests.size(), 2u);
    H2Request const& r = log.requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.scheme, "http");
    EXPECT_EQ(r.authority, "example.test:8443");
    EXPECT_EQ(r.path, "/fields?a=1");
    // Names arrive in lower case, as HTTP/2 demands, while values keep their case. The comparison
    // also fixes the order of the fields.
    qztest::H2Lines const want = {
        {"accept", "*/*"}, {"te", "trailers"}, {"x-mixed-case", "Value Kept"}};
    EXPECT_EQ(r.fields, want);
    EXPECT_EQ(log.requests[1].authority, "127.0.0.1");
    EXPECT_TRUE(log.requests[1].fields.empty());
}

TEST(KvH2Session, FieldsHttp2CannotCarryAreRefused) {
    KvH2Session h2;
    H2Recorder rec(&h2);
    // The NUL case needs its explicit length of 8: built from the literal alone, the string would
    // end at "nul" and be a valid value.
    std::vector<KvH2Fields> bad = {{{"X-A", "line\r\nbreak"}},
                                   {{"X-A", std::string("nul\0byte", 8)}},
                                   {{"Bad Name", "v"}},
                                   {{"", "v"}}};
    for (KvH2Fields const& f : bad)
        EXPECT_EQ(h2.submit("GET", "https", "h", "/", f, nullptr, &rec), KvH2Session::BadField)
            << f[0].name;
    // A refused submit leaves no trace: nothing is queued and the handler hears nothing, so the
    // return value is the caller's only notice.
    EXPECT_EQ(h2.queuedStreams(), 0);
    EXPECT_EQ(rec.finished(), 0);
}

// A body source that gives its bytes in pieces, says Deferred every other call, and is
// resumed by the test.
class PieceSource : public KvH2BodySource {
public:
    PieceSource(std::string body, size_t piece) : m_body(std::move(body)), m_piece(piece) {}
    // Hands out at most m_piece bytes, or less if the buffer or the rest of the body is smaller,
    // and sets last together with the final bytes. An empty body gives 0 bytes with last set on
    // the first read that is not deferred.
    long read(char* buf, size_t length, bool& last) override {
        // Calls are counted only while deferring is on. The even ones, starting with call 0,
        // return Deferred without touching the buffer, the offset or last, so the next call
        // carries on at the same byte.
        if (m_defer && (m_calls++ % 2) == 0) {
            ++deferrals;
            return Deferred;
        }
        size_t n = std::min({length, m_piece, m_body.size() - m_offset});
        memcpy(buf, m_body.data() + m_offset, n);
        m_offset += n;
        last = m_offset == m_body.size();
        return static_cast<long>(n);
    }
    void setDefer(bool on) { m_defer = on; }
    int deferrals = 0;

private:
    std::string m_body;
    size_t m_piece;
    size_t m_offset = 0;
    bool m_defer = false;
    int m_calls = 0;
};

// Gives up on the first read, to show what a stream does when its body cannot be produced.
class FailingSource : public KvH2BodySource {
public:
    long read(char*, size_t, bool&) override { return Failed; }
};

TEST(KvH2Session, RequestBodiesComeFromTheirSource) {
    H2ServerConfig config;
    config.reply = [](H2Request const& r) {
        H2Reply a;
        // The server answers with the length it received, so the response body proves how much of
        // the upload arrived.
        a.body = std::to_string(r.body.size());
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    H2Recorder rec(&client.session());
    std::string const body = pattern(300000);
    // The session is handed plain pointers to the sources, so they must live until their streams
    // have finished.
    PieceSource plain(body, 5000);
    PieceSource deferring(body, 7777);
    deferring.setDefer(true);
    FailingSource failing;
    KvH2Session& h2 = client.session();
    int32_t a = h2.submit("POST", "http", "localhost", "/plain", {}, &plain, &rec);
    int32_t b = h2.submit("PUT", "http", "localhost", "/deferred", {}, &deferring, &rec);
    int32_t c = h2.submit("POST", "http", "localhost", "/failing", {}, &failing, &rec);
    // The deferred source is resumed whenever the session has nothing else to do.
    ASSERT_TRUE(client.run(
        [&] {
            // Without this call stream b would stay parked after its first Deferred and the run
            // would time out. It may also come when b is not waiting or has already ended, so
            // resume has to bear that.
            h2.resume(b);
            return rec.finished() == 3;
        },
        waitMs(10000)));
    EXPECT_TRUE(rec.streams[a].ended);
    EXPECT_EQ(rec.streams[a].body, std::to_string(body.size()));
    EXPECT_TRUE(rec.streams[b].ended);
    EXPECT_EQ(rec.streams[b].body, std::to_string(body.size()));
    // 300000 bytes in pieces of at most 7777 take 39 reads or more, each preceded by a deferral,
    // so more than 10 is a loose lower bound.
    EXPECT_GT(deferring.deferrals, 10);
    EXPECT_EQ(rec.streams[c].abort, KvH2StreamHandler::BodyFailed);
    qztest::H2ConnectionLog log = server.connection(0);
    int whole = 0;
    for (H2Request const& r : log.requests) {
        if (r.path == "/failing") ADD_FAILURE() << "a failed body reached the server whole";
        if (r.body == body) ++whole;
    }
    // Exactly the plain and the deferred upload must match byte for byte; their replies proved
    // only the length.
    EXPECT_EQ(whole, 2);
}

TEST(KvH2Session, HundredStreamsShareOneConnection) {
    H2ServerConfig config;
    config.reply = [](H2Request const& r) {
        H2Reply a;
        // The text and the length both depend on the path, so data given to the wrong stream
        // shows: "/s/7" is 4 characters long and gets 400 bytes of pattern, "/s/42" gets 500.
        a.body = "body of " + r.path + pattern(r.path.size() * 100);
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    H2Recorder rec(&client.session());
    std::vector<int32_t> ids;
    for (int i = 0; i < 100; ++i)
        ids.push_back(get(client.session(), "/s/" + std::to_string(i), &rec));
    ASSERT_TRUE(client.run([&] { return rec.finished() == 100; }, waitMs(20000)));
    for (int i = 0; i < 100; ++i) {
        std::string const path = "/s/" + std::to_string(i);
        EXPECT_TRUE(rec.streams[ids[i]].ended) << path;
        EXPECT_EQ(rec.streams[ids[i]].body, "body of " + path + pattern(path.size() * 100)) << path;
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.connection(0).requests.size(), 100u);
    // Finished streams must leave both counts, or they would go on using up the peer's limit.
    EXPECT_EQ(client.session().activeStreams(), 0);
    EXPECT_EQ(client.session().queuedStreams(), 0);
}

TEST(KvH2Session, PeerStreamLimitIsKept) {
    H2ServerConfig config;
    config.maxConcurrentStreams = 5;
    config.reply = [](H2Request const&) {
        H2Reply a;
        a.body = pattern(200000);  // several reads long: streams stay open a while
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    settle(client);
    EXPECT_EQ(h2.maxConcurrentStreams(), 5u);
    H2Recorder rec(&h2);
    for (int i = 0; i < 20; ++i) get(h2, "/" + std::to_string(i), &rec);
    // Submitting only queues. Streams are opened when output is produced, so the count of active
    // ones is still 0 here.
    EXPECT_EQ(h2.queuedStreams(), 20);
    EXPECT_EQ(h2.activeStreams(), 0);
    char const* out;
    // Called for its effect on the counts: producing output opens as many streams as the peer
    // allows, which splits the 20 into 5 active and 15 queued. All 20 requests must still reach
    // the server later, so looking at the output here must not lose it.
    ASSERT_GT(h2.takeOutput(out), 0u);
    EXPECT_EQ(h2.activeStreams(), 5);
    EXPECT_EQ(h2.queuedStreams(), 15);
    int most = 0;
    ASSERT_TRUE(client.run(
        [&] {
            // Sampled only when the run asks for its condition, so a brief excess could slip by.
            // The server's own maxOpenStreams below checks the same limit from the other end.
            most = std::max(most, h2.activeStreams());
            return rec.finished() == 20;
        },
        waitMs(20000)));
    EXPECT_EQ(most, 5);
    EXPECT_EQ(h2.activeStreams(), 0);
    for (auto const& s : rec.streams) EXPECT_EQ(s.second.body.size(), 200000u);
    EXPECT_EQ(server.connection(0).maxOpenStreams, 5);
    EXPECT_EQ(server.connection(0).requests.size(), 20u);
}

// A GOAWAY with last stream id 5 after the third request: streams 1, 3 and 5 are
// answered; the ones opened above 5 and the ones still waiting for the limit were not
// processed and may go again on a new connection.
TEST(KvH2Session, GoAwayRefusesTheStreamsAboveItsLastId) {
    H2ServerConfig config;
    config.maxConcurrentStreams = 5;
    // Client streams have odd ids, so the third request is stream 5. With a limit of 5, streams 1
    // to 9 can be open by then and the other five requests still wait.
    config.goAwayAfter = 3;
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    settle(client);
    H2Recorder rec(&h2);
    std::vector<int32_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(get(h2, "/" + std::to_string(i), &rec));
    ASSERT_TRUE(client.run([&] { return rec.finished() == 10; }, waitMs(10000)));
    EXPECT_TRUE(h2.goAwayReceived());
    EXPECT_EQ(h2.lastStreamId(), 5);
    EXPECT_EQ(h2.goAwayError(), 0u);
    for (int i = 0; i < 10; ++i) {
        qztest::H2StreamResult const& r = rec.streams[ids[i]];
        EXPECT_EQ(r.calls, 1) << ids[i];
        // Requests 0, 1 and 2 hold ids 1, 3 and 5 and take this branch; the other seven must be
        // refused, whether they were open or queued. Each outcome is told exactly once.
        if (ids[i] <= 5) {
            EXPECT_TRUE(r.ended) << ids[i];
            EXPECT_EQ(r.body, "/" + std::to_string(i));
        } else {
            EXPECT_EQ(r.abort, KvH2StreamHandler::Refused) << ids[i];
        }
    }
    // A GOAWAY with error 0 is an orderly end and no failure of the session, yet it takes no new
    // streams afterwards.
    EXPECT_FALSE(h2.failed());
    EXPECT_EQ(get(h2, "/late", &rec), KvH2Session::NotAllowed);
}

TEST(KvH2Session, Http11RequiredIsToldApart) {
    // By RST_STREAM on one stream, and by GOAWAY for the streams above its last id.
    H2ServerConfig config;
    config.reply = [](H2Request const& r) {
        H2Reply a;
        if (r.path == "/reset") a.resetCode = KvH2Session::Http11RequiredCode;
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    H2Recorder rec(&client.session());
    int32_t reset = get(client.session(), "/reset", &rec);
    int32_t fine = get(client.session(), "/fine", &rec);
    ASSERT_TRUE(client.run([&] { return rec.finished() == 2; }, waitMs(5000)));
    EXPECT_EQ(rec.streams[reset].abort, KvH2StreamHandler::Http11Required);
    // 0xd is HTTP_1_1_REQUIRED in the HTTP/2 standard. The code reaches the handler beside the
    // abort reason.
    EXPECT_EQ(rec.streams[reset].code, 0xdu);
    EXPECT_TRUE(rec.streams[fine].ended);

    H2ServerConfig away;
    // The last id is then 1, so the requests on ids 3 and 5 lie above it. With an error code of 0
    // they would be Refused; code 0xd must turn that into Http11Required, while stream 1 is still
    // answered.
    away.goAwayAfter = 1;
    away.goAwayCode = 0xd;
    H2TestServer server2(away);
    H2Client client2(server2.port());
    ASSERT_TRUE(client2.connected()) << client2.error();
    settle(client2);
    H2Recorder rec2(&client2.session());
    int32_t first = get(client2.session(), "/1", &rec2);
    int32_t second = get(client2.session(), "/2", &rec2);
    int32_t third = get(client2.session(), "/3", &rec2);
    ASSERT_TRUE(client2.run([&] { return rec2.finished() == 3; }, waitMs(5000)));
    EXPECT_EQ(client2.session().goAwayError(), 0xdu);
    EXPECT_TRUE(rec2.streams[first].ended);
    EXPECT_EQ(rec2.streams[second].abort, KvH2StreamHandler::Http11Required);
    EXPECT_EQ(rec2.streams[third].abort, KvH2StreamHandler::Http11Required);
}

TEST(KvH2Session, ResetStreamLeavesTheOthers) {
    H2ServerConfig config;
    config.reply = [](H2Request const& r) {
        H2Reply a;
        a.body = r.path;
        if (r.path == "/reset") a.resetCode = 0x8;  // CANCEL
        // This code has an outcome of its own: the handler gets Refused, where CANCEL gives the
        // general Reset along with the code.
        if (r.path == "/refused") a.resetCode = KvH2Session::RefusedStream;
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    H2Recorder rec(&h2);
    int32_t a = get(h2, "/a", &rec);
    int32_t reset = get(h2, "/reset", &rec);
    int32_t refused = get(h2, "/refused", &rec);
    int32_t b = get(h2, "/b", &rec);
    ASSERT_TRUE(client.run([&] { return rec.finished() == 4; }, waitMs(5000)));
    EXPECT_EQ(rec.streams[reset].abort, KvH2StreamHandler::Reset);
    EXPECT_EQ(rec.streams[reset].code, 0x8u);
    EXPECT_EQ(rec.streams[refused].abort, KvH2StreamHandler::Refused);
    EXPECT_EQ(rec.streams[a].body, "/a");
    EXPECT_EQ(rec.streams[b].body, "/b");
    EXPECT_FALSE(h2.failed());
    // A new request after two resets shows that the connection is still usable, beyond the streams
    // that were already open.
    int32_t c = get(h2, "/c", &rec);
    ASSERT_TRUE(client.run([&] { return rec.finished() == 5; }, waitMs(5000)));
    EXPECT_EQ(rec.streams[c].body, "/c");
}

// Responses that break the rules of HTTP/2 messages reset their stream only.
TEST(KvH2Session, BrokenResponsesResetTheirStream) {
    H2ServerConfig config;
    config.reply = [](H2Request const& r) {
        H2Reply a;
        a.body = "12345";
        // The body is 5 bytes, so a claim of 10 ends short and a claim of 3 runs over. Both make
        // the message malformed under HTTP/2.
        if (r.path == "/longer") a.claimedLength = 10;
        if (r.path == "/shorter") a.claimedLength = 3;
        // HTTP/2 counts a field as name plus value plus 32 bytes, here 6 + 1 + 32 = 39, so 3000 of
        // them come to 117000 bytes however small HPACK packs them.
        if (r.path == "/big-head")  // small on the wire (HPACK), 3000 fields to count
            for (int i = 0; i < 3000; ++i) a.fields.emplace_back("x-many", "1");
        if (r.path == "/interim")
            a.interim = std::vector<int>(KvH2Session::kMaxInterimHeads + 1, 103);
        if (r.path == "/connection") a.fields.emplace_back("connection", "close");
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    H2Recorder rec(&h2);
    // An abort of 0 stands for a stream that ended normally. "/fine" comes last to show that five
    // broken neighbours leave the session working, and its body is checked through ids.back().
    struct Case {
        char const* path;
        int abort;
    } const cases[] = {{"/longer", KvH2StreamHandler::Malformed},
                       {"/shorter", KvH2StreamHandler::Malformed},
                       {"/big-head", KvH2StreamHandler::HeadTooLarge},
                       {"/interim", KvH2StreamHandler::TooManyInterim},
                       {"/connection", KvH2StreamHandler::Malformed},
                       {"/fine", 0}};
    std::vector<int32_t> ids;
    for (Case const& c : cases) ids.push_back(get(h2, c.path, &rec));
    ASSERT_TRUE(client.run([&] { return rec.finished() == 6; }, waitMs(5000)));
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(rec.streams[ids[i]].abort, cases[i].abort) << cases[i].path;
        EXPECT_EQ(rec.streams[ids[i]].calls, 1) << cases[i].path;
    }
    EXPECT_EQ(rec.streams[ids.back()].body, "12345");
    EXPECT_FALSE(h2.failed()) << h2.errorText();
}

// What follows the server's SETTINGS: a frame header, the frame's type, its flags and
// stream, and its payload.
std::string frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream,
                  std::string const& payload) {
    // Builds the 9-byte header with the high byte first: 3 bytes of length, type, flags, 4 bytes
    // of stream. Each cast keeps the low 8 bits. The length is not taken from the payload, so the
    // caller must keep the two in step; frame(5, 4, 0, 0, "12345") starts with 0, 0, 5, 4.
    std::string f;
    f += static_cast<char>(length >> 16);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>(stream >> 24);
    f += static_cast<char>(stream >> 16);
    f += static_cast<char>(stream >> 8);
    f += static_cast<char>(stream);
    return f + payload;
}

// Malformed input ends the whole session with the error RFC 9113 and RFC 7541 name,
// never a crash; the open streams hear of it.
TEST(KvH2Session, MalformedFramesEndTheSession) {
    std::string const badHpack = "\xff\xff\xff\xff\x0f";  // index far beyond any table
    // Read as a frame header, "HTT" is a length of 0x485454, or 4740180 bytes, hence a frame size
    // error. SETTINGS payloads must be a multiple of 6 bytes, so 5 is wrong. DATA may not use
    // stream 0. The window case adds 2^31 - 1 to a window that is already above zero, which passes
    // the largest size allowed.
    struct Case {
        char const* name;
        std::string raw;
        uint32_t error;
    } const cases[] = {
        {"text", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", KvH2Session::FrameSizeError},
        {"bad_hpack", frame(5, 1, 0x5, 1, badHpack), KvH2Session::CompressionError},
        {"data_on_stream_0", frame(2, 0, 0, 0, "ab"), KvH2Session::ProtocolError},
        {"settings_bad_length", frame(5, 4, 0, 0, "12345"), KvH2Session::FrameSizeError},
        {"window_overflow", frame(4, 8, 0, 0, "\x7f\xff\xff\xff"), KvH2Session::FlowControlError},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        H2ServerConfig config;
        config.rawOnFirstRequest = c.raw;
        H2TestServer server(config);
        H2Client client(server.port());
        ASSERT_TRUE(client.connected()) << client.error();
        KvH2Session& h2 = client.session();
        H2Recorder rec(&h2);
        int32_t a = get(h2, "/a", &rec);
        int32_t b = get(h2, "/b", &rec);
        // Waits for both, since the failure has to reach the two handlers as well as the session
        // itself.
        ASSERT_TRUE(client.run([&] { return h2.failed() && rec.finished() == 2; }, waitMs(5000)));
        EXPECT_EQ(h2.error(), c.error) << h2.errorText();
        EXPECT_FALSE(h2.errorText().empty());
        EXPECT_EQ(rec.streams[a].abort, KvH2StreamHandler::SessionFailed);
        EXPECT_EQ(rec.streams[b].abort, KvH2StreamHandler::SessionFailed);
        EXPECT_FALSE(h2.wantsRead());
        // A failed session refuses new work at once, even though its last output may still be
        // waiting to go.
        EXPECT_EQ(h2.submit("GET", "http", "h", "/", {}, nullptr, &rec), KvH2Session::NotAllowed);
        // The GOAWAY that tells the peer why goes out, then nothing more.
        ASSERT_TRUE(client.run([&] { return !h2.wantsWrite(); }, waitMs(5000)));
    }
}

// 20 MiB through windows of 16 MiB: the server sees them and the WINDOW_UPDATEs that
// give them back; without consumed() the stream stops at its window.
TEST(KvH2Session, LargeBodyFlowsThroughLargeWindows) {
    size_t const size = 20u << 20;
    std::string const body = pattern(size);
    H2ServerConfig config;
    config.reply = [&body](H2Request const&) {
        H2Reply a;
        a.body = body;
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    // With false the recorder leaves the received bytes unconsumed, so this test alone decides
    // when the windows open again.
    H2Recorder rec(&h2, false);
    int32_t id = get(h2, "/large", &rec);
    // Until the window is spent: the server is then stuck until the bytes are taken.
    client.run([&] { return false; }, waitMs(1500));
    // The log is a copy of the state at this moment, which is why it is fetched again after the
    // transfer.
    qztest::H2ConnectionLog log = server.connection(0);
    EXPECT_GE(log.initialWindowSize, 10ll << 20);
    EXPECT_GE(log.largestConnectionWindow, 10ll << 20);
    EXPECT_EQ(log.enablePush, 0);
    // Equality is the point: the server used the whole stream window and not a byte more. The body
    // of 20971520 bytes is larger than that window, so the stream cannot have ended.
    EXPECT_EQ(static_cast<long long>(rec.received), log.initialWindowSize);
    EXPECT_FALSE(rec.streams[id].ended);
    h2.consumed(id, rec.received);
    // Remembers how much has been handed back, so that each round passes on only the bytes
    // received since the last one. Giving the same bytes back twice would open the window too far.
    size_t taken = rec.received;
    ASSERT_TRUE(client.run(
        [&] {
            h2.consumed(id, rec.received - taken);
            taken = rec.received;
            return rec.finished() == 1;
        },
        waitMs(20000)));
    EXPECT_TRUE(rec.streams[id].ended);
    EXPECT_EQ(rec.streams[id].body.size(), size);
    EXPECT_TRUE(rec.streams[id].body == body);
    log = server.connection(0);
    // The connection's window went back by what the body took beyond the first grant.
    EXPECT_GE(log.connectionWindowUpdates, static_cast<long long>(size));
    EXPECT_GT(log.streamWindowUpdates, 0);
}

TEST(KvH2Session, CancelledStreamsAreForgotten) {
    H2ServerConfig config;
    config.reply = [](H2Request const& r) {
        H2Reply a;
        // Only "/held" is left without an answer, which keeps its stream open until the test
        // cancels it.
        a.hold = r.path == "/held";
        a.body = r.path;
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    H2Recorder rec(&h2);
    int32_t held = get(h2, "/held", &rec);
    int32_t never = get(h2, "/never-sent", &rec);
    // Nothing has been sent yet, so the request must disappear from the queue and never show in
    // the server's log.
    h2.cancel(never);  // before its HEADERS went
    int32_t fine = get(h2, "/fine", &rec);
    // One finish is all there will be: cancelled streams are not reported to the handler, so
    // waiting for three would time out.
    ASSERT_TRUE(client.run([&] { return rec.finished() == 1; }, waitMs(5000)));
    EXPECT_EQ(rec.streams[fine].body, "/fine");
    h2.cancel(held);
    // The held stream is already open at the server, so the client has to run on until the count
    // of active streams falls to 0.
    ASSERT_TRUE(client.run([&] { return h2.activeStreams() == 0; }, waitMs(5000)));
    // Uses count because streams[held] would insert an empty entry and so hide what is being
    // checked.
    EXPECT_EQ(rec.streams.count(held), 0u);
    EXPECT_EQ(rec.streams.count(never), 0u);
    EXPECT_EQ(h2.queuedStreams(), 0);
    for (H2Request const& r : server.connection(0).requests) EXPECT_NE(r.path, "/never-sent");
}

TEST(KvH2Session, EndOfInputEndsEveryStream) {
    H2ServerConfig config;
    // One stream at a time puts the two requests in different states: the first is open, the
    // second still queued. That needs the limit to be known, hence the settle before they are
    // submitted.
    config.maxConcurrentStreams = 1;
    config.reply = [](H2Request const&) {
        H2Reply a;
        a.hold = true;
        return a;
    };
    H2TestServer server(config);
    H2Client client(server.port());
    ASSERT_TRUE(client.connected()) << client.error();
    KvH2Session& h2 = client.session();
    settle(client);
    H2Recorder rec(&h2);
    int32_t open = get(h2, "/open", &rec);
    int32_t waiting = get(h2, "/waiting", &rec);
    ASSERT_TRUE(
        client.run([&] { return server.connection(0).requests.size() == 1; }, waitMs(5000)));
    EXPECT_EQ(h2.activeStreams(), 1);
    // The handlers are called from within endOfInput; the client is not run again before the
    // checks.
    h2.endOfInput();
    EXPECT_EQ(rec.streams[open].abort, KvH2StreamHandler::SessionFailed);
    // The queued request never left, so it may be sent again elsewhere. The open one had reached
    // the server, which may have acted on it, and so it gets SessionFailed instead.
    EXPECT_EQ(rec.streams[waiting].abort, KvH2StreamHandler::Refused);
    EXPECT_FALSE(h2.wantsRead());
    EXPECT_FALSE(h2.wantsWrite());
}

TEST(KvTlsTransportAlpn, H2IsChosenOverTls) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    H2TestServer server(H2ServerConfig{}, &certs.server());
    ASSERT_TRUE(server.listening());
    H2Client client(server.port(), certs.ca().cert, {"h2", "http/1.1"});
    ASSERT_TRUE(client.connected()) << client.error();
    // Checked at both ends, here and in the server's log, so that client and server agree on the
    // protocol.
    EXPECT_EQ(client.alpn(), "h2");
    H2Recorder rec(&client.session());
    int32_t id =
        client.session().submit("GET", "https", "localhost", "/over-tls", {}, nullptr, &rec);
    ASSERT_TRUE(client.run([&] { return rec.finished() == 1; }, waitMs(5000)));
    EXPECT_EQ(rec.streams[id].body, "/over-tls");
    EXPECT_EQ(server.connection(0).alpn, "h2");
}

TEST(KvTlsTransportAlpn, NoCommonProtocolSelectsNone) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    H2TestServer server(H2ServerConfig{}, &certs.server());
    H2Client client(server.port(), certs.ca().cert, {"http/1.1"});
    ASSERT_TRUE(client.connected()) << client.error();
    // The handshake succeeds all the same, and an empty name reports that nothing was agreed. A
    // caller has to handle that as a normal result.
    EXPECT_EQ(client.alpn(), "");
}

TEST(KvTlsTransportAlpn, BadListsAreRefused) {
    KvTlsTransport::Failure failure;
    KvSimpleString text;
    int fds[2];
    // The socket pair only supplies a valid descriptor; no handshake takes place in this test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    KvTlsTransport* t = KvTlsTransport::create(fds[0], "localhost", "", 0, failure, text);
    ASSERT_NE(t, nullptr) << text.c_str();
    // ALPN stores each name behind a single length byte, so 255 is the longest possible and 256 is
    // one too many.
    std::string const tooLong(256, 'x');
    // One empty name spoils the whole list, even with a good one in front of it.
    char const* empty[] = {"h2", ""};
    char const* longName[] = {tooLong.c_str()};
    char const* good[] = {"h2"};
    EXPECT_FALSE(t->setAlpnProtocols(empty, 2));
    EXPECT_FALSE(t->setAlpnProtocols(longName, 1));
    // The count decides and not the array: no names at all is refused as well. The next call shows
    // that earlier refusals do not block a good list.
    EXPECT_FALSE(t->setAlpnProtocols(good, 0));
    EXPECT_TRUE(t->setAlpnProtocols(good, 1));
    // A protocol that is merely offered does not count as selected; before a handshake the name
    // stays empty.
    EXPECT_EQ(std::string(t->alpnSelected().c_str()), "");
    t->close();
    delete t;
    // Only the far end is closed by hand, since fds[0] was given to the transport.
    close(fds[1]);
}

}  // namespace
