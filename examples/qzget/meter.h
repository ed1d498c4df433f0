// The progress meter: a one-line meter on stderr, redrawn by a thread of its own every
// quarter second, and the lock that keeps its line apart from other text on stderr. With
// -Z one meter sums the bytes of every transfer and counts the transfers.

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

// -Z: the transfers' part of the line, before the rest: "2/5 done, 3 running".
std::string transfersText(int ended, int running, int all);

class Meter {
public:
    static constexpr std::chrono::milliseconds kInterval{250};

    // sum (-Z): the combined meter, which counts this one's bytes too; this one is then
    // drawn by it alone (enabled false).
    explicit Meter(bool enabled, Meter* sum = nullptr) : m_enabled(enabled), m_sum(sum) {}
    ~Meter() { stop(false); }
    Meter(Meter const&) = delete;
    Meter& operator=(Meter const&) = delete;

    // growingFile: with -C -, the bytes done are the file's growth past its size now.
    void start(std::string const& growingFile = "");
    void setTotal(long long total) { m_total = total; }
    void add(long long n) {
        m_done += n;
        if (m_sum != nullptr) m_sum->add(n);
    }
    // The request body: bytes sent and its size (-1 when unknown). The line shows it from
    // the first call on. The sum takes the bytes sent, its total stays unknown.
    void setUpload(long long sent, long long total) {
        if (m_sum != nullptr) m_sum->setUpload(m_sum->m_upSent + sent - m_upSent, -1);
        m_upTotal = total;
        m_upSent = sent;
        m_upload = true;
    }
    // -Z, on the combined meter: the transfers ended, running and in all.
    void setTransfers(int ended, int running, int all) {
        m_ended = ended;
        m_running = running;
        m_all = all;
    }

    // Draws the last line and ends it (success or bytes moved), or clears it.
    void stop(bool success);

    // Called with stderrLock() held before other text goes to stderr: clears the line (the
    // sum's line too).
    void clearLine();

private:
    long long fileSize() const;
    long long done() const;
    void run();
    void draw(bool final);

    bool m_enabled;
    Meter* m_sum;
    std::string m_file;
    long long m_fileStart = 0;
    double m_start = 0;
    std::atomic<long long> m_done{0};
    std::atomic<long long> m_total{-1};
    std::atomic<bool> m_upload{false};
    std::atomic<long long> m_upSent{0};
    std::atomic<long long> m_upTotal{-1};
    std::atomic<int> m_ended{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_all{0};  // 0: a meter of one transfer
    size_t m_width = 0;         // of the line drawn, under stderrLock()
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace qzget

#endif
