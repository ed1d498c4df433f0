#ifndef QZHTTP_NET_KVCHUNKDECODER_H
#define QZHTTP_NET_KVCHUNKDECODER_H

namespace QZ_HTTP {

// Push decoder of the chunked transfer coding (RFC 9112 section 7.1), without any
// input of its own. The caller feeds the framing bytes as they come, in any split;
// feed() says how many it consumed and state() where the decoder stands. In the
// Data state the decoder consumes nothing: the caller takes up to dataLeft() bytes
// of chunk data itself, wherever it wants them, and reports them with tookData().
// After the last chunk and its trailer the decoder is Done and consumes nothing
// more, so the bytes after the body stay with the caller.
//
// Accepted: a size line of at most kMaxLine bytes (its line end included) holding,
// after optional blanks (lone CRs among them), one or more hexadecimal digits up
// to 63 bits, ended by a blank, a tab or ";" (a chunk extension, ignored) or by
// the line end; a line end after each chunk's data; trailer lines, ignored, up to
// an empty line. A line ends in CR LF or in a bare LF (as old and embedded
// servers write them). A trailer line over kMaxLine bytes, or an input that ends
// inside the trailer (endOfInput()), ends the body: its data is complete by then.
class KvChunkDecoder {
public:
    enum State {
        SizeLine,  // inside a chunk-size line
        Data,      // chunk data: dataLeft() bytes are the caller's to take
        DataEnd,   // the line end (CR LF or LF) after a chunk's data
        Trailer,   // the trailer lines after the last chunk (size 0)
        Done,      // the body is complete; final
        Error      // malformed framing or a body cut short; final
    };

    // Longest chunk-size or trailer line, its line end included: far above any real
    // extension, and it bounds the work a hostile peer can cause.
    static const int kMaxLine = 4096;

    KvChunkDecoder();

    // Consumes framing bytes from bytes[0, n) and returns how many. Stops early on
    // reaching Data (more data to take), Done or Error; consumes nothing in those states.
    int feed(char const* bytes, int n);
    // Data bytes still to take of the current chunk; 0 outside Data.
    long long dataLeft() const { return current == Data ? left : 0; }
    // The caller took n data bytes (0 < n <= dataLeft()); after the last one of the
    // chunk the decoder expects its line end. Any other n is an Error; a finished decoder
    // stays as it is.
    void tookData(long long n);
    // The input ended (the peer closed or stopped): Done when only the trailer was
    // still to come, an Error when the body was cut short.
    void endOfInput();

    State state() const { return current; }
    // Done or Error: nothing more is consumed.
    bool finished() const { return current == Done || current == Error; }

private:
    // Where a size line stands: blanks before the digits, the digits, what follows them.
    enum SizePart { Leading, Digits, Extension };

    // Starts a new size or trailer line in `next`.
    void _startLine(State next);
    // One byte of a size line's text (its line end excluded).
    void _sizeByte(char c);
    // The LF that ends the current line has arrived (lastCR: a CR came just before it).
    void _endLine();

    State current;
    long long left;  // data bytes of the current chunk still to take
    long long size;  // the size being read
    int lineLength;  // bytes of the current line so far, its line end included
    bool lastCR;     // the line's last byte was a CR: it ends the line if LF follows
    SizePart part;
    bool badSize;     // the size line cannot give a size
    char dataEnd[2];  // the bytes after a chunk's data
    int dataEndLength;
};

}  // namespace QZ_HTTP

#endif
