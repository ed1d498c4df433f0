#include "download/KvDownloader.h"

#include <cstring>
#include <new>

#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"
#include "net/KvInputStream.h"

namespace QZ_HTTP {

namespace {

// Reads the whole body; places at most length bytes in buffer, counts all.
int readBody(KvInputStream* stream, unsigned char* buffer, int length, long long& bodyBytes) {
    char* scratch = new (std::nothrow) char[KvDownloader::iobufsz];
    if (scratch == nullptr) return KvDownloader::ErrAlloc;
    int result = KvDownloader::Ok;
    long long placed = 0;
    while (!stream->eof()) {
        stream->read(scratch, KvDownloader::iobufsz);
        if (stream->bad()) {
            result = stream->isTimeout() ? KvDownloader::ErrReadTimeOut : KvDownloader::ErrRead;
            break;
        }
        int n = stream->gcount();
        bodyBytes += n;
        long long room = length - placed;
        long long copy = n < room ? n : room;
        if (copy > 0) {
            std::memcpy(buffer + placed, scratch, static_cast<size_t>(copy));
            placed += copy;
        }
    }
    delete[] scratch;
    return result;
}

}  // namespace

KvDownloader::KvDownloader(KvDownloaderConfig* config) : config(config) {}

int KvDownloader::get(const KvSimpleString& url, unsigned char* buffer, int length,
                      unsigned int timeOut) {
    long long bodyBytes = 0;
    return get(url, buffer, length, timeOut, bodyBytes);
}

int KvDownloader::get(const KvSimpleString& url, unsigned char* buffer, int length,
                      unsigned int timeOut, long long& bodyBytes) {
    bodyBytes = 0;
    if (buffer == nullptr || length < 0) length = 0;
    KvURL* target = KvURL::create(KvQoDownloadUtil::strTrim(url), config->isEncodeURL());
    // Every call leaves useCache off, an invalid URL included.
    config->setUseCache(0);
    if (target == nullptr || !target->isValid()) {
        delete target;
        return ErrURL;
    }
    int result = Ok;
    KvInputStream* stream = nullptr;
    KvURLConnection* connection = target->openConnection(config);
    if (connection == nullptr) {
        result = ErrProtocol;
    } else {
        connection->setSocketTimeOut(timeOut);
        if (!connection->connect()) {
            result = connection->getLastError();
            // A failed exchange must never read as success.
            if (result == Ok) result = KvHttpURLConnection::ErrNoResponse;
        } else {
            stream = connection->getInputStream();
            if (stream == nullptr || stream->fail())
                result = ErrStream;
            else
                result = readBody(stream, buffer, length, bodyBytes);
        }
    }
    delete target;
    delete connection;
    delete stream;
    return result;
}

}  // namespace QZ_HTTP
