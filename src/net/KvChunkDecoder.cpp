#include "net/KvChunkDecoder.h"

#include <ctype.h>
#include <limits.h>

#include "base/KvConvert.h"

namespace QZ_HTTP {

KvChunkDecoder::KvChunkDecoder()
    : current(SizeLine),
      left(0),
      size(0),
      lineLength(0),
      lastCR(false),
      part(Leading),
      badSize(false),
      dataEnd{0, 0},
      dataEndLength(0) {}

void KvChunkDecoder::_startLine(State next) {
    current = next;
    lineLength = 0;
    lastCR = false;
    size = 0;
    part = Leading;
    badSize = false;
}

void KvChunkDecoder::_sizeByte(char c) {
    // The size is the text up to the first blank, tab or ";" after any leading blanks
    // (CR and LF among them); it must be hexadecimal digits that fit in 63 bits.
    switch (part) {
        case Leading:
            if (isAsciiSpace(c)) return;
            part = Digits;  // a ";" here, an extension without a size, is no digit
            break;
        case Digits:
            if (c == ' ' || c == '\t' || c == ';') {
                part = Extension;
                return;
            }
            break;
        case Extension:
            return;
    }
    if (!isxdigit(static_cast<unsigned char>(c)) || size > (LLONG_MAX - 15) / 16) {
        badSize = true;
        part = Extension;  // nothing later can mend the line
        return;
    }
    size = size * 16 + charToInt(c);
}

void KvChunkDecoder::_endLine() {
    if (current == Trailer) {
        // Empty: nothing before its LF but an optional CR.
        if (lineLength == (lastCR ? 2 : 1)) {
            current = Done;  // the empty line ends the trailer
        } else {
            _startLine(Trailer);
        }
        return;
    }
    if (badSize || part == Leading) {
        current = Error;
    } else if (size == 0) {
        _startLine(Trailer);  // the last chunk
    } else {
        left = size;
        current = Data;
    }
}

int KvChunkDecoder::feed(char const* bytes, int n) {
    int used = 0;
    while (used < n) {
        if (current == SizeLine || current == Trailer) {
            char c = bytes[used++];
            ++lineLength;
            // A LF ends the line, a CR just before it included.
            if (c == '\n') {
                _endLine();
                continue;
            }
            // A CR is text unless LF follows it, which only the next byte tells.
            if (current == SizeLine) {
                if (lastCR) _sizeByte('\r');
                if (c != '\r') _sizeByte(c);
            }
            lastCR = c == '\r';
            // A line that reaches the limit without its end breaks a size line; in the
            // trailer the body is already complete.
            if (lineLength >= kMaxLine) current = current == SizeLine ? Error : Done;
        } else if (current == DataEnd) {
            // The line end after the data: CR LF or a bare LF. A CR is judged together with
            // the byte after it, once that has come.
            dataEnd[dataEndLength++] = bytes[used++];
            if (dataEnd[0] == '\n' || (dataEndLength == 2 && dataEnd[1] == '\n')) {
                _startLine(SizeLine);
            } else if (dataEnd[0] != '\r' || dataEndLength == 2) {
                current = Error;
            }
        } else {
            break;  // Data, Done, Error: nothing to consume here
        }
    }
    return used;
}

void KvChunkDecoder::tookData(long long n) {
    if (finished()) return;
    if (current != Data || n <= 0 || n > left) {
        current = Error;
        return;
    }
    left -= n;
    if (left == 0) {
        current = DataEnd;
        dataEndLength = 0;
    }
}

void KvChunkDecoder::endOfInput() {
    if (current == Trailer) {
        current = Done;
    } else if (current != Done) {
        current = Error;
    }
}

}  // namespace QZ_HTTP
