#ifndef QZHTTP_BASE_KVTASK_H
#define QZHTTP_BASE_KVTASK_H

namespace QZ_HTTP {

// A step of the library that may have to wait for the network, written as a C++20
// coroutine: it runs until it needs a connection to become readable or writable (or a
// name to resolve), suspends there, and goes on where it stopped when that has come. The
// blocking calls run such a step to its end at once (the waits then poll in place); a
// KvMulti resumes many of them from its event loop. The library is built as C++20; a
// C++17 includer of the public headers sees only this declaration.
//
// GCC 12 miscompiles a co_await in the condition of an if or a loop (the step may then
// never finish): await into a variable first. scripts/test checks for it.
template <typename T>
class KvTask;

}  // namespace QZ_HTTP

#if defined(__cpp_impl_coroutine)

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

namespace QZ_HTTP {

// Frames of steps come from a small cache of this thread's (steps are made and ended by the
// dozen for each request); sizes it does not keep go to operator new.
void* allocateTaskFrame(std::size_t size);
void releaseTaskFrame(void* frame, std::size_t size);

// Resumes a step that waited (the handle a wait took) and then, in turn, each caller whose
// awaited step finished meanwhile. Every resumption of a waiting step goes through here,
// so that finished steps hand over to their callers in a loop instead of nested calls.
void resumeTask(std::coroutine_handle<> waiting);
// The caller a finished step hands over to (for resumeTask); internal.
void scheduleTaskCaller(std::coroutine_handle<> caller);

// Started lazily: by the first co_await of it, or by start(). An awaited step runs at
// once, as a plain call; the caller suspends only when the step waits, and goes on (from
// resumeTask) when it has finished. The task owns its frame; destroying a suspended task
// destroys the chain of steps it awaits, each releasing what it holds.
template <typename T>
class KvTask {
public:
    struct promise_type {
        T value{};
        std::coroutine_handle<> continuation;
        bool detached = false;  // the caller suspended: hand over to it when done
        std::exception_ptr error;

        KvTask get_return_object() {
            return KvTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
                if (self.promise().detached) scheduleTaskCaller(self.promise().continuation);
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(T v) { value = std::move(v); }
        static void* operator new(std::size_t size) { return allocateTaskFrame(size); }
        static void operator delete(void* frame, std::size_t size) {
            releaseTaskFrame(frame, size);
        }
        void unhandled_exception() { error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    KvTask() = default;
    explicit KvTask(Handle h) : frame(h) {}
    KvTask(KvTask&& other) noexcept : frame(std::exchange(other.frame, nullptr)) {}
    KvTask& operator=(KvTask&& other) noexcept {
        if (this != &other) {
            reset();
            frame = std::exchange(other.frame, nullptr);
        }
        return *this;
    }
    KvTask(KvTask const&) = delete;
    KvTask& operator=(KvTask const&) = delete;
    ~KvTask() { reset(); }

    // Awaited from another step: runs this one now; the caller suspends only when it
    // waits.
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> caller) noexcept {
        frame.promise().continuation = caller;
        frame.resume();
        if (frame.done()) return false;
        frame.promise().detached = true;
        return true;
    }
    T await_resume() {
        if (frame.promise().error) std::rethrow_exception(frame.promise().error);
        return std::move(frame.promise().value);
    }

    // Runs the task from outside a coroutine until it finishes or first waits; true when
    // it has finished. A task that waits is resumed (resumeTask) by whoever took its wait.
    bool start() {
        frame.resume();
        return frame.done();
    }
    bool valid() const { return static_cast<bool>(frame); }
    bool done() const { return !frame || frame.done(); }
    // The value of a finished task; an exception it ended with is thrown here.
    T result() { return await_resume(); }
    void reset() {
        if (frame) frame.destroy();
        frame = nullptr;
    }

private:
    Handle frame = nullptr;
};

}  // namespace QZ_HTTP

#endif

#endif
