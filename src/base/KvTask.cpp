#include "base/KvTask.h"

#include <new>

namespace QZ_HTTP {

namespace {

// Frame sizes are kept in classes of kGrain bytes up to kLargest; each class keeps at most
// kKept free frames. Sanitizer builds take every frame from operator new, so that a frame
// used after its end is found.
const std::size_t kGrain = 128;
const std::size_t kLargest = 8192;
const int kClasses = static_cast<int>(kLargest / kGrain);
const int kKept = 32;

struct FreeFrame {
    FreeFrame* next;
};

class FrameCache {
public:
    ~FrameCache() {
        // A step ended after this (by a static object's destructor) frees its frame itself.
        open = false;
        for (int c = 0; c < kClasses; ++c) {
            while (lists[c] != nullptr) {
                FreeFrame* f = lists[c];
                lists[c] = f->next;
                ::operator delete(f);
            }
        }
    }
    void* take(std::size_t size) {
        int const c = classOf(size);
        if (c < 0) return ::operator new(size);
        if (FreeFrame* f = lists[c]) {
            lists[c] = f->next;
            --counts[c];
            return f;
        }
        return ::operator new(static_cast<std::size_t>(c + 1) * kGrain);
    }
    void give(void* frame, std::size_t size) {
        int const c = classOf(size);
        if (c < 0 || !open || counts[c] >= kKept) {
            ::operator delete(frame);
            return;
        }
        FreeFrame* f = static_cast<FreeFrame*>(frame);
        f->next = lists[c];
        lists[c] = f;
        ++counts[c];
    }

private:
    static int classOf(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        (void)size;
        return -1;
#else
        if (size == 0 || size > kLargest) return -1;
        return static_cast<int>((size - 1) / kGrain);
#endif
    }
    FreeFrame* lists[kClasses] = {};
    int counts[kClasses] = {};
    bool open = true;
};

thread_local FrameCache frames;

// The caller whose awaited step has just finished, waiting to be resumed.
thread_local std::coroutine_handle<> pendingCaller;

}  // namespace

void* allocateTaskFrame(std::size_t size) { return frames.take(size); }

void releaseTaskFrame(void* frame, std::size_t size) { frames.give(frame, size); }

void scheduleTaskCaller(std::coroutine_handle<> caller) { pendingCaller = caller; }

void resumeTask(std::coroutine_handle<> waiting) {
    std::coroutine_handle<> outer = pendingCaller;
    pendingCaller = nullptr;
    waiting.resume();
    while (pendingCaller) {
        std::coroutine_handle<> next = pendingCaller;
        pendingCaller = nullptr;
        next.resume();
    }
    pendingCaller = outer;
}

}  // namespace QZ_HTTP
