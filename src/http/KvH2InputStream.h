#ifndef QZHTTP_HTTP_KVH2INPUTSTREAM_H
#define QZHTTP_HTTP_KVH2INPUTSTREAM_H

#include <memory>

#include "base/KvTask.h"
#include "net/KvInputStream.h"

namespace QZ_HTTP {

class KvH2Stream;

// The body of a response over HTTP/2: the DATA of one stream, read as it arrives. When
// no byte waits, a read moves the shared connection on (KvH2Connection::progress), each
// wait within the time-out and the exchange's deadline. A stream that the peer reset or
// that broke HTTP/2's rules (a body that does not match its content-length) is bad().
class KvH2InputStream : public KvInputStream {
public:
    // length: the content-length, or -1. timeOutSeconds (0: none) bounds each wait for
    // bytes, deadline (monotonic ms, LLONG_MAX: none) all of them.
    KvH2InputStream(std::shared_ptr<KvH2Stream> stream, long long length,
                    unsigned int timeOutSeconds, long long deadline);
    ~KvH2InputStream() override;

    int get() override;
    int peek() override;
    KvInputStream& putback(char c) override;
    KvInputStream& ignore(int n, int delim) override;
    KvInputStream& getline(char* buf, int len, char delim) override;
    KvInputStream& read(char* buf, int len) override;
    int gcount() override { return lastCount; }
    int getLength() override;
    long long getLength64() override { return length; }
    int isTimeout() override { return timedOut; }
    // Reads what has arrived, up to len: at least one byte unless the body is over or
    // broken, waiting for it, not for more. Returns the bytes placed (gcount() too).
    KvTask<int> readSomeAsync(char* buf, int len);

private:
    std::shared_ptr<KvH2Stream> stream;
    long long const length;
    unsigned int const timeOut;
    long long const deadline;
    int lastCount = 0;
    int timedOut = 0;
    int held = -1;  // a byte put back, or -1
};

}  // namespace QZ_HTTP

#endif
