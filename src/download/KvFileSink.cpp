#include "download/KvFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace QZ_HTTP {

namespace {

// Symbolic links followed before giving up, as the kernel does (ELOOP).
const int kMaxLinks = 40;

// Follows the symbolic links of path's last component to the name of the file they lead
// to, which need not exist yet. False for a loop or a link that cannot be read.
bool followLinks(std::string& path) {
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        // st_size is the link's length on most file systems, 0 on some: grow until it fits.
        std::vector<char> text(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256);
        ssize_t n;
        for (;;) {
            n = ::readlink(path.c_str(), text.data(), text.size());
            if (n < 0) return false;
            if (static_cast<size_t>(n) < text.size()) break;
            text.resize(text.size() * 2);
        }
        std::string next(text.data(), static_cast<size_t>(n));
        if (next.empty()) return false;
        // A relative link is read from the folder that holds it.
        if (next[0] != '/') {
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        }
        path = next;
    }
    return false;
}

}  // namespace

KvFileSink::KvFileSink() {}

KvFileSink::~KvFileSink() { abort(); }

int KvFileSink::open(const char* path, Mode mode) {
    abort();
    written = 0;
    if (path == nullptr || *path == '\0') return KvDownloader::ErrFile;
    if (mode == Append) {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        return fd >= 0 ? KvDownloader::Ok : KvDownloader::ErrFile;
    }
    return _openReplace(path);
}

int KvFileSink::_openReplace(const char* path) {
    std::string real = path;
    if (!followLinks(real)) return KvDownloader::ErrFile;
    struct stat st;
    bool exists = ::stat(real.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or pipe cannot be replaced by a file: written as it is.
        fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        return fd >= 0 ? KvDownloader::Ok : KvDownloader::ErrFile;
    }
    // Beside the file, so that the rename stays on one file system. An existing file's
    // copy starts readable by its owner alone and gets the file's owner and mode before
    // the first byte; a new file gets 0666 minus the umask, from open.
    static std::atomic<unsigned int> counter(0);
    std::string temp;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temp = real + ".qzpart-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return KvDownloader::ErrFile;
    tempPath = temp;
    targetPath = real;
    if (!exists) return KvDownloader::Ok;
    mode_t bits = st.st_mode & 07777;
    struct stat mine;
    if (::fstat(fd, &mine) != 0) {
        abort();
        return KvDownloader::ErrFile;
    }
    // The owner and group where the process may set them (root; a group of its own), else
    // not: that is no error.
    if (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && mine.st_gid != st.st_gid)
            (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        if (::fstat(fd, &mine) != 0) {
            abort();
            return KvDownloader::ErrFile;
        }
    }
    // A set-ID bit of another owner or group would run the body as this process's.
    if (mine.st_uid != st.st_uid) bits &= ~static_cast<mode_t>(S_ISUID);
    if (mine.st_gid != st.st_gid) bits &= ~static_cast<mode_t>(S_ISGID);
    // After fchown, which may clear the set-ID bits.
    if (::fchmod(fd, bits) != 0) {
        abort();
        return KvDownloader::ErrFile;
    }
    return KvDownloader::Ok;
}

int KvFileSink::write(char const* data, int n) {
    if (fd < 0) return KvDownloader::ErrFile;
    while (n > 0) {
        ssize_t w = ::write(fd, data, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return KvDownloader::ErrFile;
        written += w;
        data += w;
        n -= static_cast<int>(w);
    }
    return KvDownloader::Ok;
}

int KvFileSink::commit() {
    if (fd < 0) return KvDownloader::ErrFile;
    // The bytes are on the disk before the name points to them (a device is not synced).
    bool ok = tempPath.empty() || ::fsync(fd) == 0;
    ok = (::close(fd) == 0 || errno == EINTR) && ok;
    fd = -1;
    if (ok && !tempPath.empty()) ok = std::rename(tempPath.c_str(), targetPath.c_str()) == 0;
    if (!ok && !tempPath.empty()) ::unlink(tempPath.c_str());
    tempPath.clear();
    targetPath.clear();
    return ok ? KvDownloader::Ok : KvDownloader::ErrFile;
}

void KvFileSink::abort() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    tempPath.clear();
    targetPath.clear();
}

}  // namespace QZ_HTTP
