#include "net/KvInputStream.h"

namespace QZ_HTTP {

// Default bodies of the pure operations; derived streams replace them all.
int KvInputStream::get() { return -1; }
int KvInputStream::peek() { return -1; }
KvInputStream& KvInputStream::putback(char) { return *this; }
KvInputStream& KvInputStream::ignore(int, int) { return *this; }
KvInputStream& KvInputStream::getline(char*, int, char) { return *this; }
KvInputStream& KvInputStream::read(char*, int) { return *this; }
int KvInputStream::gcount() { return 0; }
int KvInputStream::getLength() { return 0; }
int KvInputStream::isTimeout() { return 0; }
long long KvInputStream::getLength64() { return getLength(); }

}  // namespace QZ_HTTP
