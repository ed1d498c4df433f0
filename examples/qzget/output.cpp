#include "qzget/output.h"

#include <algorithm>

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvFileSink;

namespace qzget {

std::string verboseText(bool incoming, std::string const& head) {
    std::string text;
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line.erase(std::min(line.find('\0'), line.size()));  // no NUL reaches the terminal
        text += (incoming ? "< " : "> ") + line + "\n";
        start = end + 1;
    }
    return text;
}

int OutputSink::begin(long long length) {
    m_meter.setTotal(length);
    return open() ? KvDownloader::Ok : KvDownloader::ErrFile;
}

int OutputSink::write(char const* data, int n) {
    if (!put(data, static_cast<size_t>(n))) return KvDownloader::ErrFile;
    m_meter.add(n);
    m_wrote = true;
    return KvDownloader::Ok;
}

bool OutputSink::commit() {
    if (!m_open && !open()) return false;
    m_open = false;
    if (toStdout()) return std::fflush(stdout) == 0;
    return m_file.commit() == KvDownloader::Ok;
}

void OutputSink::abandon() {
    if (m_open && toStdout()) std::fflush(stdout);
    m_open = false;
    m_file.abort();
}

bool OutputSink::open() {
    if (m_open) return true;
    if (!toStdout() && m_file.open(m_path.c_str(), KvFileSink::Replace) != KvDownloader::Ok)
        return false;
    m_open = true;
    return put(heads.data(), heads.size());
}

bool OutputSink::put(char const* data, size_t n) {
    if (n == 0) return true;
    if (toStdout()) return std::fwrite(data, 1, n, stdout) == n;
    return m_file.write(data, static_cast<int>(n)) == KvDownloader::Ok;
}

DumpFile::~DumpFile() { close(); }

bool DumpFile::open(std::string const& path) {
    close();
    m_file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    return m_file != nullptr;
}

void DumpFile::write(std::string const& head) {
    if (m_file == nullptr) return;
    if (std::fwrite(head.data(), 1, head.size(), m_file) != head.size() || std::fflush(m_file) != 0)
        m_failed = true;
}

bool DumpFile::close() {
    FILE* file = m_file;
    m_file = nullptr;
    if (file == nullptr || file == stdout) return true;
    return std::fclose(file) == 0;
}

}  // namespace qzget
