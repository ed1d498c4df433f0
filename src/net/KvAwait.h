#ifndef QZHTTP_NET_KVAWAIT_H
#define QZHTTP_NET_KVAWAIT_H

#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "base/KvTask.h"

namespace QZ_HTTP {

class KvTransport;

// A name lookup as getaddrinfo takes it, shared by the step that waits for it and the
// thread that may run it (a step that is ended meanwhile leaves it to that thread).
struct KvLookup : std::enable_shared_from_this<KvLookup> {
    std::string host;
    std::string service;
    addrinfo hints{};
    addrinfo* list = nullptr;  // freed with the lookup
    int status = 0;            // getaddrinfo's return value
    KvLookup() = default;
    KvLookup(KvLookup const&) = delete;
    KvLookup& operator=(KvLookup const&) = delete;
    ~KvLookup() {
        if (list != nullptr) freeaddrinfo(list);
    }
    // Runs the lookup here.
    void run();
};

class KvWaitDriver;

// Where steps of one thread wait for one another: a step that finds another doing the
// work it needs (reading a shared connection) waits here until that one calls notify().
// The blocking calls run one step at a time: nothing ever waits here then.
class KvWaitSignal {
public:
    KvWaitSignal() = default;
    KvWaitSignal(KvWaitSignal const&) = delete;
    KvWaitSignal& operator=(KvWaitSignal const&) = delete;
    // Ends every wait begun before the call.
    void notify();
    // As notify(); true when one of the waits it ended was still waiting (not one that
    // its deadline ended meanwhile).
    bool notifyLive();
    // Whether a step waits (or has been woken and not yet gone on).
    bool hasWaiters() const { return !waiters.empty(); }

private:
    friend struct KvAwaitSignal;
    struct Waiter {
        KvWaitDriver* driver;
        unsigned long long wait;
    };
    std::vector<Waiter> waiters;
};

// Work a step leaves to its thread's driver, done once before the driver next sleeps or
// hands back to its caller (KvWaitDriver::later): what several steps of one turn add to a
// connection's output goes out in one write.
class KvBeforeWait {
public:
    virtual void beforeWait() = 0;
    // The driver holding it until then, or null; kept by the driver.
    KvWaitDriver* queuedOn = nullptr;

protected:
    KvBeforeWait() = default;
    ~KvBeforeWait() = default;
};

}  // namespace QZ_HTTP

#if defined(__cpp_impl_coroutine)

#include <coroutine>

namespace QZ_HTTP {

// Takes the waits of the steps it runs in place of blocking the thread: an event loop
// (KvEventLoop). Without one (the blocking calls) each wait polls in place. The driver of
// the thread is set for the steps it resumes (Scope).
class KvWaitDriver {
public:
    virtual ~KvWaitDriver();
    // The step `waiting` waits until fd is ready for events (POLLIN or POLLOUT), or until
    // the monotonic millisecond deadline (LLONG_MAX: none). The driver stores 1 (ready),
    // 0 (the deadline came) or -1 (failed) in *result and resumes the step (resumeTask).
    // serial: the transport's (KvTransport::serial) when fd is a connection's, which may
    // then stay watched between its waits; 0 for a bare descriptor.
    virtual void waitFor(std::coroutine_handle<> waiting, int fd, short events, long long deadline,
                         int* result, unsigned long long serial) = 0;
    // The step waits for lookup, which the driver runs elsewhere; *result as above.
    virtual void resolve(std::coroutine_handle<> waiting, std::shared_ptr<KvLookup> lookup,
                         long long deadline, int* result) = 0;
    // The step waits for another step's word (wake) or the deadline; *result 1 or 0 as
    // above. Returns the wait's id for wake.
    virtual unsigned long long park(std::coroutine_handle<> waiting, long long deadline,
                                    int* result) = 0;
    // The parked wait of that id (one that has ended meanwhile is ignored) is due: its
    // step goes on at the driver's next turn, not inside this call.
    virtual void wake(unsigned long long wait) = 0;
    // Whether the parked wait of that id still waits (not yet woken, due or dropped).
    virtual bool parked(unsigned long long wait) const = 0;
    // item->beforeWait() runs once before the driver next waits or hands back to its
    // caller (nothing more when item is queued already). forget drops it, for an item
    // that goes before then.
    virtual void later(KvBeforeWait* item) = 0;
    virtual void forget(KvBeforeWait* item) = 0;

    // The driver of this thread's steps now; null: the waits block.
    static KvWaitDriver* current();
    class Scope {
    public:
        explicit Scope(KvWaitDriver* driver);
        ~Scope();
        Scope(Scope const&) = delete;
        Scope& operator=(Scope const&) = delete;

    private:
        KvWaitDriver* saved;
    };
};

// Waits in place until fd is ready for events or the deadline passes: 1 ready, 0 the
// deadline came, -1 failed. A signal does not end the wait early.
int waitFdHere(int fd, short events, long long deadline);

// co_await KvWaitFd{fd, POLLIN, deadline}: as waitFdHere, under the thread's driver.
struct KvWaitFd {
    int fd;
    short events;
    long long deadline;
    int result = 0;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    int await_resume() const noexcept { return result; }
};

// co_await KvWaitTransport{t, want, deadline}: until the transport can go on in the
// direction it asked for (KvTransport::WantRead or WantWrite; bytes it holds count), as
// KvWaitFd.
struct KvWaitTransport {
    KvTransport* transport;
    int want;
    long long deadline;
    int result = 0;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    int await_resume() const noexcept { return result; }
};

// co_await KvResolve{lookup, deadline}: 1 when the lookup ran (its status tells how it
// went), 0 when the deadline came first. A literal address is looked up in place. The
// lookup is held by a shared_ptr of the caller's. (The awaiters here are trivially
// destructible: GCC 12 may destroy a co_await operand's temporary twice.)
struct KvResolve {
    KvLookup* lookup;
    long long deadline;
    int result = 0;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    int await_resume() const noexcept { return result; }
};

// co_await KvAwaitSignal{signal, deadline}: 1 when notified, 0 when the deadline came
// first, -1 at once without an event loop (no other step could notify).
struct KvAwaitSignal {
    KvWaitSignal* signal;
    long long deadline;
    int result = 0;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    int await_resume() const noexcept { return result; }
};

// Runs a step to its end on this thread, its waits blocking, and returns its value: the
// blocking calls are this wait on the same steps an event loop drives.
template <typename T>
T runBlocking(KvTask<T> task) {
    KvWaitDriver::Scope blocking(nullptr);
    task.start();
    return task.result();
}

}  // namespace QZ_HTTP

#endif

#endif
