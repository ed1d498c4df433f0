#include "http/KvBodyReader.h"

#include "http/KvH2InputStream.h"
#include "net/KvInputSocketStream.h"
#include "net/KvInputStream.h"

namespace QZ_HTTP {

KvBodyReader::KvBodyReader(KvInputStream* stream)
    : stream(stream),
      socketStream(dynamic_cast<KvInputSocketStream*>(stream)),
      h2Stream(socketStream ? nullptr : dynamic_cast<KvH2InputStream*>(stream)) {}

KvBodyReader::~KvBodyReader() { delete stream; }

bool KvBodyReader::isUsable() const { return stream != nullptr && !stream->fail(); }

long long KvBodyReader::getLength() { return stream->getLength64(); }

bool KvBodyReader::atEnd() { return stream->eof(); }

int KvBodyReader::read(char* buffer, int n) {
    stream->read(buffer, n);
    return stream->gcount();
}

KvTask<int> KvBodyReader::readSomeAsync(char* buffer, int n) {
    if (socketStream != nullptr) co_return co_await socketStream->readSomeAsync(buffer, n);
    if (h2Stream != nullptr) co_return co_await h2Stream->readSomeAsync(buffer, n);
    co_return read(buffer, n);
}

bool KvBodyReader::isBad() { return stream->bad(); }

bool KvBodyReader::isTimeout() { return stream->isTimeout() != 0; }

}  // namespace QZ_HTTP
