/*
 * Sends a response body to standard output or a file, and formats or stores response heads. In
 * OutputSink, begin runs the decide callback, opens the destination and puts the heads in front of
 * the body; write then adds body bytes and feeds the meter. commit ends a good transfer and
 * abandon, which the destructor also calls, a failed one. The current path decides at each step
 * between the stream and m_file.
 */
#include "qzget/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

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
        // Without a NUL, find gives npos; min turns it into the size, where erase removes nothing.
        // Passing npos itself would throw.
        line.erase(std::min(line.find('\0'), line.size()));  // no NUL reaches the terminal
        text += (incoming ? "< " : "> ") + line + "\n";
        start = end + 1;
    }
    return text;
}

int headStatus(std::string const& head) {
    if (head.compare(0, 5, "HTTP/") != 0) return 0;
    size_t space = head.find(' ');
    // In "HTTP/1.1 404" the space is at 8 and the size is 12, so the test passes and the digits at
    // 9 to 11 are read.
    if (space == std::string::npos || space + 4 > head.size()) return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(head[i]))) return 0;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

void OutputSink::setPath(std::string const& path, bool exclusive) {
    m_path = path;
    m_exclusive = exclusive;
}

int OutputSink::begin(long long length) {
    m_meter.setTotal(length);
    // This must come before open, because decide may change the path and the exclusive flag.
    int rc = runDecide();
    if (rc != KvDownloader::Ok) return rc;
    return open() ? KvDownloader::Ok : KvDownloader::ErrFile;
}

int OutputSink::runDecide() {
    if (m_decided || !decide) return KvDownloader::Ok;
    // Set before the call, so decide runs at most once though begin and commit both come here.
    m_decided = true;
    return decide(*this);
}

int OutputSink::write(char const* data, int n) {
    if (!put(data, static_cast<size_t>(n))) return KvDownloader::ErrFile;
    m_meter.add(n);
    m_wrote = true;
    return KvDownloader::Ok;
}

bool OutputSink::commit() {
    // When begin has not opened the destination, it is opened here, so a response without a body
    // still leaves a file, empty or with the heads alone.
    if (!m_open && (runDecide() != KvDownloader::Ok || !open())) return false;
    m_open = false;
    if (toStdout()) return std::fflush(stdout) == 0;
    bool ok = m_file.commit() == KvDownloader::Ok;
    // Clearing the flag keeps a later abandon from unlinking the finished file.
    if (ok) m_created = false;
    return ok;
}

void OutputSink::abandon() {
    if (m_open && toStdout()) std::fflush(stdout);
    m_open = false;
    m_file.abort();
    if (m_created) ::unlink(m_path.c_str());
    m_created = false;
}

bool OutputSink::open() {
    if (m_open) return true;
    if (!toStdout() && m_exclusive && !m_created) {
        // O_EXCL: a file of that name, or a link, is left as it is.
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            m_existed = errno == EEXIST;
            return false;
        }
        ::close(fd);
        // Set before m_file.open, so abandon removes the new file if that fails. It stays unset
        // when the name existed already, and abandon then leaves that file alone.
        m_created = true;
    }
    if (!toStdout() && m_file.open(m_path.c_str(), KvFileSink::Replace) != KvDownloader::Ok)
        return false;
    m_open = true;
    // The heads bypass write, so they count neither in the meter nor as body bytes.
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
    // The member is cleared first, so a second close, such as the destructor's, finds nothing to
    // do.
    FILE* file = m_file;
    m_file = nullptr;
    if (file == nullptr || file == stdout) return true;
    return std::fclose(file) == 0;
}

}  // namespace qzget
