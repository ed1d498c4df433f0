// The progress meter: a one-line meter on stderr, redrawn by a thread of its own every
// quarter second, and the lock that keeps its line apart from other text on stderr.

#ifndef QZGET_METER_H
#define QZGET_METER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace qzget {

// Serialises what the download thread (-v, messages) and the meter write to stderr.
std::mutex& stderrLock();

// Seconds of the monotonic clock.
double monotonicNow();

// "512 B", "1.5 KiB", ... up to TiB.
std::string sizeText(double bytes);
// "H:MM:SS", rounded to the second.
std::string clockText(double seconds);

// The meter's line: bytes, total and percentage when the size is known (total > 0), rate
// and time left; bytes and rate when it is not. final: the time taken instead of the time
// left.
std::string meterLine(long long done, long long total, double elapsed, bool final);

// The request body's part of the line, before the response's: "up " and the bytes sent,
// with the total and percentage when the size is known (total > 0).
std::string uploadText(long long sent, long long total);

class Meter {
public:
    static constexpr std::chrono::milliseconds kInterval{250};

    explicit Meter(bool enabled) : m_enabled(enabled) {}
    ~Meter() { stop(false); }
    Meter(Meter const&) = delete;
    Meter& operator=(Meter const&) = delete;

    // growingFile: with -C -, the bytes done are the file's growth past its size now.
    void start(std::string const& growingFile = "");
    void setTotal(long long total) { m_total = total; }
    void add(long long n) { m_done += n; }
    // The request body: bytes sent and its size (-1 when unknown). The line shows it from
    // the first call on.
    void setUpload(long long sent, long long total) {
        m_upTotal = total;
        m_upSent = sent;
        m_upload = true;
    }

    // Draws the last line and ends it (success or bytes moved), or clears it.
    void stop(bool success);

    // Called with stderrLock() held before other text goes to stderr: clears the line.
    void clearLine();

private:
    long long fileSize() const;
    long long done() const;
    void run();
    void draw(bool final);

    bool m_enabled;
    std::string m_file;
    long long m_fileStart = 0;
    double m_start = 0;
    std::atomic<long long> m_done{0};
    std::atomic<long long> m_total{-1};
    std::atomic<bool> m_upload{false};
    std::atomic<long long> m_upSent{0};
    std::atomic<long long> m_upTotal{-1};
    size_t m_width = 0;  // of the line drawn, under stderrLock()
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace qzget

#endif
