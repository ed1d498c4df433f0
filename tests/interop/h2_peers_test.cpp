// The HTTP/2 peers (nginx, Apache's mod_http2, nghttpd) proved with curl --http2 and
// nghttp as reference clients, then our session against each: many transfers on one
// connection, the stream limit of 5 each server announces, and the log that counts
// the connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/H2Client.h"
#include "support/H2Peers.h"
#include "support/Nginx.h"
#include "support/PeerProcess.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"

using namespace QZ_HTTP;

namespace {

// Sends requests from three clients, curl, nghttp and the session under test, to one server and
// compares what each received with what the server logged. A Peer holds the server's callbacks,
// and provePeer runs the clients in a fixed order, because the log grows through all of them and
// is read by position at the end. The reference clients come first, so a server that is set up
// wrongly shows before the session is tried. The tests set the stream limit before the server
// starts.
const int kStreamLimit = 5;
const int kFiles = 10;
// Four times the limit, so that most streams must wait; each file is fetched twice.
const int kSessionStreams = 20;

// Stretches a wait by the time scale, so that slow runs get longer limits.
int waitMs(int ms) { return static_cast<int>(ms * qztest::timeScale()); }

// The length is exactly 20000 + i * 1000 bytes. Since size * 13 modulo 26 is only 0 or 13, the
// filler alternates between two letters that depend on i: file 0 goes on with "nana", file 1 with
// "obob". Files thus differ in first line, filler and length.
std::string fileBody(int i) {
    std::string s = "file " + std::to_string(i) + "\n";
    while (s.size() < 20000u + i * 1000u) s += static_cast<char>('a' + (s.size() * 13 + i) % 26);
    return s;
}

std::string filePath(int i) { return "/h2/f" + std::to_string(i) + ".txt"; }

// Runs a program to its end (at most 60 s); its standard output and error go to outPath.
int run(std::vector<std::string> const& argv, std::string const& outPath) {
    qztest::PeerProcess p;
    if (!p.start(argv, outPath)) return -1;
    for (int waited = 0; p.running() && waited < waitMs(60000); waited += 10) usleep(10 * 1000);
    return p.stop(100);
}

// A server under test: where its files go, how to start it, its URLs and connection log.
struct Peer {
    std::string name;
    std::string binary;
    std::function<bool(std::string const&, std::string const&)> addFile;
    std::function<bool()> start;
    std::function<std::string(std::string const&)> url;
    std::function<unsigned short()> port;
    // One key per logged request, equal for requests of the same connection; the argument is the
    // number of requests expected so far.
    std::function<std::vector<std::string>(size_t)> connections;
    std::function<std::string()> logs;
};

void provePeer(Peer const& peer, qztest::TestCertificates const& certs) {
    QZ_REQUIRE_PEER(peer.binary);
    std::string const curl = qztest::findProgram("curl");
    std::string const nghttp = qztest::findProgram("nghttp");
    QZ_REQUIRE_PEER(curl);
    QZ_REQUIRE_PEER(nghttp);
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(peer.addFile(filePath(i), fileBody(i)));
    ASSERT_TRUE(peer.start()) << peer.logs();
    std::string const dir = qztest::makeTempDir("qz-h2-out");

    // curl: every file, multiplexed; curl may open a few connections before it sees that
    // the first one multiplexes: the server's log must count as many as curl made.
    std::vector<std::string> argv = {curl,
                                     "--http2",
                                     "--parallel",
                                     "-s",
                                     "--no-progress-meter",
                                     "--cacert",
                                     certs.ca().cert,
                                     "-w",
                                     "%{http_version} %{response_code} %{num_connects}\\n"};
    // Each -o belongs to the URL after it. With the bodies in files of their own, curl.log holds
    // only the -w lines, one for each transfer.
    for (int i = 0; i < kFiles; ++i) {
        argv.push_back("-o");
        argv.push_back(dir + "/" + std::to_string(i));
        argv.push_back(peer.url(filePath(i)));
    }
    ASSERT_EQ(run(argv, dir + "/curl.log"), 0) << qztest::readFile(dir + "/curl.log");
    std::vector<std::string> lines = qztest::textLines(qztest::readFile(dir + "/curl.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles)) << qztest::readFile(dir + "/curl.log");
    size_t curlConnections = 0;
    for (std::string const& l : lines) {
        EXPECT_EQ(l.substr(0, 6), "2 200 ") << l;
        // What follows "2 200 " is the number of new connections that transfer made: "2 200 1"
        // opened one, "2 200 0" used one already there. The sum is curl's own count, to be matched
        // with the server's log below.
        curlConnections += std::stoul(l.substr(6));
    }
    EXPECT_GE(curlConnections, 1u);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_TRUE(qztest::readFile(dir + "/" + std::to_string(i)) == fileBody(i)) << i;
    std::vector<std::string> seen = peer.connections(kFiles);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kFiles)) << peer.logs();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), curlConnections);

    // nghttp: the SETTINGS the server sends hold the stream limit.
    ASSERT_EQ(run({nghttp, "-nv", peer.url(filePath(0))}, dir + "/nghttp.log"), 0);
    std::string const frames = qztest::readFile(dir + "/nghttp.log");
    // The 5 in this text is kStreamLimit written out; the two must be changed together.
    EXPECT_NE(frames.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):5]"), std::string::npos)
        << frames;

    // Our session: more streams than the limit, on one connection.
    qztest::H2Client client(peer.port(), certs.ca().cert, {"h2", "http/1.1"});
    ASSERT_TRUE(client.connected()) << client.error();
    // The client offers HTTP/1.1 as well, so h2 here is the server's choice.
    EXPECT_EQ(client.alpn(), "h2");
    KvH2Session& h2 = client.session();
    // The limit is known only from the server's SETTINGS; checked earlier, it would not yet be the
    // server's value.
    ASSERT_TRUE(client.run([&] { return h2.peerSettingsReceived(); }, waitMs(5000)));
    EXPECT_EQ(h2.maxConcurrentStreams(), static_cast<uint32_t>(kStreamLimit));
    qztest::H2Recorder rec(&h2);
    std::string const authority = "localhost:" + std::to_string(peer.port());
    // The ids keep the order of submission, which ties each recorded stream to its file: stream i
    // must bring file i % kFiles.
    std::vector<int32_t> ids;
    for (int i = 0; i < kSessionStreams; ++i)
        ids.push_back(h2.submit("GET", "https", authority.c_str(), filePath(i % kFiles).c_str(),
                                {{"user-agent", "qzhttp-test"}}, nullptr, &rec));
    int most = 0;
    // The condition also takes the sample: each time it is tested it notes the active streams,
    // until all 20 have finished.
    ASSERT_TRUE(client.run(
        [&] {
            most = std::max(most, h2.activeStreams());
            return rec.finished() == kSessionStreams;
        },
        waitMs(20000)))
        << peer.logs();
    // Sampled between reads: a busy machine may see the streams end in one batch.
    EXPECT_LE(most, kStreamLimit);
    for (int i = 0; i < kSessionStreams; ++i) {
        qztest::H2StreamResult const& r = rec.streams[ids[i]];
        EXPECT_TRUE(r.ended) << i << " abort " << r.abort;
        // An ASSERT, because back() on an empty vector is undefined. The last status is the final
        // one, as interim 1xx responses come before it.
        ASSERT_FALSE(r.statuses.empty());
        EXPECT_EQ(r.statuses.back(), 200);
        EXPECT_TRUE(r.body == fileBody(i % kFiles)) << i;
    }
    // 10 requests from curl, 1 from nghttp and 20 from the session make 31 lines.
    seen = peer.connections(kFiles + 1 + kSessionStreams);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kFiles + 1 + kSessionStreams)) << peer.logs();
    // The session ran last, so the final 20 lines are its own, and they must name a single
    // connection.
    std::set<std::string> ours(seen.end() - kSessionStreams, seen.end());
    EXPECT_EQ(ours.size(), 1u);
    // curl's, nghttp's and ours.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), curlConnections + 2);
    qztest::removeTree(dir);
}

TEST(H2Peers, Nginx) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::Nginx nginx;
    nginx.setTls(certs.server());
    nginx.setHttp2(true);
    nginx.setConnectionLog();
    nginx.addServerConfig("http2_max_concurrent_streams " + std::to_string(kStreamLimit) + ";");
    // The callbacks refer to the local nginx, which lives until provePeer has returned. The port
    // and URLs are asked for only after the start.
    Peer peer{"nginx",
              qztest::Nginx::binary(),
              [&](std::string const& p, std::string const& b) { return nginx.addFile(p, b); },
              [&] { return nginx.start(); },
              [&](std::string const& p) { return nginx.url(p, "localhost"); },
              [&] { return nginx.port(); },
              [&](size_t n) {
                  std::vector<std::string> keys;
                  for (std::string const& l : nginx.connectionLog(n))
                      keys.push_back(l.substr(0, l.find(' ')));
                  return keys;
              },
              [&] { return nginx.errorLog(); }};
    provePeer(peer, certs);
}

template <class Server>
void proveH2Peer() {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    Server server;
    // Must precede the start callback, so that the server announces the limit in the SETTINGS that
    // provePeer checks.
    server.setMaxConcurrentStreams(kStreamLimit);
    Peer peer{"",
              Server::binary(),
              [&](std::string const& p, std::string const& b) { return server.addFile(p, b); },
              [&] { return server.start(certs.server()); },
              [&](std::string const& p) { return server.url(p); },
              [&] { return server.port(); },
              [&](size_t n) { return server.connections(n); },
              [&] { return server.logs(); }};
    provePeer(peer, certs);
}

TEST(H2Peers, ApacheModHttp2) { proveH2Peer<qztest::ApacheH2>(); }

TEST(H2Peers, Nghttpd) { proveH2Peer<qztest::Nghttpd>(); }

}  // namespace
