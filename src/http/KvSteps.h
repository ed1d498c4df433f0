#ifndef QZHTTP_HTTP_KVSTEPS_H
#define QZHTTP_HTTP_KVSTEPS_H

#include <utility>

#include "base/KvTask.h"
#include "net/KvAwait.h"
#include "net/KvEventLoop.h"

#if defined(__cpp_impl_coroutine)

namespace QZ_HTTP {

// How the layer above runs the steps of the exchange (KvHttpURLConnection::connectAsync
// and what awaits it): one to its end on this thread, its waits blocking (runSteps), or
// many at once on an event loop whose waits share one epoll set, one timer heap and the
// resolver threads (KvStepLoop, which is the transport layer's KvEventLoop).
template <typename T>
T runSteps(KvTask<T> task) {
    return runBlocking(std::move(task));
}

using KvStepLoop = KvEventLoop;

}  // namespace QZ_HTTP

#endif

#endif
