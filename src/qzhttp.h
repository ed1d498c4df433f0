#ifndef QZHTTP_QZHTTP_H
#define QZHTTP_QZHTTP_H

// Umbrella header: every public header of the library.

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"
#include "base/KvSimpleIStream.h"
#include "base/KvSimpleIntVector.h"
#include "base/KvSimpleIterator.h"
#include "base/KvSimpleList.h"
#include "base/KvSimpleOStream.h"
#include "base/KvSimpleStream.h"
#include "base/KvSimpleString.h"
#include "base/KvSimpleStringVector.h"
#include "base/KvSimpleVector.h"
#include "base/KvTask.h"
#include "base/ios_base.h"

#include "net/KvAwait.h"
#include "net/KvChunkDecoder.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvEventLoop.h"
#include "net/KvHeadScanner.h"
#include "net/KvInputSocketStream.h"
#include "net/KvInputStream.h"
#include "net/KvSocket.h"
#include "net/KvSocketS.h"
#include "net/KvStream.h"
#include "net/KvTcpTransport.h"
#include "net/KvTlsTransport.h"
#include "net/KvTransport.h"

#include "http/KvAuthNegotiator.h"
#include "http/KvBodyReader.h"
#include "http/KvConnectionPool.h"
#include "http/KvConnector.h"
#include "http/KvHttpHeadPhaser.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvRequest.h"
#include "http/KvRequestWriter.h"
#include "http/KvResponse.h"
#include "http/KvResult.h"
#include "http/KvSteps.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"

#include "auth/KvAuthenticator.h"
#include "auth/KvBasicAuthenticator.h"
#include "auth/KvDigestAuthenticator.h"
#include "auth/KvNTLMAuthenticator.h"

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvFileSink.h"
#include "download/KvMulti.h"
#include "download/KvResultText.h"

#endif
