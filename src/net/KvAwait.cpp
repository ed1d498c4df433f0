/*
 * Decides, when a coroutine awaits a descriptor, a transport, a signal or a name lookup, whether
 * the thread blocks or the coroutine suspends. With no driver installed on the thread the work is
 * done in place, and returning false resumes the coroutine at once with its result set. Otherwise
 * the driver receives the handle, the deadline and the address of the result. Signals differ:
 * without a driver they fail with -1.
 */
#include "net/KvAwait.h"

#include <climits>

#include <poll.h>

#include "net/KvTcpTransport.h"
#include "net/KvTransport.h"

namespace QZ_HTTP {

namespace {

thread_local KvWaitDriver* threadDriver = nullptr;

// Repeats a wait step (one wait that ends at the deadline given to it) until it reports
// readiness or the deadline passes; a signal does not end the wait early. Polls take an
// int of milliseconds: a longer wait is made of several steps.
template <typename WaitStep>
int waitUntil(long long deadline, WaitStep step) {
    for (;;) {
        long long now = KvTransport::nowMs();
        long long left = deadline - now;
        // A deadline equal to now still gets one step, so a zero wait can report readiness.
        if (left < 0) return 0;
        bool clamped = left > INT_MAX;
        int r = step(clamped ? now + INT_MAX : deadline);
        if (r > 0) return 1;
        // A clamped step that times out has used up only its slice: of 3,000,000,000 ms the first
        // step covers 2,147,483,647 and the next the remaining 852,516,353.
        if (r == 0 && !clamped) return 0;
        if (r < 0 && r != KvTransport::Interrupted) return -1;
    }
}

// A literal address (IPv4 or IPv6) needs no name service.
bool resolveLiteral(KvLookup& lookup) {
    addrinfo hints = lookup.hints;
    // With this flag getaddrinfo fails on a name instead of querying for it, and the lookup stays
    // untouched for the full resolve.
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(lookup.host.c_str(), lookup.service.empty() ? nullptr : lookup.service.c_str(),
                    &hints, &list) != 0)
        return false;
    lookup.list = list;
    lookup.status = 0;
    return true;
}

}  // namespace

int waitFdHere(int fd, short events, long long deadline) {
    return waitUntil(deadline,
                     [=](long long by) { return KvTcpTransport::waitDescriptor(fd, events, by); });
}

void KvLookup::run() {
    if (list != nullptr) freeaddrinfo(list);
    list = nullptr;
    status = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &list);
    // A failed call need not leave a usable pointer; null keeps the next run from freeing it.
    if (status != 0) list = nullptr;
}

KvWaitDriver::~KvWaitDriver() {}

KvWaitDriver* KvWaitDriver::current() { return threadDriver; }

// Scopes nest by restoring the driver they found, so they must end in reverse order on the same
// thread.
KvWaitDriver::Scope::Scope(KvWaitDriver* driver) : saved(threadDriver) { threadDriver = driver; }

KvWaitDriver::Scope::~Scope() { threadDriver = saved; }

bool KvWaitFd::await_suspend(std::coroutine_handle<> waiting) {
    KvWaitDriver* driver = threadDriver;
    if (driver == nullptr) {
        result = waitFdHere(fd, events, deadline);
        return false;
    }
    driver->waitFor(waiting, fd, events, deadline, &result, 0);
    return true;
}

bool KvWaitTransport::await_suspend(std::coroutine_handle<> waiting) {
    KvWaitDriver* driver = threadDriver;
    if (driver == nullptr) {
        result = waitUntil(deadline, [this](long long by) {
            return want == KvTransport::WantWrite ? transport->waitWritable(by)
                                                  : transport->waitReadable(by);
        });
        return false;
    }
    // The transport asked to wait only after finding nothing it holds: its descriptor
    // tells the rest.
    int const fd = transport->descriptor();
    // Without a descriptor there is nothing to poll, so the wait fails at once rather than
    // suspending.
    if (fd < 0) {
        result = -1;
        return false;
    }
    driver->waitFor(waiting, fd, want == KvTransport::WantWrite ? POLLOUT : POLLIN, deadline,
                    &result, transport->serial());
    return true;
}

void KvWaitSignal::notify() {
    std::vector<Waiter> due;
    // Emptying the list first means a waiter added during the wakes is kept for the next
    // notification.
    due.swap(waiters);
    for (Waiter const& w : due) w.driver->wake(w.wait);
}

bool KvWaitSignal::notifyLive() {
    std::vector<Waiter> due;
    due.swap(waiters);
    bool live = false;
    for (Waiter const& w : due) {
        // Waits no longer parked are dropped and don't count towards the returned value.
        if (!w.driver->parked(w.wait)) continue;
        w.driver->wake(w.wait);
        live = true;
    }
    return live;
}

bool KvAwaitSignal::await_suspend(std::coroutine_handle<> waiting) {
    KvWaitDriver* driver = threadDriver;
    if (driver == nullptr) {
        result = -1;
        return false;
    }
    signal->waiters.push_back(
        KvWaitSignal::Waiter{driver, driver->park(waiting, deadline, &result)});
    return true;
}

bool KvResolve::await_suspend(std::coroutine_handle<> waiting) {
    KvWaitDriver* driver = threadDriver;
    if (driver == nullptr) {
        lookup->run();
        result = 1;
        return false;
    }
    if (resolveLiteral(*lookup)) {
        result = 1;
        return false;
    }
    // The shared pointer lets the driver keep the lookup alive beyond the waiting coroutine; the
    // lookup must already be owned by a shared_ptr.
    driver->resolve(waiting, lookup->shared_from_this(), deadline, &result);
    return true;
}

}  // namespace QZ_HTTP
