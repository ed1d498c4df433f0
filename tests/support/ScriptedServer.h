#ifndef QZHTTP_TESTS_SUPPORT_SCRIPTEDSERVER_H
#define QZHTTP_TESTS_SUPPORT_SCRIPTEDSERVER_H

// A scripted TCP server on loopback for tests of the transport and HTTP code.
//
//   qztest::ScriptedServer server({qztest::ServerScript()
//                                      .waitFor("\r\n\r\n")    // the request head
//                                      .send("HTTP/1.1 200 OK\r\n...")
//                                      .pause(200)
//                                      .send("rest")
//                                      .close()});
//   connect to server.host() : server.port() ... then server.received(0)
//
// It listens on 127.0.0.1 (or ::1 with Family::IPv6, 127.0.0.2 with IPv4Second; check
// listening()) on a port the
// kernel picks and runs on one thread of the test process. Connection i plays script i;
// connections beyond the last script play the last script again. Every byte a connection
// receives is recorded, at every step, until the connection ends. A script that ends
// without close() or reset() stays silent and open until the peer closes or the server
// stops. close() drains what has arrived and closes; bytes the peer sends afterwards
// make the kernel answer with a reset, so waitFor() what the client sends first.
// closeWrite() sends FIN but keeps reading (and recording) until the peer closes.
// The destructor (or stop()) ends the thread and closes every socket.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

class ServerScript {
public:
    struct Step {
        enum Kind { Send, Pause, WaitFor, WaitForClose, CloseWrite, Close, Reset } kind;
        std::string bytes;    // Send: what to send; WaitFor: what to wait for
        int ms;               // Pause: how long
        long long times = 1;  // Send: how many times the bytes go out
    };

    // Sends these bytes (waits as long as the peer does not read).
    ServerScript& send(std::string const& bytes);
    // Sends the bytes in pieces of `piece` bytes with `ms` milliseconds between them.
    ServerScript& sendSlowly(std::string const& bytes, size_t piece, int ms);
    // Sends the bytes `times` times in a row: a body of gigabytes from a small block.
    ServerScript& sendRepeated(std::string const& bytes, long long times);
    ServerScript& pause(int ms);
    // Waits until the bytes received after the previous match contain `needle`, or the
    // peer closes.
    ServerScript& waitFor(std::string const& needle);
    // Waits until the peer closes its side.
    ServerScript& waitForClose();
    // Half close: FIN, reading goes on until the peer closes.
    ServerScript& closeWrite();
    // Reads what has arrived, then closes the socket.
    ServerScript& close();
    // Closes with a reset (RST) instead of FIN.
    ServerScript& reset();

    std::vector<Step> const& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

class ScriptedServer {
public:
    // IPv4Second listens on 127.0.0.2: another host on the loopback (all of 127/8 is
    // loopback on Linux), for tests that need two hosts.
    enum class Family { IPv4, IPv6, IPv4Second };

    explicit ScriptedServer(std::vector<ServerScript> scripts, Family family = Family::IPv4);
    explicit ScriptedServer(ServerScript const& script, Family family = Family::IPv4);
    ~ScriptedServer();

    // False when the socket could not be set up (no IPv6 on this machine, say).
    bool listening() const { return m_listenFd >= 0; }
    char const* host() const {
        return m_family == Family::IPv6         ? "::1"
               : m_family == Family::IPv4Second ? "127.0.0.2"
                                                : "127.0.0.1";
    }
    unsigned short port() const { return m_port; }

    // Connections accepted so far.
    int connections() const;
    bool waitForConnections(int n, int ms) const;
    // Bytes connection i has received so far (empty for an unknown i).
    std::string received(int i) const;
    // Waits until connection i has ended (its record is then complete).
    bool waitEnded(int i, int ms) const;

    // Ends the thread and closes every socket; safe to call twice.
    void stop();

private:
    struct Conn;

    ScriptedServer(ScriptedServer const&) = delete;
    ScriptedServer& operator=(ScriptedServer const&) = delete;

    void _start();
    void _run();
    void _accept();
    void _readFrom(Conn& c);
    long long _advance(Conn& c);
    void _end(Conn& c, bool reset);

    std::vector<ServerScript> m_scripts;
    Family m_family;
    int m_listenFd;
    int m_wakeFds[2];
    unsigned short m_port;
    std::thread m_thread;
    std::vector<std::unique_ptr<Conn>> m_conns;  // owned by the server thread

    // Shared with the test thread.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_received;
    std::vector<bool> m_ended;
};

}  // namespace qztest

#endif
