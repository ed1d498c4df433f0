// Hostile and failing peers: each case ends KvDownloader::get with its own
// result code, within its time-out, and leaves no descriptor open (leaks of
// memory are the business of the sanitizer and valgrind runs of the suite).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvHttpURLConnection.h"
#include "support/FullListener.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedSocksServer.h"
#include "support/TimeScale.h"

using namespace QZ_HTTP;
using qztest::FullListener;
using qztest::ScriptedServer;
using qztest::ScriptedSocksServer;
using qztest::ServerScript;
using qztest::SocksScript;
using qztest::timeScale;

namespace {

// Capacity handed to KvDownloader::get. The cases that succeed yield at most five bytes, and those
// that announce 2 GiB or more still expect a read error, not a complaint about this size.
const int kBufferSize = 64 * 1024;
// Slack on top of a case's own bound, for a loaded machine.
const double kSlackSeconds = 1.5;

// A pattern that takes on every byte value, because 7 shares no factor with 256, so the data
// includes NUL, CR and LF and must be handled by length, not as a C string.
std::string bytes(size_t n) {
    std::string s(n, '\0');
    // The cast keeps the low eight bits: index 36 gives 255, index 37 gives 262, stored as 6.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// Each field in lines must bring its own CRLF; the one added here is the empty line that ends the
// head. With "" the head names neither a length nor a coding, so only the close ends the body.
std::string head(std::string const& lines) { return "HTTP/1.1 200 OK\r\n" + lines + "\r\n"; }

// Takes the length from the body itself, so the two cannot disagree; cases that need a wrong
// length write the field by hand through head().
std::string withLength(std::string const& body) {
    return head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string const kChunkedHead = head("Transfer-Encoding: chunked\r\n");

// Each head is complete with its empty line, and no final answer follows: a caller that wants the
// download to succeed appends one, as the "as many as allowed" case does.
std::string interimHeads(int n, int status = 100) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n";
    return s;
}

// The request goes out first, then the peer plays its part.
ServerScript after() { return ServerScript().waitFor("\r\n\r\n"); }

// Only Script plays Fault::script; the other peers get an empty ServerScript in the table. The
// three Socks values share the last part of run().
enum class Peer { Script, RefusingPort, FullQueue, SocksGarbage, SocksClosing, SocksSilent };

// The table in faults() fills this by position, so reordering or inserting a field means changing
// every row.
struct Fault {
    char const* name;
    Peer peer;
    ServerScript script;
    // Passed to get() as it stands; the test's time scale stretches only the bound, not this.
    unsigned int timeOut;
    // Either a KvDownloader or a KvHttpURLConnection code: get() returns both kinds through one
    // int.
    int expected;
    std::string body;  // for a result of 0
    double bound;      // seconds the call may take, before slack
};

// The pause before each reset gives the client time to read what was sent, since a reset can
// discard data still queued. Stalling cases use a time-out of 1 and stay open. Cases that must
// finish on an open connection use 10, far over their bound, so a client that waits for the close
// fails on time. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, hence a
// bad head; 99999999999 fits, so it is accepted and fails later as a short body.
std::vector<Fault> faults() {
    // Shorter than every length announced for it where a read error is expected. The chunk size
    // "1000" is hexadecimal, 4096 bytes, so that chunk breaks off 3072 bytes early.
    std::string const k1 = bytes(1024);
    // The hand-written "Content-Length: 5" fields and "5" chunk sizes below rely on these five
    // bytes; change them together.
    std::string const hello = "hello";
    return {
        {"reset in the middle of the head", Peer::Script,
         after().send("HTTP/1.1 200 OK\r\nContent-Le").pause(30).reset(), 2,
         KvHttpURLConnection::ErrNoHead, "", 0.5},
        {"reset in the middle of the body", Peer::Script,
         after().send(head("Content-Length: 5000\r\n") + k1).pause(30).reset(), 2,
         KvDownloader::ErrRead, "", 0.5},
        {"reset in the middle of a chunk", Peer::Script,
         after().send(kChunkedHead + "1000\r\n" + k1).pause(30).reset(), 2, KvDownloader::ErrRead,
         "", 0.5},
        {"reset of a body without length", Peer::Script,
         after().send(head("") + k1).pause(30).reset(), 2, KvDownloader::ErrRead, "", 0.5},
        {"head one byte at a time", Peer::Script,
         after().sendSlowly(withLength(hello), 1, 2).close(), 2, KvDownloader::Ok, hello, 1.0},
        {"head and chunked body one byte at a time", Peer::Script,
         after().sendSlowly(kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", 1, 1).close(), 2,
         KvDownloader::Ok, hello, 1.0},
        {"head over the 64 KiB cap", Peer::Script,
         after().send("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n"), 2,
         KvHttpURLConnection::ErrHeadTooLarge, "", 0.5},
        {"64 KiB of empty lines before the head", Peer::Script,
         after().send(std::string(70000, '\n')), 2, KvHttpURLConnection::ErrHeadTooLarge, "", 0.5},
        {"chunk-size line that never ends", Peer::Script,
         after().send(kChunkedHead + std::string(10000, '1')), 2, KvDownloader::ErrRead, "", 0.5},
        {"chunk-size line that stalls", Peer::Script, after().send(kChunkedHead + "12"), 1,
         KvDownloader::ErrReadTimeOut, "", 1.0},
        {"announces 2 GiB, sends 1 KiB and closes", Peer::Script,
         after().send(head("Content-Length: 2147483648\r\n") + k1).close(), 2,
         KvDownloader::ErrRead, "", 0.5},
        {"announces 2 GiB, sends 1 KiB and stalls", Peer::Script,
         after().send(head("Content-Length: 2147483648\r\n") + k1), 1, KvDownloader::ErrReadTimeOut,
         "", 1.0},
        {"announces 5 GiB (1 GiB past 32 bits), sends 1 KiB and closes", Peer::Script,
         after().send(head("Content-Length: 5368709120\r\n") + k1).close(), 2,
         KvDownloader::ErrRead, "", 0.5},
        {"Content-Length beyond 63 bits", Peer::Script,
         after().send(head("Content-Length: 9223372036854775808\r\n") + k1).close(), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        // A length that is not all digits, or two that differ, leave the body's end unknown.
        {"Content-Length that is no number", Peer::Script,
         after().send(head("Content-Length: abc\r\n") + hello).close(), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"Content-Length with junk after the digits", Peer::Script,
         after().send(head("Content-Length: 6badness\r\n") + "abcdef").close(), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"two differing Content-Length lines", Peer::Script,
         after().send(head("Content-Length: 88\r\nContent-Length: 500\r\n") + k1).close(), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"differing Content-Length values in one line", Peer::Script,
         after().send(head("Content-Length: 88, 500\r\n") + k1).close(), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"a coding before chunked", Peer::Script,
         after().send(head("Transfer-Encoding: gzip, chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n"), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"a coding after chunked", Peer::Script,
         after().send(head("Transfer-Encoding: chunked, identity\r\n") + "5\r\nhello\r\n0\r\n\r\n"),
         2, KvHttpURLConnection::ErrBadHead, "", 0.5},
        // The server keeps the connection open: each head and body must end without its close.
        {"head in bare LF lines", Peer::Script,
         after().send("HTTP/1.1 200 OK\nContent-Length: 5\n\n" + hello), 10, KvDownloader::Ok,
         hello, 0.5},
        {"head and chunked body in bare LF lines", Peer::Script,
         after().send("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\nX: y\n\n"), 10,
         KvDownloader::Ok, hello, 0.5},
        {"folded line before the length", Peer::Script,
         after().send(head("X-A: 1\r\n\t2\r\nContent-Length: 5\r\n") + hello), 10, KvDownloader::Ok,
         hello, 0.5},
        {"102 and 103 before the 200", Peer::Script,
         after().send("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                      "Link: </style.css>; rel=preload\r\n\r\n" +
                      withLength(hello)),
         10, KvDownloader::Ok, hello, 0.5},
        {"status line without a reason", Peer::Script,
         after().send("HTTP/1.1 200\r\nContent-Length: 5\r\n\r\n" + hello), 10, KvDownloader::Ok,
         hello, 0.5},
        {"status code of four digits", Peer::Script,
         after().send("HTTP/1.1 1200 OK\r\nContent-Length: 5\r\n\r\n" + hello), 10,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"Content-Length of 0 on a connection kept open", Peer::Script,
         after().send(head("Content-Length: 0\r\n")), 10, KvDownloader::Ok, "", 0.5},
        {"Content-Length of -1", Peer::Script,
         after().send(head("Content-Length: -1\r\n") + k1).close(), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"Content-Length of 99999999999", Peer::Script,
         after().send(head("Content-Length: 99999999999\r\n") + k1).close(), 2,
         KvDownloader::ErrRead, "", 0.5},
        {"endless stream of 103 Early Hints heads", Peer::Script,
         after().send(interimHeads(KvHttpURLConnection::kMaxInterimHeads + 8, 103)), 2,
         KvHttpURLConnection::ErrTooManyInterim, "", 0.5},
        {"endless stream of 100 Continue heads", Peer::Script,
         after().send(interimHeads(KvHttpURLConnection::kMaxInterimHeads + 8)), 2,
         KvHttpURLConnection::ErrTooManyInterim, "", 0.5},
        {"as many 100 Continue heads as allowed", Peer::Script,
         after()
             .send(interimHeads(KvHttpURLConnection::kMaxInterimHeads) + withLength(hello))
             .close(),
         2, KvDownloader::Ok, hello, 0.5},
        {"closes before the head", Peer::Script, after().close(), 2, KvHttpURLConnection::ErrNoHead,
         "", 0.5},
        {"silent before the head", Peer::Script, after(), 1, KvHttpURLConnection::ErrTimeOut, "",
         1.0},
        {"a status line that is not HTTP", Peer::Script, after().send("SSH-2.0-OpenSSH\r\n\r\n"), 2,
         KvHttpURLConnection::ErrBadHead, "", 0.5},
        {"port that refuses connections", Peer::RefusingPort, ServerScript(), 2,
         KvHttpURLConnection::ErrConnect, "", 0.5},
        // No SYN is answered: only the time-out ends the connect.
        {"listener whose accept queue is full", Peer::FullQueue, ServerScript(), 1,
         KvHttpURLConnection::ErrConnect, "", 1.0},
        {"SOCKS proxy that never answers", Peer::SocksSilent, ServerScript(), 1,
         KvHttpURLConnection::ErrConnect, "", 1.0},
        {"SOCKS proxy that answers with garbage", Peer::SocksGarbage, ServerScript(), 2,
         KvHttpURLConnection::ErrConnect, "", 0.5},
        {"SOCKS proxy that closes at once", Peer::SocksClosing, ServerScript(), 2,
         KvHttpURLConnection::ErrConnect, "", 0.5},
    };
}

// Counts the directory's entries, including "." and ".." and the descriptor that opendir itself
// uses. These extras are in each count, so only the difference between two counts means anything.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    // Releases the descriptor used for counting, which would otherwise show up as a leak in the
    // next count.
    closedir(d);
    return n;
}

// A loopback port on which nothing listens: bound, then closed again.
unsigned short refusingPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the kernel to pick a free one.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // getsockname must follow a successful bind: it overwrites sa with the port the kernel chose.
    // A failed socket() ends here too, as bind rejects descriptor -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        // 0 is no usable port; run() reports it as a failure.
        return 0;
    }
    ::close(fd);
    return ntohs(sa.sin_port);
}

struct Outcome {
    int code = -1;
    // Stays -1 if get() does not set it, which keeps "not reported" apart from an empty body.
    long long bodyBytes = -1;
    std::string body;
    double seconds = 0;
};

// The downloader is local, so it is gone before the test counts descriptors again. The caller must
// have finished setting up config.
Outcome download(std::string const& url, unsigned int timeOut, KvDownloaderConfig& config) {
    std::vector<unsigned char> buffer(kBufferSize);
    KvDownloader d(&config);
    Outcome o;
    // Started after the buffer and downloader exist, so only get() is timed, by a clock that
    // adjustments of the system time do not move.
    auto start = std::chrono::steady_clock::now();
    o.code = d.get(KvSimpleString(url.c_str()), buffer.data(), kBufferSize, timeOut, o.bodyBytes);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // -1 and 0 leave the body empty; a count above the buffer size would make the copy read past
    // its end.
    if (o.bodyBytes > 0 && o.bodyBytes <= kBufferSize)
        o.body.assign(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(o.bodyBytes));
    return o;
}

// Each peer is local to its branch: it outlives the download, whose result is computed first, and
// is destroyed before the caller's second descriptor count.
Outcome run(Fault const& f) {
    KvDownloaderConfig config;
    if (f.peer == Peer::Script) {
        ScriptedServer server(f.script);
        return download("http://127.0.0.1:" + std::to_string(server.port()) + "/f", f.timeOut,
                        config);
    }
    if (f.peer == Peer::RefusingPort) {
        unsigned short port = refusingPort();
        // EXPECT rather than ASSERT, here and below, because a fatal assertion can only stand in a
        // function returning void.
        EXPECT_NE(0, port);
        return download("http://127.0.0.1:" + std::to_string(port) + "/f", f.timeOut, config);
    }
    if (f.peer == Peer::FullQueue) {
        FullListener listener;
        // Checked before the download: with room left in the queue the kernel would complete the
        // handshake, and the case would no longer test a connect that hangs.
        EXPECT_TRUE(listener.full());
        return download("http://127.0.0.1:" + std::to_string(listener.port()) + "/f", f.timeOut,
                        config);
    }
    // The SOCKS 4 request for 127.0.0.1:8080, then the SOCKS 5 greeting without
    // credentials on the second connection.
    std::string const v4 = qztest::hexBytes("04 01 1f 90 7f 00 00 01 00");
    std::string const v5 = qztest::hexBytes("05 01 00");
    // One script per connection, in the order the client makes them.
    std::vector<SocksScript> scripts;
    // Both replies have to be unusable: the first sends the client on to SOCKS 5, the second ends
    // the attempt.
    if (f.peer == Peer::SocksGarbage) {
        scripts = {SocksScript().expect(v4).send("garbage!"),
                   SocksScript().expect(v5).send(qztest::hexBytes("de ad"))};
    } else if (f.peer == Peer::SocksSilent) {
        // The time-out strikes during the SOCKS 4 reply: no second connection is made.
        scripts = {SocksScript().expect(v4).hold()};
    } else {
        // Each script reads its request and ends without a reply.
        scripts = {SocksScript().expect(v4), SocksScript().expect(v5)};
    }
    ScriptedSocksServer proxy(scripts);
    config.setUseProxy(1);
    config.setProxyType(KvDownloaderConfig::SocksProxy);
    config.setProxy("127.0.0.1");
    config.setProxyPort(proxy.port());
    // Nothing is started on port 8080, as the client talks to the proxy alone. Address and port
    // must match the bytes in v4, where 1f 90 is 8080.
    Outcome o = download("http://127.0.0.1:8080/f", f.timeOut, config);
    // Needed because a client that sent the wrong request would probably fail to connect as well,
    // and the result code alone would not show the difference.
    std::vector<std::string> problems = proxy.finish();
    for (std::string const& p : problems) ADD_FAILURE() << p;
    return o;
}

}  // namespace

// Uses EXPECT throughout, so a failing case does not keep the later ones from running.
TEST(DownloadFaults, EachEndsWithItsCodeWithinItsTimeOut) {
    double const scale = timeScale();
    for (Fault const& f : faults()) {
        // Names the case in failures raised inside run() too.
        SCOPED_TRACE(f.name);
        // Taken before run() creates the peer, so the peer's descriptors belong to neither count.
        int before = openDescriptors();
        Outcome o = run(f);
        EXPECT_EQ(f.expected, o.code);
        // At scale 1, a bound of 0.5 allows 2 seconds and a bound of 1.0 allows 2.5.
        EXPECT_LT(o.seconds, (f.bound + kSlackSeconds) * scale);
        // After a failure the body is not compared, so whatever part of it arrived does not
        // matter.
        if (f.expected == KvDownloader::Ok) {
            // Not redundant with the comparison of the bodies: for a Content-Length of 0, a count
            // left at -1 would also give an empty body, and only this line tells them apart.
            EXPECT_EQ(static_cast<long long>(f.body.size()), o.bodyBytes);
            EXPECT_EQ(f.body, o.body);
        }
        // Every socket of the download has been closed.
        EXPECT_EQ(before, openDescriptors());
    }
}
