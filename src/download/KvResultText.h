#ifndef QZHTTP_DOWNLOAD_KVRESULTTEXT_H
#define QZHTTP_DOWNLOAD_KVRESULTTEXT_H

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// A short English text for a result code of KvDownloader::get or for the
// last error of a connection; for an HTTP status, the status and its usual
// reason phrase (for example "HTTP 404 Not Found").
KvSimpleString KvGetResultText(int code);

}  // namespace QZ_HTTP

#endif
