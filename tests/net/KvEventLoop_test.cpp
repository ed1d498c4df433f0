// The event loop's timers: one heap entry per slot however many waits it makes, and
// deadlines that move later or sooner between waits each strike at their own time. Work
// left for before the loop waits runs once however often it was left, and not once
// forgotten.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "net/KvAwait.h"
#include "net/KvEventLoop.h"
#include "net/KvTransport.h"

using namespace QZ_HTTP;

namespace {

struct Pair {
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds)); }
    ~Pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Runs task on loop to its end; returns its value.
int drive(KvEventLoop& loop, KvEventLoop::Slot& slot, KvTask<int>& task) {
    bool done = loop.start(slot, task);
    std::vector<KvEventLoop::Slot*> ready;
    while (!done) {
        ready.clear();
        loop.collect(-1, ready);
        for (KvEventLoop::Slot* s : ready) loop.resume(*s);
        done = task.done();
    }
    int const r = task.result();
    loop.cancel(slot);
    return r;
}

// count waits for a byte the step itself wrote, each under a time-out of a minute that
// starts again at each wait; the most heap entries seen during them goes to *peak.
KvTask<int> manyWaits(KvEventLoop* loop, int in, int out, int count, size_t* peak) {
    int got = 0;
    for (int i = 0; i < count; ++i) {
        char c = 'x';
        if (::write(out, &c, 1) != 1) co_return -1;
        int w = co_await KvWaitFd{in, POLLIN, KvTransport::nowMs() + 60000};
        if (w != 1) co_return -2;
        if (::read(in, &c, 1) != 1) co_return -3;
        ++got;
        if (loop->timerEntries() > *peak) *peak = loop->timerEntries();
    }
    co_return got;
}

// Outcome and length (ms) of each wait of a step that runs through deadlines moving
// later and sooner: a silent wait of 40 ms, a ready one under 30 ms, a silent one of
// 300 ms, a ready one under 5 s, a silent one of 50 ms.
struct Waited {
    int result;
    long long ms;
};

KvTask<int> movingDeadlines(int in, int out, std::vector<Waited>* seen) {
    long long const spans[] = {40, 30, 300, 5000, 50};
    bool const feed[] = {false, true, false, true, false};
    for (int i = 0; i < 5; ++i) {
        char c = 'x';
        if (feed[i] && ::write(out, &c, 1) != 1) co_return -1;
        long long const begun = KvTransport::nowMs();
        int w = co_await KvWaitFd{in, POLLIN, begun + spans[i]};
        seen->push_back(Waited{w, KvTransport::nowMs() - begun});
        if (feed[i] && ::read(in, &c, 1) != 1) co_return -2;
    }
    co_return 0;
}

}  // namespace

TEST(KvEventLoop, ManyWaitsOfOneSlotKeepOneTimerEntry) {
    Pair p;
    KvEventLoop loop;
    KvEventLoop::Slot slot;
    size_t peak = 0;
    KvTask<int> task = manyWaits(&loop, p.fds[0], p.fds[1], 20000, &peak);
    EXPECT_EQ(20000, drive(loop, slot, task));
    EXPECT_LE(peak, 1u);
    EXPECT_EQ(0u, loop.waits());
}

TEST(KvEventLoop, DeadlinesMovingLaterAndSoonerStrikeEachAtItsTime) {
    Pair p;
    KvEventLoop loop;
    KvEventLoop::Slot slot;
    std::vector<Waited> seen;
    KvTask<int> task = movingDeadlines(p.fds[0], p.fds[1], &seen);
    ASSERT_EQ(0, drive(loop, slot, task));
    ASSERT_EQ(5u, seen.size());
    int const expected[] = {0, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], seen[i].result) << "wait " << i;
    EXPECT_GE(seen[0].ms, 40);
    // The slot's entry for 30 ms must not end the later wait of 300 ms early...
    EXPECT_GE(seen[2].ms, 300);
    // ...nor its entry for 5 s hold back the sooner wait of 50 ms.
    EXPECT_GE(seen[4].ms, 50);
    EXPECT_LT(seen[4].ms, 4000);
    EXPECT_EQ(0u, loop.timerEntries());
}

TEST(KvEventLoop, TimerOfACancelledSlotFindsNothing) {
    // A slot cancelled while its wait has a deadline leaves; a second slot's shorter wait
    // still strikes, and the first one's entry wakes nobody.
    Pair a, b;
    KvEventLoop loop;
    std::vector<Waited> seen;
    {
        KvEventLoop::Slot gone;
        std::vector<Waited> ignored;
        KvTask<int> silent = movingDeadlines(a.fds[0], a.fds[1], &ignored);
        EXPECT_FALSE(loop.start(gone, silent));
        EXPECT_EQ(1u, loop.waits());
        loop.cancel(gone);
        EXPECT_EQ(0u, loop.waits());
    }
    KvEventLoop::Slot slot;
    KvTask<int> task = movingDeadlines(b.fds[0], b.fds[1], &seen);
    ASSERT_EQ(0, drive(loop, slot, task));
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ(0, seen[0].result);
    EXPECT_EQ(0u, loop.timerEntries());
}

namespace {

struct Counted : KvBeforeWait {
    int runs = 0;
    std::function<void()> also;
    void beforeWait() override {
        ++runs;
        if (also) also();
    }
};

}  // namespace

TEST(KvEventLoop, WorkLeftForBeforeTheWaitRunsOnceEachTime) {
    KvEventLoop loop;
    Counted twice, forgotten, leaves, left, first, second;
    loop.later(&twice);
    loop.later(&twice);
    loop.later(&forgotten);
    loop.forget(&forgotten);
    // Work may leave more work, and forget work still queued: of two that forget each
    // other, whichever runs first, the other does not run.
    leaves.also = [&] { loop.later(&left); };
    first.also = [&] { loop.forget(&second); };
    second.also = [&] { loop.forget(&first); };
    loop.later(&leaves);
    loop.later(&first);
    loop.later(&second);
    std::vector<KvEventLoop::Slot*> ready;
    loop.collect(0, ready);
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(1, twice.runs);
    EXPECT_EQ(0, forgotten.runs);
    EXPECT_EQ(1, leaves.runs);
    EXPECT_EQ(1, left.runs);
    EXPECT_EQ(1, first.runs + second.runs);
    EXPECT_EQ(nullptr, twice.queuedOn);
    EXPECT_EQ(nullptr, first.queuedOn);
    EXPECT_EQ(nullptr, second.queuedOn);
    loop.collect(0, ready);
    EXPECT_EQ(1, twice.runs);
    loop.later(&twice);
    loop.runDeferred();
    EXPECT_EQ(2, twice.runs);
}

TEST(KvEventLoop, ALoopGoneFirstLetsItsQueuedWorkGo) {
    Counted a;
    {
        KvEventLoop loop;
        loop.later(&a);
        EXPECT_NE(nullptr, a.queuedOn);
    }
    EXPECT_EQ(nullptr, a.queuedOn);
    EXPECT_EQ(0, a.runs);
}
