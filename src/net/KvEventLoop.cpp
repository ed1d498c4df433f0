#include "net/KvEventLoop.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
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
        e.data.ptr = nullptr;  // the resolver's mark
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
}

long long KvEventLoop::nextDeadline() {
    // A woken wait is due now, though no descriptor tells of it.
    if (!woken.empty()) return 0;
    while (!timers.empty() && active.find(timers.top().wait) == active.end()) timers.pop();
    return timers.empty() ? LLONG_MAX : timers.top().deadline;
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
                                       int* result) {
    Slot& slot = *current;
    slot.waiting = waiting;
    slot.result = result;
    slot.wait = ++lastWait;
    active[slot.wait] = &slot;
    if (deadline != LLONG_MAX) timers.push(Timer{deadline, slot.wait});
    return slot.wait;
}

void KvEventLoop::waitFor(std::coroutine_handle<> waiting, int fd, short events, long long deadline,
                          int* result) {
    _begin(waiting, deadline, result);
    Slot& slot = *current;
    epoll_event e{};
    e.events =
        ((events & POLLOUT) ? EPOLLOUT : 0u) | ((events & POLLIN) ? EPOLLIN : 0u) | EPOLLONESHOT;
    e.data.ptr = &slot;
    // One shot: a descriptor fires once per wait. A closed descriptor has left the set by
    // itself, so one with its number is added afresh.
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &e) != 0 &&
        (errno != ENOENT || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e) != 0)) {
        // Not a descriptor epoll can watch: due at once as a failure.
        *result = -1;
        slot.fd = -1;
        timers.push(Timer{0, slot.wait});
        return;
    }
    slot.fd = fd;
}

void KvEventLoop::resolve(std::coroutine_handle<> waiting, std::shared_ptr<KvLookup> lookup,
                          long long deadline, int* result) {
    unsigned long long wait = _begin(waiting, deadline, result);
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
    unsigned long long wait = _begin(waiting, deadline, result);
    current->fd = -1;
    return wait;
}

void KvEventLoop::wake(unsigned long long wait) { woken.push_back(wait); }

// A descriptor waited for and not fired is taken out of the set, so that no event of it
// names this slot later.
void KvEventLoop::_disarm(Slot& slot) {
    if (slot.fd >= 0) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, slot.fd, nullptr);
    slot.fd = -1;
}

void KvEventLoop::_end(Slot& slot) {
    active.erase(slot.wait);
    slot.wait = 0;
}

void KvEventLoop::cancel(Slot& slot) {
    if (slot.wait == 0) return;
    _disarm(slot);
    _end(slot);
    slot.waiting = nullptr;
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
        Slot* slot = static_cast<Slot*>(events[i].data.ptr);
        if (slot == nullptr) {
            _lookupsDone(ready);
            continue;
        }
        if (slot->wait == 0) continue;
        // The one shot has disarmed the descriptor; it stays in the set for the next wait.
        *slot->result = 1;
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
    while (!timers.empty() && timers.top().deadline <= later) {
        Timer t = timers.top();
        timers.pop();
        auto it = active.find(t.wait);
        if (it == active.end()) continue;
        Slot& slot = *it->second;
        if (slot.fd >= 0 || *slot.result != -1) *slot.result = 0;
        _disarm(slot);
        _end(slot);
        ready.push_back(&slot);
    }
    (void)before;
}

}  // namespace QZ_HTTP
