#include "base/KvTask.h"

namespace QZ_HTTP {

namespace {

// The caller whose awaited step has just finished, waiting to be resumed.
thread_local std::coroutine_handle<> pendingCaller;

}  // namespace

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
