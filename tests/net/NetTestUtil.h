#ifndef QZHTTP_TESTS_NET_NETTESTUTIL_H
#define QZHTTP_TESTS_NET_NETTESTUTIL_H

// Helpers shared by the transport tests.

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/KvInputStream.h"
#include "net/KvSocket.h"
#include "support/FullListener.h"
#include "support/ScriptedServer.h"

namespace qztest {

struct SocketRelease {
    void operator()(QZ_HTTP::KvSocket* s) const {
        if (s) s->release();
    }
};
using SocketPtr = std::unique_ptr<QZ_HTTP::KvSocket, SocketRelease>;

// A plain socket connected to the server (null when the connection failed).
inline SocketPtr connectTo(ScriptedServer const& server, unsigned int timeOut = 0) {
    SocketPtr s(QZ_HTTP::KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    if (s->Connect(server.host(), server.port()) != 1) return SocketPtr();
    s->setTimeOut(timeOut);
    return s;
}

inline int lastError(QZ_HTTP::KvSocket& s) {
    int code = 1;
    s.getLastError(code);
    return code;
}

// Reads the stream to its end with read() in blocks of `block` bytes.
inline std::string readAll(QZ_HTTP::KvInputStream& in, int block) {
    std::string out;
    std::string buf(block, '\0');
    for (;;) {
        in.read(&buf[0], block);
        int n = in.gcount();
        out.append(buf.data(), n);
        if (n < block) return out;
    }
}

// Reads the stream to its end one byte at a time with get().
inline std::string getAll(QZ_HTTP::KvInputStream& in) {
    std::string out;
    for (int c = in.get(); c != -1; c = in.get()) out += static_cast<char>(c);
    return out;
}

// Deterministic bytes of every value, so that a misplaced byte shows.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

class Stopwatch {
public:
    Stopwatch() : m_start(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

inline std::atomic<int> g_signals{0};
inline void countSignal(int) { ++g_signals; }

// Interrupts the calling thread with SIGUSR1 (no SA_RESTART) every 50 ms while alive;
// g_signals counts the deliveries.
class Interrupter {
public:
    Interrupter() : m_target(pthread_self()), m_stop(false) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = countSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &m_old);
        g_signals = 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                usleep(50000);
                if (!m_stop) pthread_kill(m_target, SIGUSR1);
            }
        });
    }
    ~Interrupter() {
        m_stop = true;
        m_thread.join();
        sigaction(SIGUSR1, &m_old, nullptr);
    }

private:
    pthread_t m_target;
    std::atomic<bool> m_stop;
    std::thread m_thread;
    struct sigaction m_old;
};

}  // namespace qztest

#endif
