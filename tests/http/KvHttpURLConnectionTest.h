#ifndef QZHTTP_TESTS_HTTP_KVHTTPURLCONNECTIONTEST_H
#define QZHTTP_TESTS_HTTP_KVHTTPURLCONNECTIONTEST_H

// Helpers of the connection tests: one exchange (settings, URL, connection),
// response texts and the requests a scripted server received.

#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvURL.h"
#include "net/KvInputStream.h"
#include "support/ScriptedServer.h"

namespace qztest {

// Settings, URL and connection of one download, deleted in the right order.
struct Exchange {
    QZ_HTTP::KvDownloaderConfig config;
    std::unique_ptr<QZ_HTTP::KvURL> url;
    std::unique_ptr<QZ_HTTP::KvHttpURLConnection> connection;
    std::unique_ptr<QZ_HTTP::KvInputStream> body;

    ~Exchange() {
        body.reset();
        connection.reset();
        url.reset();
    }

    // Builds the URL and the connection (the settings must be complete first).
    QZ_HTTP::KvHttpURLConnection& open(std::string const& text, unsigned int timeOut = 2) {
        url.reset(new QZ_HTTP::KvURL(QZ_HTTP::KvSimpleString(text.c_str()), 0));
        connection.reset(new QZ_HTTP::KvHttpURLConnection(url.get(), &config));
        connection->setSocketTimeOut(timeOut);
        return *connection;
    }

    // Runs connect(); on success takes the body stream.
    int connect() {
        int ok = connection->connect();
        if (ok) body.reset(connection->getInputStream());
        return ok;
    }

    void useHttpProxy(char const* host, unsigned short port) {
        config.setUseProxy(1);
        config.setProxyType(QZ_HTTP::KvDownloaderConfig::HttpProxy);
        config.setProxy(host);
        config.setProxyPort(port);
    }
};

inline std::string str(QZ_HTTP::KvSimpleString const& s) {
    return std::string(s.c_str(), s.length());
}

// A response head with the given header lines (each without its CRLF) and a
// Content-Length line for body, followed by body.
inline std::string response(std::string const& statusLine, std::vector<std::string> const& lines,
                            std::string const& body = std::string()) {
    std::string r = statusLine + "\r\n";
    for (std::string const& l : lines) r += l + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
}

// The request heads in the bytes a server received, in order.
inline std::vector<std::string> splitRequests(std::string const& received) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = received.find("\r\n\r\n", start)) != std::string::npos; start = end + 4)
        out.push_back(received.substr(start, end + 4 - start));
    return out;
}

// The value of the first header line named name (exact case), or "<none>".
inline std::string headerOf(std::string const& request, std::string const& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    size_t from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

inline std::string readAll(QZ_HTTP::KvInputStream& in) {
    std::string out;
    char block[1000];
    while (!in.eof() && !in.bad()) {
        in.read(block, sizeof block);
        out.append(block, static_cast<size_t>(in.gcount()));
    }
    return out;
}

// A scripted connection that answers one request head with bytes and closes.
inline ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

// Two exchanges on one connection, as an NTLM or Negotiate handshake needs.
inline ServerScript answerTwice(std::string const& first, std::string const& second) {
    return ServerScript().waitFor("\r\n\r\n").send(first).waitFor("\r\n\r\n").send(second).close();
}

// All requests a scripted server received in order, with the connection each came on.
struct Seen {
    int connection;
    std::string request;
};

inline std::vector<Seen> requestsSeen(ScriptedServer const& s) {
    std::vector<Seen> all;
    for (int i = 0; i < s.connections(); ++i)
        for (std::string const& r : splitRequests(s.received(i))) all.push_back({i, r});
    return all;
}

}  // namespace qztest

#endif
