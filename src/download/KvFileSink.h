#ifndef QZHTTP_DOWNLOAD_KVFILESINK_H
#define QZHTTP_DOWNLOAD_KVFILESINK_H

#include <string>

#include "download/KvDownloader.h"

namespace QZ_HTTP {

// Writes a body into a file, for KvDownloader::stream or by hand:
//
//   KvFileSink file;
//   int rc = file.open("big.iso", KvFileSink::Replace);
//   if (rc == 0) rc = downloader.stream(url, 30, file, bytes);
//   rc = rc == 0 ? file.commit() : (file.abort(), rc);
//
// Replace: the bytes go to a new temporary file beside the file, which commit() syncs and
// renames over it, so that the file changes only when the whole body is there; abort() (or
// the destructor) removes the temporary file and leaves the file as it was. The temporary
// file has the mode of the file it replaces (and its owner and group, where the process may
// set them; a set-user-ID or set-group-ID bit is dropped when the owner or group could not
// be kept) before any byte goes into it; for a new file it gets 0666 minus the umask. A path
// that is a symbolic link: the file it leads to is replaced (its temporary file beside that
// file), the link stays. A path that names no regular file (a device such as /dev/null) is
// written to directly.
//
// Append: the bytes are appended to the file, which is created (0666 minus the umask) when
// it does not exist; abort() keeps every byte that was written, for a later resume.
//
// open, write and commit return 0 or KvDownloader::ErrFile (35).
class KvFileSink : public KvBodySink {
public:
    enum Mode { Replace = 0, Append = 1 };

    KvFileSink();
    // Aborts what was not committed.
    ~KvFileSink() override;

    // Opens the file at path; a sink that is open already is aborted first.
    int open(const char* path, Mode mode);
    // Writes the n bytes whole (35 when the file takes no more, a full disk).
    int write(char const* data, int n) override;
    // Ends a good body: Replace syncs the temporary file and renames it over the file.
    // Closed afterwards, whatever the result (a failed commit removes the temporary file).
    int commit();
    // Ends a failed body: closes, and removes a temporary file. Safe to call twice.
    void abort();

    bool isOpen() const { return fd >= 0; }
    // Bytes written since open, those of a write that fitted only in part included.
    long long getWritten() const { return written; }
    // The temporary file while one is open (Replace of a regular or new file); else empty.
    std::string const& getTempPath() const { return tempPath; }

private:
    KvFileSink(KvFileSink const&) = delete;
    KvFileSink& operator=(KvFileSink const&) = delete;

    int _openReplace(const char* path);

    int fd = -1;
    long long written = 0;
    std::string tempPath;    // Replace: the temporary file
    std::string targetPath;  // Replace: the file it is renamed to
};

}  // namespace QZ_HTTP

#endif
