// Where a response goes: the body to standard output or to a file through the library's
// KvFileSink, the heads of -i before it, the heads of -D to their file, and the heads of
// -v as "> " and "< " lines.

#ifndef QZGET_OUTPUT_H
#define QZGET_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "download/KvDownloader.h"
#include "download/KvFileSink.h"
#include "qzget/meter.h"

namespace qzget {

// A head as -v shows it: each line, its CR dropped and cut at a NUL, after "< " (incoming)
// or "> ".
std::string verboseText(bool incoming, std::string const& head);

// The status of a head's status line ("HTTP/1.1 404 Not Found": 404); 0 when it has none.
int headStatus(std::string const& head);

// The body's destination: standard output, or a file through KvFileSink (a temporary file
// in its folder with the file's mode, renamed over it at the end; directly when the path is
// a device). The response heads of -i go first. A file that must be new (-J) is created
// first, so that no file of that name is ever replaced, and removed again when the
// download fails.
class OutputSink : public QZ_HTTP::KvBodySink {
public:
    // path: the file; "" or "-": standard output.
    OutputSink(std::string const& path, Meter& meter) : m_path(path), m_meter(meter) {}
    ~OutputSink() override { abandon(); }
    OutputSink(OutputSink const&) = delete;
    OutputSink& operator=(OutputSink const&) = delete;

    std::string heads;  // -i: written before the body

    // Called once, when the body's head is known (before its first byte, or at commit for
    // a response without one): may change the path (setPath); a code other than 0 ends
    // the download with that code and nothing is written.
    std::function<int(OutputSink&)> decide;
    // path as in the constructor; exclusive: the file must not exist yet.
    void setPath(std::string const& path, bool exclusive);
    std::string const& path() const { return m_path; }
    // True when the exclusive file existed already.
    bool refusedExisting() const { return m_existed; }

    int begin(long long length) override;
    int write(char const* data, int n) override;

    // True once a body byte went out (standard output cannot take it back).
    bool wroteBody() const { return m_wrote; }

    // Ends a good download: flushes, or syncs and renames the file. False on a write error.
    bool commit();
    // Drops a failed download's temporary file.
    void abandon();

private:
    bool toStdout() const { return m_path.empty() || m_path == "-"; }
    int runDecide();
    bool open();
    bool put(char const* data, size_t n);

    std::string m_path;
    Meter& m_meter;
    QZ_HTTP::KvFileSink m_file;
    bool m_open = false;
    bool m_wrote = false;
    bool m_decided = false;
    bool m_exclusive = false;
    bool m_existed = false;
    bool m_created = false;  // the exclusive file, until the body is committed
};

// The file of -D ("-": standard output), written as each head arrives.
class DumpFile {
public:
    DumpFile() = default;
    ~DumpFile();
    DumpFile(DumpFile const&) = delete;
    DumpFile& operator=(DumpFile const&) = delete;

    // False when the file cannot be opened.
    bool open(std::string const& path);
    bool isOpen() const { return m_file != nullptr; }
    void write(std::string const& head);
    // True once a write failed.
    bool failed() const { return m_failed; }
    // Closes the file (standard output stays open); false when closing failed.
    bool close();

private:
    FILE* m_file = nullptr;
    bool m_failed = false;
};

}  // namespace qzget

#endif
