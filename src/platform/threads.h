// Threads of the host platform: a parallel loop for work that splits into independent pieces, detached
// service threads, sleeping.
#pragma once

#include <cstddef>
#include <functional>

namespace talvo::platform {

// Processors this process may use (at least 1).
unsigned hardwareThreads() noexcept;

// Runs task(i) for every i in [0, count), on at most `threads` threads including the caller's,
// and returns when all have finished. The task must not throw.
void runParallel(size_t count, unsigned threads, const std::function<void(size_t)>& task);

// Threads started together and waited for together.
struct ThreadGroup;
// Starts up to `count` threads running body(); `started` says how many could be had (maybe 0).
// Null when none was started.
ThreadGroup* startThreads(unsigned count, const std::function<void()>& body, unsigned& started) noexcept;
// Waits for every thread of the group and frees it; null is fine.
void joinThreads(ThreadGroup* group) noexcept;

// Starts body on a thread of its own that nobody waits for; false when no thread can be had.
bool startDetachedThread(void (*body)()) noexcept;
// The same for a task that carries its own data.
bool startDetachedTask(std::function<void()> task) noexcept;

void sleepMilliseconds(int ms) noexcept;

}  // namespace talvo::platform
