#ifndef QZHTTP_BASE_IOS_BASE_H
#define QZHTTP_BASE_IOS_BASE_H

namespace QZ_HTTP {

// Carrier of the seek origins of the file streams; the values are those of fseek.
class ios_base {
public:
    enum seekdir { beg = 0, cur = 1, end = 2 };
};

}  // namespace QZ_HTTP

#endif
