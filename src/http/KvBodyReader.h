#ifndef QZHTTP_HTTP_KVBODYREADER_H
#define QZHTTP_HTTP_KVBODYREADER_H

#include "base/KvTask.h"

namespace QZ_HTTP {

class KvInputStream;
class KvInputSocketStream;
class KvH2InputStream;

// The body of a response as the layers above the connection read it: owns the body
// stream a connection handed out (KvURLConnection::getInputStream) and reads it in
// pieces.
class KvBodyReader {
public:
    // Takes over stream (may be null).
    explicit KvBodyReader(KvInputStream* stream);
    ~KvBodyReader();
    KvBodyReader(KvBodyReader const&) = delete;
    KvBodyReader& operator=(KvBodyReader const&) = delete;

    // A stream was handed over and did not fail at its creation.
    bool isUsable() const;
    // The announced length, -1 when unknown.
    long long getLength();
    // The body was read to its end (or the stream failed).
    bool atEnd();
    // Reads at most n bytes into buffer; returns how many arrived (also when the read
    // then failed: see isBad).
    int read(char* buffer, int n);
    // Reads what has arrived, at most n bytes: at least one unless the body is over or
    // broken, waiting for it, but not for more (as the stream can: a socket stream;
    // another reads as read does). Writes into buffer only while it runs, not while it
    // waits.
    KvTask<int> readSomeAsync(char* buffer, int n);
    // The last read failed, and whether the time-out struck.
    bool isBad();
    bool isTimeout();

private:
    KvInputStream* stream;  // owned
    // The same stream when it reads what has arrived as a step (found once, not per read).
    KvInputSocketStream* socketStream = nullptr;
    KvH2InputStream* h2Stream = nullptr;
};

}  // namespace QZ_HTTP

#endif
