#include "download/KvDownloader.h"

#include <new>

#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"
#include "net/KvInputStream.h"

namespace QZ_HTTP {

namespace {

// Reads the whole body; places at most length bytes in buffer, counts all. The bytes
// of a read that fails are placed and counted too, so that buffer always holds the
// first min(bodyBytes, length) bytes of the body and nothing else.
int readBody(KvInputStream* stream, unsigned char* buffer, int length, long long& bodyBytes) {
    char* scratch = new (std::nothrow) char[KvDownloader::iobufsz];
    if (scratch == nullptr) return KvDownloader::ErrAlloc;
    int result = KvDownloader::Ok;
    int placed = 0;
    while (!stream->eof()) {
        // Straight into the buffer while it has room: the stream then moves large
        // pieces without a copy. The bytes of a longer body pass through the scratch
        // block and are dropped.
        int room = length - placed;
        if (room > 0) {
            stream->read(reinterpret_cast<char*>(buffer) + placed, room);
            placed += stream->gcount();
        } else {
            stream->read(scratch, KvDownloader::iobufsz);
        }
        bodyBytes += stream->gcount();
        if (stream->bad()) {
            result = stream->isTimeout() ? KvDownloader::ErrReadTimeOut : KvDownloader::ErrRead;
            break;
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
