// File pipeline: a queue of slots in walk order. Workers take the oldest waiting slot and run the file
// handler on a private context whose report starts empty and whose entries go to the slot's sink; the
// walking thread commits finished slots from the front. Only the front slot's worker may write entries
// to the package itself, and only while its slot is unfinished, so the package has one writer at a time.
#include "input/file_pipeline.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/text.h"
#include "platform/threads.h"

namespace talvo {

class FilePipeline;

namespace {

constexpr size_t kErrCapacity = kMessageCapacity;
constexpr size_t kNameCapacity = displayCapacity(1024);

struct Slot {
    FilePipeline* pipeline = nullptr;
    uint64_t index = 0;
    EntryData data;
    size_t size = 0;
    uint64_t reserved = 0;  // held in the budget until committed
    int depth = 0;
    char shown[kNameCapacity] = {};
    JobContext context;  // the worker's: its report is this file's share of the run's report
    EntrySink sink;
    int rc = 0;
    char err[kErrCapacity] = {};
    bool done = false;
};

}  // namespace

class FilePipeline {
public:
    JobContext& main;
    std::mutex mutex;
    std::condition_variable work;             // a slot is waiting, or the workers are to stop
    std::condition_variable finished;         // a slot is done
    std::deque<std::unique_ptr<Slot>> slots;  // uncommitted, in walk order; front has index `committed`
    uint64_t committed = 0;                   // slots committed so far
    uint64_t taken = 0;                       // slots handed to workers so far
    uint64_t submitted = 0;
    size_t bound = 0;      // slots in flight at most
    MemoryBudget& budget;  // the slots' reservations are held in it until they are committed
    bool stop = false;
    platform::ThreadGroup* threads = nullptr;

    FilePipeline(JobContext& context, MemoryBudget& b) : main(context), budget(b) {}
};

namespace {

// Writes a slot's queued entries to the package; the first failure's message goes to err.
int writeEntries(FilePipeline& p, EntrySink& sink, char* err, size_t cap) noexcept {
    int rc = 0;
    for (CompressedEntry& entry : sink.entries) {
        if (rc == 0 && addCompressedCase(p.main.zip, entry, err, cap) != 0) rc = -1;
        entry.data = {};
    }
    sink.entries.clear();
    return rc;
}

// The front slot's worker writes its entries at once; the others keep them for the commit.
int flushIfFront(EntrySink& sink, char* err, size_t cap) noexcept {
    Slot& slot = *static_cast<Slot*>(sink.owner);
    FilePipeline& p = *slot.pipeline;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.committed != slot.index) return 0;
    }
    return writeEntries(p, sink, err, cap);
}

// On the walking thread: the slot's entries, counters and detail lines, then the walk's own line for a
// failed file, exactly as a serial run writes them.
void commit(FilePipeline& p, Slot& slot) noexcept {
    char err[kErrCapacity] = {};
    if (writeEntries(p, slot.sink, err, sizeof err) != 0 && slot.rc >= 0) {
        slot.rc = -1;
        copyMessage(slot.err, sizeof slot.err, err, sizeof err);
    }
    JobReport& report = p.main.report;
    addReport(report, slot.context.report);
    jobProgress().files += 1;
    if (slot.rc < 0) {
        report.failed += 1;
        char reason[kErrCapacity];
        displayName(slot.err, reason, sizeof reason);
        addLine(report, slot.shown, MessageRef{slot.err, sizeof slot.err, reason});
    }
}

// Commits finished slots from the front; with `all`, waits for every slot in flight, else until fewer
// than `below` are in flight and `more` bytes fit the budget. Walking thread only.
void commitReady(FilePipeline& p, bool all, size_t below, uint64_t more = 0) noexcept {
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.slots.empty()) return;
        Slot* front = p.slots.front().get();
        if (!front->done) {
            if (!all && p.slots.size() < below && p.budget.fits(more)) return;
            p.finished.wait(lock);
            continue;
        }
        // The front slot's worker is done with it; nobody else touches the package meanwhile.
        lock.unlock();
        commit(p, *front);
        lock.lock();
        p.budget.give(front->reserved);
        p.slots.pop_front();
        p.committed += 1;
    }
}

void workerLoop(FilePipeline& p) noexcept {
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.work.wait(lock, [&] { return p.stop || p.taken < p.submitted; });
            if (p.taken == p.submitted) return;
            slot = p.slots[p.taken - p.committed].get();
            p.taken += 1;
        }
        slot->rc = slot->context.handleFile(slot->context, slot->data.get(), slot->size, slot->depth, slot->err,
                                            sizeof slot->err);
        slot->data.reset();
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            slot->done = true;
        }
        p.finished.notify_all();
    }
}

}  // namespace

FilePipeline* startFilePipeline(JobContext& context) noexcept {
    if (!context.handleFile || !context.budget || context.options.workers == 1) return nullptr;
    unsigned workers =
        context.options.workers > 1 ? static_cast<unsigned>(context.options.workers) : platform::hardwareThreads();
    if (workers < 2) return nullptr;
    auto* p = new (std::nothrow) FilePipeline(context, *context.budget);
    if (!p) return nullptr;
    unsigned started = 0;
    p->threads = platform::startThreads(
        workers, [p] { workerLoop(*p); }, started);
    if (!p->threads) {
        delete p;
        return nullptr;
    }
    // Every worker busy and one file waiting; with the one being read, processors + 2 files at most.
    p->bound = started + 1;
    context.pipeline = p;
    return p;
}

bool submitFile(FilePipeline& p, EntryData& data, size_t size, uint64_t reserve, int depth,
                const char* shown) noexcept {
    commitReady(p, false, p.bound, reserve);
    std::unique_ptr<Slot> slot(new (std::nothrow) Slot);
    if (!slot) return false;
    slot->data = std::move(data);
    slot->size = size;
    slot->depth = depth;
    copyText(slot->shown, sizeof slot->shown, shown);
    slot->context.options = p.main.options;
    slot->context.handleFile = p.main.handleFile;
    slot->context.fileName = slot->shown;
    slot->context.observer = p.main.observer;
    slot->context.budget = p.main.budget;
    slot->context.handlerState = p.main.handlerState;
    slot->context.entry = p.main.entry;
    slot->context.sink = &slot->sink;
    slot->context.disposableInput = &slot->data;  // freed by the worker right after the handler
    slot->pipeline = &p;
    slot->sink.owner = slot.get();
    slot->sink.flush = flushIfFront;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        try {
            p.slots.push_back(nullptr);
        } catch (...) {
            data = std::move(slot->data);
            return false;
        }
        slot->index = p.submitted;
        slot->reserved = reserve;
        p.budget.take(reserve);
        p.slots.back() = std::move(slot);
        p.submitted += 1;
    }
    p.work.notify_one();
    commitReady(p, false, p.bound + 1);
    return true;
}

bool admitBytes(JobContext& context, uint64_t size) noexcept {
    if (!context.budget) return true;
    if (context.pipeline) commitReady(*context.pipeline, false, SIZE_MAX, size);
    return context.budget->fits(size) || context.budget->used() == 0;
}

void settleFiles(JobContext& context) noexcept {
    if (context.pipeline) commitReady(*context.pipeline, true, 0);
}

void endFilePipeline(JobContext& context) noexcept {
    FilePipeline* p = context.pipeline;
    if (!p) return;
    commitReady(*p, true, 0);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->stop = true;
    }
    p->work.notify_all();
    platform::joinThreads(p->threads);
    context.pipeline = nullptr;
    delete p;
}

}  // namespace talvo
