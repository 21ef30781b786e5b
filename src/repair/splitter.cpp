// Multi-frame splitter: cuts a multi-frame file into single-frame files, each with its own geometry and UIDs, and
// hands them to its caller in frame order, made on every processor.
#include "repair/splitter.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "frames/frame_file.h"
#include "platform/pages.h"
#include "platform/threads.h"

namespace talvo {

namespace {

// The split's own line and counters, once every frame is through.
int finishSplit(JobContext& context, MultiFrameInfo& info, bool written) noexcept {
    context.report.split_files += 1;
    context.report.expanded_frames += int(info.numberOfFrames);
    // The line names its file, so that the splits of an export can be told apart; bare bytes have no name.
    if (context.fileName && context.fileName[0])
        addLine(context.report, context.fileName, Outcome::multiFrameSplit, info.numberOfFrames,
                framePositionsOutcome(info.positions));
    else
        addLine(context.report, nullptr, Outcome::multiFrameSplit, info.numberOfFrames,
                framePositionsOutcome(info.positions));
    return written ? 1 : 0;
}

// One frame file at a time, in frame order, straight into the context.
int splitOneByOne(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header,
                  MultiFrameInfo& info, const FrameSource& source, int depth, const FrameTaker& taker, char* err,
                  size_t cap) noexcept {
    bool written = false;
    for (uint32_t i = 0; i < info.numberOfFrames; ++i) {
        char message[kMessageCapacity] = "";
        OwnedBytes frameFile;
        int rc = extractFrame(data, size, header, info, source, i, frameFile, message, sizeof message);
        const char* const outer = context.splitSource;
        context.splitSource = header.sopInstanceUid;  // the frames form a series of their own
        if (rc == 0) rc = taker.take(context, frameFile, depth + 1, message, sizeof message);
        context.splitSource = outer;
        if (rc < 0) {
            return fail(err, cap, -1, Outcome::splitFrameFailed, i + 1, message);
        }
        written = written || rc > 0;
    }
    return finishSplit(context, info, written);
}

// For each frame, the lowest byte of the file that the frames after it read: once a frame is committed, the
// pages below that are done with. Native frames lie one after another; fragments are listed in file order,
// and a frame map from elsewhere may still send a later frame back, hence the minimum over all later frames.
bool laterFramesStart(const ImageHeader& header, const MultiFrameInfo& info, std::vector<uint64_t>& out) noexcept {
    const uint32_t n = info.numberOfFrames;
    try {
        out.assign(n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!info.encapsulated) {
        for (uint32_t f = 0; f < n; ++f) out[f] = header.pixelDataValueOffset + uint64_t(f + 1) * info.frameSize;
        return true;
    }
    uint64_t lowest = UINT64_MAX;
    for (uint32_t f = n; f-- > 0;) {
        out[f] = lowest;
        const auto fragments = frameFragments(info.frameMap, f);
        if (!fragments.empty() && fragments.front().offset < lowest) lowest = fragments.front().offset;
    }
    return true;
}

// One frame being made on some thread, then committed by the splitting thread.
struct FrameSlot {
    JobContext context;
    EntrySink sink;
    int rc = 0;
    bool done = false;
    char message[kMessageCapacity] = "";
};

// A split on several processors: every thread takes the next frame while the ring has a free slot; the
// splitting thread also commits the frames in order. With disposable input, the pages of committed frames go
// back to the system, and a frame starts beside others only once as much has gone back as the frames in
// flight use, so the split never holds much more than the file itself.
struct ParallelSplit {
    JobContext& context;
    const uint8_t* data;
    size_t size;
    const ImageHeader& header;
    MultiFrameInfo& info;
    const FrameSource& source;
    int depth;
    const FrameTaker& taker;

    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<FrameSlot[]> ring;
    uint32_t ringSize = 0;
    uint32_t next = 0;       // frames started
    uint32_t committed = 0;  // frames committed
    uint32_t end = 0;        // frames to make; lowered when one fails
    bool gated = false;
    uint64_t disposed = 0;   // bytes of the file given up so far
    uint64_t frameWork = 0;  // what one frame in flight is taken to use
    uint64_t frameRoom = 0;  // what a helper takes from the budget while the file's pages are not given back
    uint64_t helpers = 0;    // helper threads that have started

    // Under the lock.
    bool mayStart() const noexcept {
        if (next >= end || next - committed >= ringSize) return false;
        const uint32_t inFlight = next - committed;
        return !gated || inFlight == 0 || disposed / inFlight >= frameWork;
    }

    void make(uint32_t frame) noexcept {
        FrameSlot& w = ring[frame % ringSize];
        w.context.report = JobReport{};
        w.context.options = context.options;
        w.context.handleFile = context.handleFile;
        w.context.fileName = context.fileName;
        w.context.observer = context.observer;
        w.context.budget = context.budget;
        w.context.splitSource = header.sopInstanceUid;  // the frames form a series of their own
        w.context.sink = &w.sink;
        w.sink.entries.clear();
        w.message[0] = '\0';
        OwnedBytes frameFile;
        w.rc = extractFrame(data, size, header, info, source, frame, frameFile, w.message, sizeof w.message);
        if (w.rc == 0) w.rc = taker.take(w.context, frameFile, depth + 1, w.message, sizeof w.message);
    }

    // Takes and makes the next frame if it may; false when it may not. Called and returns with the lock held.
    bool makeNext(std::unique_lock<std::mutex>& lock) noexcept {
        if (!mayStart()) return false;
        const uint32_t frame = next++;
        lock.unlock();
        make(frame);
        lock.lock();
        ring[frame % ringSize].done = true;
        changed.notify_all();
        return true;
    }

    // A helper's first frame brings its own working memory, which stays with the thread: with disposable
    // input it waits until the file has given back that much for it and for the helpers before it; else it
    // takes that room from the job's budget, and does not start when the budget has none.
    void helper() noexcept {
        BudgetHold room;
        if (!gated && !room.tryTake(context.budget, frameRoom)) return;
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t index = ++helpers;
        while (next < end && gated && disposed / index < frameWork) changed.wait(lock);
        while (next < end) {
            if (!makeNext(lock)) changed.wait(lock);
        }
    }
};

}  // namespace

int splitFrames(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header, int depth,
                const FrameTaker& taker, char* err, size_t cap) noexcept {
    MultiFrameInfo info;
    char reason[kMessageCapacity] = "";
    if (analyzeMultiFrame(data, size, header, info, reason, sizeof reason) != 0) {
        return fail(err, cap, -1, Outcome::splitFailed, reason);
    }
    // Every frame is as large as the first: one that cannot be decoded within the budget fails the file at once.
    const uint64_t frameBytes = info.encapsulated ? size / info.numberOfFrames + 1 : info.frameSize;
    uint64_t room = 0;
    if (taker.work(context, header, frameBytes, room, reason, sizeof reason) != 0)
        return fail(err, cap, -1, Outcome::splitFailed, reason);
    FrameSource source;
    if (!prepareFrameSource(data, size, info, source))
        return fail(err, cap, -1, Outcome::splitFrameFailed, 1u, Outcome::outOfMemory);
    // Frames are cut, repaired and compressed on all processors, each into a context of its own, and committed
    // in frame order, so the frames land as consecutive package entries and the result is that of one frame
    // after another. A failed frame ends the split, as if the later ones were never made.
    const unsigned threads = context.options.workers == 1  ? 1u
                             : context.options.workers > 1 ? static_cast<unsigned>(context.options.workers)
                                                           : platform::hardwareThreads();
    std::vector<uint64_t> keep;
    const bool disposable = context.disposableInput && laterFramesStart(header, info, keep);
    if (threads == 1 && !disposable)
        return splitOneByOne(context, data, size, header, info, source, depth, taker, err, cap);

    ParallelSplit split{context, data, size, header, info, source, depth, taker, {}, {}, {}};
    // One frame waiting to be committed beside every thread's own.
    split.ringSize = threads + 1;
    split.ring.reset(new (std::nothrow) FrameSlot[split.ringSize]);
    if (!split.ring) {
        return fail(err, cap, -1, Outcome::splitFrameFailed, 1u, Outcome::outOfMemory);
    }
    split.end = info.numberOfFrames;
    split.gated = disposable;
    // What another thread adds: the frame's rewrite and compressed entry, the entries waiting for their
    // commit, and the thread's own compressor; more than enough on CBCT frames.
    const uint64_t pixels = uint64_t(header.rows) * header.columns * (header.bitsAllocated > 8 ? 2u : 1u);
    split.frameWork = 8 * pixels;
    split.frameRoom = room;
    unsigned started = 0;
    platform::ThreadGroup* helpers = threads > 1 ? platform::startThreads(
                                                       threads - 1, [&split] { split.helper(); }, started)
                                                 : nullptr;

    // Pages of the file below upTo have gone back.
    const uint8_t* upTo = data + header.pixelDataValueOffset;
    bool written = false;
    int failedFrame = -1;
    char message[kMessageCapacity] = "";
    for (uint32_t f = 0; f < info.numberOfFrames; ++f) {
        FrameSlot& w = split.ring[f % split.ringSize];
        {
            std::unique_lock<std::mutex> lock(split.mutex);
            while (!w.done)
                if (!split.makeNext(lock)) split.changed.wait(lock);
        }
        int rc = w.rc;
        addReport(context.report, w.context.report);
        for (CompressedEntry& entry : w.sink.entries) {
            if (addCompressed(context, entry, w.message, sizeof w.message) != 0) {
                rc = -1;
                break;
            }
            entry = CompressedEntry{};
        }
        w.sink.entries.clear();
        if (rc < 0) {
            failedFrame = int(f);
            copyText(message, sizeof message, w.message);
            std::lock_guard<std::mutex> lock(split.mutex);
            split.end = f + 1;  // frames after it are dropped
            split.changed.notify_all();
            break;
        }
        written = written || rc > 0;
        uint64_t disposed = 0;
        if (disposable && keep[f] <= size && keep[f] > header.pixelDataValueOffset) {
            const uint8_t* const until = data + keep[f];
            if (until > upTo) upTo = platform::discardPages(upTo, size_t(until - upTo));
            disposed = keep[f] - header.pixelDataValueOffset;
        }
        std::lock_guard<std::mutex> lock(split.mutex);
        w.done = false;
        split.committed += 1;
        if (disposed > split.disposed) split.disposed = disposed;
        split.changed.notify_all();
    }
    platform::joinThreads(helpers);
    if (failedFrame >= 0) {
        return fail(err, cap, -1, Outcome::splitFrameFailed, unsigned(failedFrame) + 1, message);
    }
    return finishSplit(context, info, written);
}

}  // namespace talvo
