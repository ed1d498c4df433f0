#ifndef QZHTTP_TESTS_SUPPORT_H2CLIENT_H
#define QZHTTP_TESTS_SUPPORT_H2CLIENT_H

// Drives a KvH2Session over a loopback connection for tests, the way a caller of the
// library would: send what the session has, read what arrived, feed it in.
//
//   qztest::H2Client client(server.port());                 // h2c with prior knowledge
//   qztest::H2Client tls(server.port(), certs.ca().cert);   // TLS offering "h2"
//   qztest::H2Recorder rec(&client.session());
//   client.session().submit("GET", "http", "localhost", "/a", {}, nullptr, &rec);
//   client.run([&] { return rec.finished() == 1; }, 5000);
//
// H2Recorder keeps what every stream got and, unless told not to, gives the window back
// (consumed) as the bytes arrive.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/KvH2Session.h"
#include "net/KvTlsTransport.h"

namespace qztest {

struct H2StreamResult {
    std::vector<int> statuses;   // of every head, interim ones first
    QZ_HTTP::KvH2Fields fields;  // of the final head
    std::string body;
    size_t pieces = 0;
    bool ended = false;  // onEnd
    QZ_HTTP::KvH2Fields trailers;
    int abort = 0;  // onAbort's reason (0: none)
    uint32_t code = 0;
    int calls = 0;  // onEnd and onAbort calls together: one for every stream
};

class H2Recorder : public QZ_HTTP::KvH2StreamHandler {
public:
    explicit H2Recorder(QZ_HTTP::KvH2Session* session, bool consume = true)
        : m_session(session), m_consume(consume) {}

    void onHead(int32_t stream, int status, QZ_HTTP::KvH2Fields const& fields) override {
        H2StreamResult& r = streams[stream];
        r.statuses.push_back(status);
        if (status >= 200) r.fields = fields;
    }
    void onData(int32_t stream, char const* data, size_t length) override {
        H2StreamResult& r = streams[stream];
        r.body.append(data, length);
        ++r.pieces;
        received += length;
        if (m_consume) m_session->consumed(stream, length);
    }
    void onEnd(int32_t stream, QZ_HTTP::KvH2Fields const& trailers) override {
        H2StreamResult& r = streams[stream];
        r.ended = true;
        r.trailers = trailers;
        ++r.calls;
        ++m_finished;
    }
    void onAbort(int32_t stream, Abort why, uint32_t code) override {
        H2StreamResult& r = streams[stream];
        r.abort = why;
        r.code = code;
        ++r.calls;
        ++m_finished;
    }
    // Streams that have ended one way or another.
    int finished() const { return m_finished; }

    std::map<int32_t, H2StreamResult> streams;
    size_t received = 0;

private:
    QZ_HTTP::KvH2Session* m_session;
    bool m_consume;
    int m_finished = 0;
};

class H2Client {
public:
    // caFile empty: plain TCP (h2c); else TLS towards "localhost" checked against caFile,
    // offering alpn.
    explicit H2Client(unsigned short port, std::string const& caFile = "",
                      std::vector<std::string> const& alpn = {"h2"});
    ~H2Client();

    bool connected() const { return m_fd >= 0; }
    std::string const& error() const { return m_error; }
    std::string alpn() const;
    QZ_HTTP::KvH2Session& session() { return m_session; }
    // Received bytes go to the session in pieces of these sizes (cycled; default: as read).
    void setPieces(std::vector<size_t> pieces) { m_pieces = std::move(pieces); }
    // Moves bytes until done() holds (checked after every step), the session wants
    // nothing more, the peer closes or ms pass; then whether done() holds.
    bool run(std::function<bool()> done, int ms);
    // The peer closed the connection (endOfInput was given to the session).
    bool peerClosed() const { return m_peerClosed; }
    // Bytes given to the session's receive.
    size_t bytesIn() const { return m_in; }
    // Closes the connection now.
    void close();

private:
    H2Client(H2Client const&) = delete;
    H2Client& operator=(H2Client const&) = delete;

    // > 0 bytes, 0 the peer closed, -1 nothing now, -2 failed.
    long _read(char* buf, size_t n);
    long _write(char const* buf, size_t n);
    void _feed(char const* data, size_t n);

    QZ_HTTP::KvH2Session m_session;
    QZ_HTTP::KvTlsTransport* m_tls = nullptr;
    int m_fd = -1;
    std::string m_error;
    std::vector<size_t> m_pieces;
    size_t m_piece = 0;
    bool m_peerClosed = false;
    size_t m_in = 0;
};

}  // namespace qztest

#endif
