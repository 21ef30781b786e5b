// Parallel loop over the C++ standard library's threads.
#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace talvo::platform {

// Runs work on standard threads and turns a refused thread into fewer workers or a false result.
// runParallel joins its helpers before it returns, while a group from startThreads lives until
// joinThreads, which must get it only once because it frees it.
unsigned hardwareThreads() noexcept {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

void runParallel(size_t count, unsigned threads, const std::function<void(size_t)>& task) {
    if (count == 0) return;
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The shared counter gives each index to exactly one thread, and a slow item holds up only
        // the thread that has it.
        for (size_t i = next++; i < count; i = next++) task(i);
    };
    size_t extra = threads > 1 ? threads - 1 : 0;
    // The caller takes a share too: 3 items on 8 threads need 2 helpers, not 7. count is at least
    // 1 here, so the subtraction cannot wrap.
    if (extra > count - 1) extra = count - 1;
    std::vector<std::thread> helpers;
    helpers.reserve(extra);
    for (size_t t = 0; t < extra; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // no thread to be had: the caller's thread does the rest
        }
    }
    work();
    // The helpers use next, count and task by reference, so they must end before this frame does.
    for (std::thread& h : helpers) h.join();
}

struct ThreadGroup {
    std::vector<std::thread> threads;
};

ThreadGroup* startThreads(unsigned count, const std::function<void()>& body, unsigned& started) noexcept {
    started = 0;
    ThreadGroup* group = new (std::nothrow) ThreadGroup;
    if (!group) return nullptr;
    try {
        group->threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) group->threads.emplace_back(body);
    } catch (...) {
        // fewer threads than asked for: the caller works with those it has
    }
    started = static_cast<unsigned>(group->threads.size());
    if (started == 0) {
        delete group;
        return nullptr;
    }
    return group;
}

void joinThreads(ThreadGroup* group) noexcept {
    if (!group) return;
    // Destroying a thread that is still joinable terminates the process, hence the joins before
    // the delete.
    for (std::thread& t : group->threads) t.join();
    delete group;
}

bool startDetachedThread(void (*body)()) noexcept {
    if (!body) return false;
    try {
        std::thread(body).detach();
        return true;
    } catch (...) {
        return false;
    }
}

bool startDetachedTask(std::function<void()> task) noexcept {
    // Calling an empty function would throw on the new thread, where nothing catches it.
    if (!task) return false;
    try {
        std::thread(std::move(task)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void sleepMilliseconds(int ms) noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace talvo::platform
