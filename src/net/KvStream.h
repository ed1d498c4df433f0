#ifndef QZHTTP_NET_KVSTREAM_H
#define QZHTTP_NET_KVSTREAM_H

namespace QZ_HTTP {

// Three state flags shared by the input streams; they are only ever set.
class KvStream {
public:
    KvStream() : eofState(0), badState(0), failState(0) {}
    virtual int eof() { return eofState; }
    virtual int bad() { return badState; }
    virtual int fail() { return failState; }
    virtual int good() { return !badState && !failState; }
    virtual ~KvStream() {}

protected:
    int eofState;
    int badState;
    int failState;
};

}  // namespace QZ_HTTP

#endif
