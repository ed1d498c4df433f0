#include "qzget/meter.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace qzget {

std::mutex& stderrLock() {
    static std::mutex lock;
    return lock;
}

double monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string sizeText(double bytes) {
    static char const* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clockText(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string meterLine(long long done, long long total, double elapsed, bool final) {
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    char line[160];
    if (total > 0) {
        long long percent = done * 100 / total;
        std::string left = final      ? "in " + clockText(elapsed)
                           : rate > 0 ? "ETA " + clockText(static_cast<double>(total - done) / rate)
                                      : "ETA --:--:--";
        std::snprintf(line, sizeof line, "%10s / %-10s %3lld%%  %10s/s  %s",
                      sizeText(static_cast<double>(done)).c_str(),
                      sizeText(static_cast<double>(total)).c_str(), percent, sizeText(rate).c_str(),
                      left.c_str());
    } else {
        std::snprintf(line, sizeof line, "%10s  %10s/s%s%s",
                      sizeText(static_cast<double>(done)).c_str(), sizeText(rate).c_str(),
                      final ? "  in " : "", final ? clockText(elapsed).c_str() : "");
    }
    return line;
}

std::string uploadText(long long sent, long long total) {
    std::string text = "up " + sizeText(static_cast<double>(sent));
    if (total > 0)
        text += " / " + sizeText(static_cast<double>(total)) + " " +
                std::to_string(sent * 100 / total) + "%";
    return text;
}

std::string transfersText(int ended, int running, int all) {
    return std::to_string(ended) + "/" + std::to_string(all) + " done, " + std::to_string(running) +
           " running";
}

void Meter::start(std::string const& growingFile) {
    if (!m_enabled) return;
    m_file = growingFile;
    m_fileStart = fileSize();
    m_start = monotonicNow();
    m_thread = std::thread([this] { run(); });
}

void Meter::stop(bool success) {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    std::lock_guard<std::mutex> lock(stderrLock());
    if (success || done() > 0) {
        draw(true);
        std::fputc('\n', stderr);
    } else if (m_width > 0) {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
    }
    m_width = 0;
    std::fflush(stderr);
}

void Meter::clearLine() {
    if (m_sum != nullptr) m_sum->clearLine();
    if (m_width == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
    m_width = 0;
}

long long Meter::fileSize() const {
    struct stat st;
    if (m_file.empty() || ::stat(m_file.c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

long long Meter::done() const { return m_file.empty() ? m_done.load() : fileSize() - m_fileStart; }

void Meter::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, kInterval, [this] { return m_stopping; })) {
        std::lock_guard<std::mutex> out(stderrLock());
        draw(false);
    }
}

void Meter::draw(bool final) {
    std::string line = meterLine(done(), m_total.load(), monotonicNow() - m_start, final);
    if (m_upload) line = uploadText(m_upSent.load(), m_upTotal.load()) + "  " + line;
    if (m_all > 0) line = transfersText(m_ended, m_running, m_all) + "  " + line;
    size_t width = line.size();
    std::fprintf(stderr, "\r%s%*s", line.c_str(),
                 static_cast<int>(m_width > width ? m_width - width : 0), "");
    if (width > m_width) m_width = width;
    std::fflush(stderr);
}

}  // namespace qzget
