#include "net/KvEventLoop.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "net/KvTransport.h"

namespace QZ_HTTP {

namespace {

// Lookups run at once on this many threads at most; more wait for one of them.
const int kMaxResolverThreads = 8;

}  // namespace

// The lookups handed to the resolver threads and those they have finished. The threads
// hold it too: a loop that goes while a lookup still runs leaves them to finish it and
// end; the eventfd that tells the loop of finished lookups is the loop's, written only
// while it is open.
struct KvEventLoop::Resolver {
    struct Job {
        std::shared_ptr<KvLookup> lookup;
        unsigned long long wait;
    };
    std::mutex mutex;
    std::condition_variable more;
    std::deque<Job> queued;
    std::vector<unsigned long long> finished;
    int doneFd = -1;  // -1 once the loop has gone
    int threads = 0;
    int idle = 0;
    // The threads and whether each runs a lookup now: the loop's destructor joins the
    // idle ones and leaves a busy one (a slow name service) to end by itself.
    std::vector<std::thread> workers;
    std::vector<bool> busy;

    // The body of a resolver thread.
    static void serve(std::shared_ptr<Resolver> self, size_t index) {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            ++self->idle;
            self->more.wait(lock, [&] { return !self->queued.empty() || self->doneFd < 0; });
            --self->idle;
            if (self->doneFd < 0) break;
            Job job = std::move(self->queued.front());
            self->queued.pop_front();
            self->busy[index] = true;
            lock.unlock();
            job.lookup->run();
            job.lookup.reset();
            lock.lock();
            self->busy[index] = false;
            if (self->doneFd < 0) break;
            self->finished.push_back(job.wait);
            uint64_t one = 1;
            ssize_t written = ::write(self->doneFd, &one, sizeof one);
            (void)written;  // a full counter is readable all the same
        }
        --self->threads;
    }
};

KvEventLoop::KvEventLoop() : resolver(std::make_shared<Resolver>()) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    resolver->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd >= 0 && resolver->doneFd >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = 0;  // the resolver's mark (a descriptor's is its number + 1)
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, resolver->doneFd, &e);
    }
}

KvEventLoop::~KvEventLoop() {
    std::vector<std::thread> idle;
    {
        std::lock_guard<std::mutex> lock(resolver->mutex);
        if (resolver->doneFd >= 0) ::close(resolver->doneFd);
        resolver->doneFd = -1;
        resolver->queued.clear();
        for (size_t i = 0; i < resolver->workers.size(); ++i) {
            if (resolver->busy[i])
                resolver->workers[i].detach();
            else
                idle.push_back(std::move(resolver->workers[i]));
        }
        resolver->workers.clear();
    }
    resolver->more.notify_all();
    for (std::thread& t : idle) t.join();
    if (epollFd >= 0) ::close(epollFd);
    for (KvBeforeWait* item : deferred) item->queuedOn = nullptr;
}

long long KvEventLoop::nextDeadline() {
    // A woken wait is due now, though no descriptor tells of it.
    if (!woken.empty()) return 0;
    Slot* slot = _timerTop();
    return slot ? slot->armed : LLONG_MAX;
}

// Pushes an entry for slot's deadline unless the slot's entry comes no later.
void KvEventLoop::_arm(Slot& slot, long long deadline) {
    if (deadline == LLONG_MAX || slot.armed <= deadline) return;
    if (slot.key == 0) {
        slot.key = ++lastKey;
        keyed[slot.key] = &slot;
    }
    slot.armed = deadline;
    timers.push_back(Timer{deadline, slot.key});
    std::push_heap(timers.begin(), timers.end(), std::greater<Timer>());
}

// The slot of the soonest entry that still stands for a wait's deadline, or null. Entries
// that stand for nothing now (their slot gone, its deadline sooner since or none) leave
// the heap; one whose slot waits for a later deadline now is pushed again for that.
KvEventLoop::Slot* KvEventLoop::_timerTop() {
    while (!timers.empty()) {
        Timer const t = timers.front();
        auto it = keyed.find(t.key);
        Slot* slot = it != keyed.end() ? it->second : nullptr;
        if (slot && slot->armed == t.deadline && slot->wait != 0 && slot->deadline == t.deadline)
            return slot;
        std::pop_heap(timers.begin(), timers.end(), std::greater<Timer>());
        timers.pop_back();
        if (!slot || slot->armed != t.deadline) continue;  // an older entry of the slot
        slot->armed = LLONG_MAX;
        if (slot->wait != 0) _arm(*slot, slot->deadline);
    }
    return nullptr;
}

bool KvEventLoop::start(Slot& slot, KvTask<int>& task) {
    KvWaitDriver::Scope scope(this);
    Slot* outer = current;
    current = &slot;
    task.start();
    current = outer;
    return task.done();
}

void KvEventLoop::resume(Slot& slot) {
    std::coroutine_handle<> waiting = slot.waiting;
    slot.waiting = nullptr;
    if (!waiting) return;
    KvWaitDriver::Scope scope(this);
    Slot* outer = current;
    current = &slot;
    resumeTask(waiting);
    current = outer;
}

unsigned long long KvEventLoop::_begin(std::coroutine_handle<> waiting, long long deadline,
                                       int* result, bool listed) {
    Slot& slot = *current;
    slot.waiting = waiting;
    slot.result = result;
    slot.wait = ++lastWait;
    slot.deadline = deadline;
    slot.listed = listed;
    ++waitCount;
    if (listed) active[slot.wait] = &slot;
    _arm(slot, deadline);
    return slot.wait;
}

void KvEventLoop::waitFor(std::coroutine_handle<> waiting, int fd, short events, long long deadline,
                          int* result, unsigned long long serial) {
    _begin(waiting, deadline, result, false);
    Slot& slot = *current;
    unsigned int const wanted =
        ((events & POLLOUT) ? EPOLLOUT : 0u) | ((events & POLLIN) ? EPOLLIN : 0u);
    // A bare descriptor fires once per wait; a connection's stays in the set.
    unsigned int const mask = serial != 0 ? wanted : (wanted | EPOLLONESHOT);
    auto found = registered.find(fd);
    bool const known = found != registered.end();
    if (!(known && serial != 0 && found->second.serial == serial && found->second.events == mask)) {
        epoll_event e{};
        e.events = mask;
        e.data.u64 = static_cast<uint64_t>(fd) + 1;
        // A closed descriptor has left the set by itself, so a number that came back for
        // another connection is added afresh; one added for another transport of the
        // same connection (TLS after TCP) is still there.
        int r = ::epoll_ctl(epollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
        if (r != 0 && errno == ENOENT) r = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
        if (r != 0 && errno == EEXIST) r = ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &e);
        if (r != 0) {
            // Not a descriptor epoll can watch: due at once as a failure.
            if (known) registered.erase(found);
            *result = -1;
            slot.fd = -1;
            slot.deadline = 0;
            _arm(slot, 0);
            return;
        }
    }
    Registration& reg = registered[fd];
    reg.slot = &slot;
    reg.serial = serial;
    reg.events = mask;
    slot.fd = fd;
}

void KvEventLoop::resolve(std::coroutine_handle<> waiting, std::shared_ptr<KvLookup> lookup,
                          long long deadline, int* result) {
    unsigned long long wait = _begin(waiting, deadline, result, true);
    current->fd = -1;
    {
        std::lock_guard<std::mutex> lock(resolver->mutex);
        resolver->queued.push_back(Resolver::Job{std::move(lookup), wait});
        if (resolver->idle == 0 && resolver->threads < kMaxResolverThreads) {
            ++resolver->threads;
            resolver->busy.push_back(false);
            resolver->workers.emplace_back(Resolver::serve, resolver, resolver->workers.size());
        }
    }
    resolver->more.notify_one();
}

unsigned long long KvEventLoop::park(std::coroutine_handle<> waiting, long long deadline,
                                     int* result) {
    unsigned long long wait = _begin(waiting, deadline, result, true);
    current->fd = -1;
    return wait;
}

void KvEventLoop::wake(unsigned long long wait) { woken.push_back(wait); }

void KvEventLoop::later(KvBeforeWait* item) {
    if (item->queuedOn == this) return;
    item->queuedOn = this;
    deferred.push_back(item);
}

void KvEventLoop::forget(KvBeforeWait* item) {
    if (item->queuedOn != this) return;
    item->queuedOn = nullptr;
    for (size_t i = 0; i < deferred.size(); ++i) {
        if (deferred[i] != item) continue;
        deferred.erase(deferred.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// One at a time off the list, so that an item's work may queue or forget others.
void KvEventLoop::runDeferred() {
    while (!deferred.empty()) {
        KvBeforeWait* item = deferred.back();
        deferred.pop_back();
        item->queuedOn = nullptr;
        item->beforeWait();
    }
}

bool KvEventLoop::parked(unsigned long long wait) const {
    if (active.find(wait) == active.end()) return false;
    for (unsigned long long w : woken)
        if (w == wait) return false;
    return true;
}

// The descriptor of a wait that ended is no longer the slot's: an event of it finds no
// waiter (and takes it out of the set then).
void KvEventLoop::_disarm(Slot& slot) {
    if (slot.fd >= 0) {
        auto found = registered.find(slot.fd);
        if (found != registered.end() && found->second.slot == &slot) found->second.slot = nullptr;
    }
    slot.fd = -1;
}

void KvEventLoop::_end(Slot& slot) {
    if (slot.listed) active.erase(slot.wait);
    slot.listed = false;
    slot.wait = 0;
    slot.deadline = LLONG_MAX;
    --waitCount;
}

void KvEventLoop::cancel(Slot& slot) {
    if (slot.wait != 0) {
        _disarm(slot);
        _end(slot);
        slot.waiting = nullptr;
    }
    // Its heap entry, if any, now names no slot.
    if (slot.key != 0) keyed.erase(slot.key);
    slot.key = 0;
    slot.armed = LLONG_MAX;
}

void KvEventLoop::_lookupsDone(std::vector<Slot*>& ready) {
    uint64_t count = 0;
    ssize_t got = ::read(resolver->doneFd, &count, sizeof count);
    (void)got;
    std::vector<unsigned long long> finished;
    {
        std::lock_guard<std::mutex> lock(resolver->mutex);
        finished.swap(resolver->finished);
    }
    for (unsigned long long wait : finished) {
        auto it = active.find(wait);
        if (it == active.end()) continue;  // ended meanwhile (a deadline, a cancel)
        Slot& slot = *it->second;
        *slot.result = 1;
        _end(slot);
        ready.push_back(&slot);
    }
}

void KvEventLoop::collect(int waitMs, std::vector<Slot*>& ready) {
    runDeferred();
    size_t const before = ready.size();
    long long const now = KvTransport::nowMs();
    long long timeout = waitMs < 0 ? LLONG_MAX : waitMs;
    long long const due = nextDeadline();
    if (due != LLONG_MAX) timeout = due <= now ? 0 : (due - now < timeout ? due - now : timeout);
    if (!woken.empty()) timeout = 0;
    epoll_event events[256];
    int n;
    do {
        n = ::epoll_wait(epollFd, events, 256,
                         timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
            _lookupsDone(ready);
            continue;
        }
        int const fd = static_cast<int>(events[i].data.u64 - 1);
        auto found = registered.find(fd);
        Slot* slot = found != registered.end() ? found->second.slot : nullptr;
        if (slot == nullptr || slot->wait == 0) {
            // Nobody waits for it (a kept connection, a finished transfer): out of the set,
            // so that a level-triggered descriptor does not fire again and again.
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            if (found != registered.end()) registered.erase(found);
            continue;
        }
        found->second.slot = nullptr;
        *slot->result = 1;
        slot->fd = -1;
        _end(*slot);
        ready.push_back(slot);
    }
    std::vector<unsigned long long> parked;
    parked.swap(woken);
    for (unsigned long long wait : parked) {
        auto it = active.find(wait);
        if (it == active.end()) continue;  // ended meanwhile (a deadline, a cancel)
        Slot& slot = *it->second;
        *slot.result = 1;
        _end(slot);
        ready.push_back(&slot);
    }
    long long const later = KvTransport::nowMs();
    for (Slot* slot = _timerTop(); slot && slot->armed <= later; slot = _timerTop()) {
        std::pop_heap(timers.begin(), timers.end(), std::greater<Timer>());
        timers.pop_back();
        slot->armed = LLONG_MAX;
        if (slot->fd >= 0 || *slot->result != -1) *slot->result = 0;
        _disarm(*slot);
        _end(*slot);
        ready.push_back(slot);
    }
    (void)before;
}

}  // namespace QZ_HTTP
