#ifndef QZHTTP_BASE_IOS_BASE_H
#define QZHTTP_BASE_IOS_BASE_H

namespace QZ_HTTP {

// Carrier of the seek origins of the file streams; the values are those of fseek.
class ios_base {
public:
    enum seekdir { beg = 0, cur = 1, end = 2 };
};

// The same class under a name std does not use: with both `using namespace std` and
// `using namespace QZ_HTTP` in force an unqualified ios_base is ambiguous, KvIosBase is not.
using KvIosBase = ios_base;

}  // namespace QZ_HTTP

#endif
