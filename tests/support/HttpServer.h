#ifndef QZHTTP_TESTS_SUPPORT_HTTPSERVER_H
#define QZHTTP_TESTS_SUPPORT_HTTPSERVER_H

// A small HTTP/1.1 origin on 127.0.0.1 (kernel-picked port) that answers each GET with
// what a handler makes of its path, keeps connections alive unless the request says
// "Connection: close" (or the reply closes), and counts connections: how many it
// accepted and the most that were open at once. Requests carry no body.
//
//   qztest::HttpServer server([](std::string const& path) {
//       return qztest::HttpServer::ok(bodyOf(path));
//   });
//   ... GET server.url("/x") ...
//   EXPECT_LE(server.maxOpen(), 2);
//
// It runs on one thread of the test process. A connection counts as open from its
// accept until the server has read its end or closed it; closes are taken before new
// connections in each round, so a client that closes one connection and opens another
// is never counted twice. The destructor (or stop()) ends the thread and closes every
// socket.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

class HttpServer {
public:
    struct Reply {
        std::string bytes;   // the whole response, head and body
        int delayMs = 0;     // held back this long after the request head arrived
        bool close = false;  // the connection ends after it
    };
    using Handler = std::function<Reply(std::string const& path)>;

    // A 200 with body and its Content-Length.
    static Reply ok(std::string const& body, int delayMs = 0);
    // A response of that status with body and its Content-Length.
    static Reply status(int code, std::string const& body, int delayMs = 0);

    explicit HttpServer(Handler handler);
    ~HttpServer();

    bool listening() const { return m_listenFd >= 0; }
    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(std::string const& path) const;

    int accepted() const;
    int maxOpen() const;
    int open() const;
    int requests() const;
    // The paths requested, in the order the requests arrived.
    std::vector<std::string> paths() const;

    void stop();

private:
    struct Conn;

    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    void _run();
    bool _read(Conn& c);
    void _answer(Conn& c, long long now);
    bool _write(Conn& c);

    Handler m_handler;
    int m_listenFd;
    int m_wakeFds[2];
    unsigned short m_port;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    int m_accepted = 0;
    int m_open = 0;
    int m_maxOpen = 0;
    std::vector<std::string> m_paths;
};

}  // namespace qztest

#endif
