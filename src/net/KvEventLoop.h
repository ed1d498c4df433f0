#ifndef QZHTTP_NET_KVEVENTLOOP_H
#define QZHTTP_NET_KVEVENTLOOP_H

#include <climits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/KvTask.h"
#include "net/KvAwait.h"

#if defined(__cpp_impl_coroutine)

namespace QZ_HTTP {

// The driver of many steps in one thread (KvMulti's): each waits for its descriptor in
// one epoll set, for its deadline in one timer heap, or for its name lookup on a resolver
// thread; collect() sleeps in the kernel until one of them is due, and resume() goes on
// with its step. A step belongs to a Slot of its owner's; a step has at most one wait at
// a time. One thread at a time.
class KvEventLoop : public KvWaitDriver {
public:
    struct Slot {
        std::coroutine_handle<> waiting;  // the step waiting now, or null
        int* result = nullptr;
        unsigned long long wait = 0;     // id of the wait, 0: none
        int fd = -1;                     // the descriptor waited for, or -1
        void* owner = nullptr;           // the owner's, for finding its step
        long long deadline = LLONG_MAX;  // of the wait now
        // The slot's entry in the timer heap: its key (0: none yet) and the deadline it
        // was pushed for (LLONG_MAX: none in the heap).
        unsigned long long key = 0;
        long long armed = LLONG_MAX;
        bool listed = false;  // its wait is in `active` (a park or a lookup)
    };

    KvEventLoop();
    ~KvEventLoop() override;
    KvEventLoop(KvEventLoop const&) = delete;
    KvEventLoop& operator=(KvEventLoop const&) = delete;

    // Readable when collect(0) would find something due (the epoll set's descriptor).
    int descriptor() const { return epollFd; }
    // The soonest deadline of a wait (monotonic milliseconds; 0 when a parked wait was
    // woken), LLONG_MAX: none.
    long long nextDeadline();
    // Starts task, the step of slot, with this loop taking its waits; true when it has
    // finished (it did not wait).
    bool start(Slot& slot, KvTask<int>& task);
    // Goes on with the step of slot, whose wait collect() found due.
    void resume(Slot& slot);
    // Waits at most waitMs (-1: no limit) until a wait is due, and appends the slot of
    // each due one to ready (its result stored): a ready descriptor 1, a deadline 0.
    void collect(int waitMs, std::vector<Slot*>& ready);
    // Drops the wait of slot; called before its step is destroyed and before the slot
    // itself goes.
    void cancel(Slot& slot);
    // Waits of slots, for the count of an owner's bookkeeping.
    size_t waits() const { return waitCount; }
    // Entries of the timer heap (at most one live entry per slot).
    size_t timerEntries() const { return timers.size(); }

    void waitFor(std::coroutine_handle<> waiting, int fd, short events, long long deadline,
                 int* result, unsigned long long serial) override;
    void resolve(std::coroutine_handle<> waiting, std::shared_ptr<KvLookup> lookup,
                 long long deadline, int* result) override;
    unsigned long long park(std::coroutine_handle<> waiting, long long deadline,
                            int* result) override;
    void wake(unsigned long long wait) override;
    bool parked(unsigned long long wait) const override;
    void later(KvBeforeWait* item) override;
    void forget(KvBeforeWait* item) override;
    // Runs the work queued with later(); collect() does it before it looks and waits, an
    // owner before it hands back to its caller.
    void runDeferred();

private:
    struct Timer {
        long long deadline;
        unsigned long long key;  // the slot's
        bool operator>(Timer const& other) const { return deadline > other.deadline; }
    };
    struct Resolver;

    unsigned long long _begin(std::coroutine_handle<> waiting, long long deadline, int* result,
                              bool listed);
    void _end(Slot& slot);
    void _arm(Slot& slot, long long deadline);
    Slot* _timerTop();
    void _disarm(Slot& slot);
    void _lookupsDone(std::vector<Slot*>& ready);

    int epollFd = -1;
    Slot* current = nullptr;  // the slot whose step runs now
    unsigned long long lastWait = 0;
    unsigned long long lastKey = 0;
    size_t waitCount = 0;
    // Parks and lookups not yet due, by wait id (the id is what wakes them).
    std::unordered_map<unsigned long long, Slot*> active;
    // The slots that have had a deadline, by key, until cancel(): a heap entry names its
    // slot by key so that an entry outliving its slot finds nothing.
    std::unordered_map<unsigned long long, Slot*> keyed;
    // The descriptors in the epoll set (its events name them by number): the slot waiting
    // for one now (or null), the serial of the transport it was added for (0: a bare
    // descriptor, in one-shot mode) and its event mask. A connection's descriptor stays in
    // the set between its waits, level-triggered, so that a wait for the same direction
    // costs no system call; one that fires with no waiter is taken out then.
    struct Registration {
        Slot* slot = nullptr;
        unsigned long long serial = 0;
        unsigned int events = 0;
    };
    std::unordered_map<int, Registration> registered;
    // A min-heap of deadlines. A slot's entry serves every later wait whose deadline is
    // not sooner (a time-out that moves on with each read pushes nothing); an entry due
    // for a slot whose deadline moved is pushed again for the new one.
    std::vector<Timer> timers;
    std::shared_ptr<Resolver> resolver;     // shared with its threads
    std::vector<unsigned long long> woken;  // parked waits due at the next collect
    std::vector<KvBeforeWait*> deferred;    // later()'s, not yet run
};

}  // namespace QZ_HTTP

#endif

#endif
