// Threads of the host platform: a parallel loop for work that splits into independent pieces.
#pragma once

#include <cstddef>
#include <functional>

namespace talvo::platform {

// Processors this process may use (at least 1).
unsigned hardwareThreads() noexcept;

// Runs task(i) for every i in [0, count), on at most `threads` threads including the caller's,
// and returns when all have finished. The task must not throw.
void runParallel(size_t count, unsigned threads, const std::function<void(size_t)>& task);

}  // namespace talvo::platform
