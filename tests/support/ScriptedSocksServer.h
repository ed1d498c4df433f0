#ifndef QZHTTP_TESTS_SUPPORT_SCRIPTEDSOCKSSERVER_H
#define QZHTTP_TESTS_SUPPORT_SCRIPTEDSOCKSSERVER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

// What a scripted proxy does on one accepted connection, step by step. After
// the last step the server closes the connection.
class SocksScript {
public:
    struct Step {
        enum Kind { Expect, Send, Hold, ExpectClose } kind;
        std::string bytes;
    };

    // Reads exactly these bytes from the client; a difference fails the test.
    SocksScript& expect(std::string const& bytes);
    // Writes these bytes to the client.
    SocksScript& send(std::string const& bytes);
    // Reads and drops whatever comes until the client closes.
    SocksScript& hold();
    // The client must close without sending another byte.
    SocksScript& expectClose();

    std::vector<Step> const& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

// A SOCKS proxy on 127.0.0.1 (port chosen by the kernel) that plays one
// script per connection, in the order the connections arrive, checks the
// exact bytes the client sends and answers as the script says.
class ScriptedSocksServer {
public:
    explicit ScriptedSocksServer(std::vector<SocksScript> scripts, bool splitWrites = false);
    ~ScriptedSocksServer();

    unsigned short port() const { return m_port; }

    // Waits (at most a few seconds) until every script has run, stops the
    // server and returns what went wrong: mismatched bytes, early closes,
    // connections that never came or were not scripted. Empty when clean.
    std::vector<std::string> finish();
    // Connections accepted so far.
    int connections() const { return m_accepted.load(); }

private:
    void _run();
    void _play(int fd, size_t index);
    bool _expect(int fd, std::string const& bytes, std::string const& where);
    bool _send(int fd, std::string const& bytes, std::string const& where);
    void _hold(int fd);
    bool _expectClose(int fd, std::string const& where);
    void _fail(std::string const& what);

    std::vector<SocksScript> m_scripts;
    bool m_splitWrites;
    int m_listenFd;
    unsigned short m_port;
    std::atomic<bool> m_stop;
    std::atomic<int> m_accepted;
    std::mutex m_mutex;
    std::condition_variable m_done;
    size_t m_played;
    std::vector<std::string> m_failures;
    std::thread m_thread;
};

// The bytes of a text written as hexadecimal pairs, blanks ignored: "05 00".
std::string hexBytes(char const* hex);
// The bytes as hexadecimal pairs, for messages.
std::string toHex(std::string const& bytes);

// True when the only network interface is the loopback one, as inside
// `unshare --net`: a failing name lookup then sends nothing off the machine.
bool onlyLoopbackNetwork();

}  // namespace qztest

#endif
