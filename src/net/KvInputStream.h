#ifndef QZHTTP_NET_KVINPUTSTREAM_H
#define QZHTTP_NET_KVINPUTSTREAM_H

#include "net/KvStream.h"

namespace QZ_HTTP {

// Abstract reading interface of a response body (see KvInputSocketStream).
class KvInputStream : public KvStream {
public:
    ~KvInputStream() override {}
    virtual int get() = 0;
    virtual int peek() = 0;
    virtual KvInputStream& putback(char c) = 0;
    virtual KvInputStream& ignore(int n, int delim) = 0;
    virtual KvInputStream& getline(char* buf, int len, char delim) = 0;
    virtual KvInputStream& read(char* buf, int len) = 0;
    virtual int gcount() = 0;
    virtual int getLength() = 0;
    // The announced body length as a 64-bit value; getLength() saturates at INT_MAX.
    // By default the value of getLength().
    virtual long long getLength64();
    virtual int isTimeout() = 0;
};

}  // namespace QZ_HTTP

#endif
