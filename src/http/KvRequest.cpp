#include "http/KvRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/KvConvert.h"

namespace QZ_HTTP {

namespace {

// The defaults the library writes unless the caller replaces or removes them.
char const* const kDefaults[] = {"user-agent", "accept", "pragma", "cache-control"};
// The lines only the library writes.
char const* const kLibraryOnly[] = {"content-length", "transfer-encoding", "connection",
                                    "proxy-connection"};

bool isTchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string lower(char const* text) {
    std::string out(text);
    for (char& c : out) c = toLowerAscii(c);
    return out;
}

bool isDefault(char const* name) {
    for (char const* d : kDefaults)
        if (sameTextNoCase(d, name)) return true;
    return false;
}

KvSimpleString toSimple(std::string const& s) { return KvSimpleString(s); }

}  // namespace

KvRequest::KvRequest() : method("GET"), bodyKind(BodyNone), sourceLength(0) {}

KvRequest::KvRequest(const KvSimpleString& u) : KvRequest() { setURL(u); }

void KvRequest::setURL(const KvSimpleString& u) { url.assign(u.c_str(), u.length()); }

bool KvRequest::isToken(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    for (; *text != '\0'; ++text)
        if (!isTchar(static_cast<unsigned char>(*text))) return false;
    return true;
}

bool KvRequest::isFieldValue(const char* text, size_t length) {
    if (text == nullptr) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
    return true;
}

bool KvRequest::isLibraryOnly(const char* name) {
    if (name == nullptr) return false;
    for (char const* n : kLibraryOnly)
        if (sameTextNoCase(n, name)) return true;
    return false;
}

int KvRequest::setMethod(const char* m) {
    if (!isToken(m)) return 0;
    method = m;
    return 1;
}

int KvRequest::_find(const char* name) const {
    for (size_t i = 0; i < lines.size(); ++i)
        if (sameTextNoCase(lines[i].first, name)) return static_cast<int>(i);
    return -1;
}

void KvRequest::_unmarkRemoved(const char* name) {
    std::string key = lower(name);
    removed.erase(std::remove(removed.begin(), removed.end(), key), removed.end());
}

int KvRequest::addHeader(const char* name, const char* value) {
    if (!isToken(name) || isLibraryOnly(name) || value == nullptr) return 0;
    if (!isFieldValue(value, std::strlen(value))) return 0;
    lines.emplace_back(name, value);
    _unmarkRemoved(name);
    return 1;
}

int KvRequest::setHeader(const char* name, const char* value) {
    if (!isToken(name) || isLibraryOnly(name)) return 0;
    if (value != nullptr && !isFieldValue(value, std::strlen(value))) return 0;
    int first = _find(name);
    if (first >= 0) {
        // Every line after the first of that name goes; the first takes the new text.
        size_t keep = static_cast<size_t>(first);
        for (size_t i = lines.size(); i-- > keep + 1;)
            if (sameTextNoCase(lines[i].first, name))
                lines.erase(lines.begin() + static_cast<long>(i));
        if (value == nullptr)
            lines.erase(lines.begin() + first);
        else
            lines[keep] = std::make_pair(std::string(name), std::string(value));
    } else if (value != nullptr) {
        lines.emplace_back(name, value);
    }
    _unmarkRemoved(name);
    if (value == nullptr && isDefault(name)) removed.push_back(lower(name));
    return 1;
}

void KvRequest::setBody(const void* data, size_t length) {
    clearBody();
    bodyKind = BodyMemory;
    if (data != nullptr && length > 0) {
        char const* bytes = static_cast<char const*>(data);
        bodyBytes = std::make_shared<const std::vector<char>>(bytes, bytes + length);
    }
}

int KvRequest::setBodyFile(const char* path) {
    if (path == nullptr || *path == '\0') return 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    clearBody();
    bodyKind = BodyFile;
    bodyPath = path;
    return 1;
}

void KvRequest::setBodySource(std::function<long(char* buf, size_t room)> read, long long length,
                              std::function<bool()> rewind) {
    clearBody();
    if (!read) return;  // nothing to read from: no body
    bodyKind = BodySource;
    bodyRead = std::move(read);
    bodyRewind = std::move(rewind);
    sourceLength = length < 0 ? -1 : length;
}

void KvRequest::clearBody() {
    bodyKind = BodyNone;
    bodyBytes.reset();
    bodyPath.clear();
    bodyRead = nullptr;
    bodyRewind = nullptr;
    sourceLength = 0;
}

void KvRequest::setProgress(std::function<bool(long long now, long long total)> onProgress) {
    progress = std::move(onProgress);
}

void KvRequest::setUploadProgress(std::function<bool(long long now, long long total)> onProgress) {
    uploadProgress = std::move(onProgress);
}

KvSimpleString KvRequest::getURL() const { return toSimple(url); }

KvSimpleString KvRequest::getMethod() const { return toSimple(method); }

int KvRequest::getHeaderCount() const { return static_cast<int>(lines.size()); }

KvSimpleString KvRequest::getHeaderName(int i) const {
    if (i < 0 || i >= getHeaderCount()) return KvSimpleString();
    return toSimple(lines[static_cast<size_t>(i)].first);
}

KvSimpleString KvRequest::getHeaderValue(int i) const {
    if (i < 0 || i >= getHeaderCount()) return KvSimpleString();
    return toSimple(lines[static_cast<size_t>(i)].second);
}

bool KvRequest::hasHeader(const char* name) const { return name != nullptr && _find(name) >= 0; }

KvSimpleString KvRequest::getHeader(const char* name) const {
    int i = name != nullptr ? _find(name) : -1;
    return i >= 0 ? toSimple(lines[static_cast<size_t>(i)].second) : KvSimpleString();
}

bool KvRequest::isRemoved(const char* name) const {
    if (name == nullptr) return false;
    for (std::string const& r : removed)
        if (sameTextNoCase(r, name)) return true;
    return false;
}

bool KvRequest::replacesLibraryLine(const char* name) const {
    return hasHeader(name) || isRemoved(name);
}

long long KvRequest::getBodyLength() const {
    switch (bodyKind) {
        case BodyMemory:
            return bodyBytes ? static_cast<long long>(bodyBytes->size()) : 0;
        case BodySource:
            return sourceLength;
        case BodyFile: {
            struct stat st;
            if (::stat(bodyPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
            return static_cast<long long>(st.st_size);
        }
        default:
            return 0;
    }
}

const char* KvRequest::getBodyData() const {
    return bodyKind == BodyMemory && bodyBytes ? bodyBytes->data() : nullptr;
}

KvSimpleString KvRequest::getBodyPath() const { return toSimple(bodyPath); }

KvRequestBodyReader::KvRequestBodyReader(const KvRequest& r)
    : request(r), fd(-1), opened(false), seekable(false), bodyLength(0), given(0) {}

KvRequestBodyReader::~KvRequestBodyReader() { _close(); }

void KvRequestBodyReader::_close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    opened = false;
}

int KvRequestBodyReader::open() {
    _close();
    given = 0;
    seekable = false;
    bodyLength = 0;
    switch (request.getBodyKind()) {
        case KvRequest::BodyNone:
            break;
        case KvRequest::BodyMemory:
            bodyLength = request.getBodyLength();
            seekable = true;
            break;
        case KvRequest::BodySource:
            bodyLength = request.getBodyLength();
            seekable = static_cast<bool>(request.getBodyRewind());
            break;
        case KvRequest::BodyFile: {
            fd = ::open(request.getBodyPath().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 0;
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                _close();
                return 0;
            }
            // A regular file is sent with the length it has now; anything else (a pipe, a
            // character device) has no length to go by and cannot start over.
            seekable = S_ISREG(st.st_mode);
            bodyLength = seekable ? static_cast<long long>(st.st_size) : -1;
            break;
        }
    }
    opened = true;
    return 1;
}

long KvRequestBodyReader::read(char* buf, size_t room) {
    if (!opened || buf == nullptr) return -1;
    if (bodyLength >= 0) {
        long long left = bodyLength - given;
        if (left <= 0) return 0;
        if (static_cast<unsigned long long>(left) < room) room = static_cast<size_t>(left);
    }
    // A long carries the count back: no piece is larger than it can say.
    const size_t kMaxPiece = 1u << 30;
    if (room > kMaxPiece) room = kMaxPiece;
    if (room == 0) return -1;  // a 0 would read as the end
    long n = 0;
    switch (request.getBodyKind()) {
        case KvRequest::BodyNone:
            return 0;
        case KvRequest::BodyMemory:
            std::memcpy(buf, request.getBodyData() + given, room);
            n = static_cast<long>(room);
            break;
        case KvRequest::BodySource:
            n = request.getBodyRead()(buf, room);
            if (n < 0 || static_cast<unsigned long>(n) > room) return -1;
            break;
        case KvRequest::BodyFile: {
            ssize_t r;
            do {
                r = ::read(fd, buf, room);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return -1;
            n = static_cast<long>(r);
            break;
        }
    }
    // The end of a body of known length before its last byte: a short body would leave
    // the peer waiting for the rest, or read the next request as body.
    if (n == 0 && bodyLength >= 0 && given < bodyLength) return -1;
    given += n;
    return n;
}

bool KvRequestBodyReader::rewind() {
    if (!opened) return false;
    if (given == 0) return true;
    switch (request.getBodyKind()) {
        case KvRequest::BodyNone:
        case KvRequest::BodyMemory:
            break;
        case KvRequest::BodySource: {
            const KvRequest::BodyRewind& again = request.getBodyRewind();
            if (!again || !again()) return false;
            break;
        }
        case KvRequest::BodyFile:
            if (!seekable || ::lseek(fd, 0, SEEK_SET) != 0) return false;
            break;
    }
    given = 0;
    return true;
}

}  // namespace QZ_HTTP
