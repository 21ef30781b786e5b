// Multi-frame splitter: cuts a multi-frame file into single-frame files, each with its own geometry and UIDs, and
// sends them one at a time through the repair flow.
#include "repair/splitter.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "base/uid_root.h"
#include "codec/pixel_decoder.h"
#include "dicom/element_reader.h"
#include "dicom/encapsulated.h"
#include "dicom/number_text.h"
#include "dicom/sop_class.h"
#include "platform/pages.h"
#include "platform/threads.h"
#include "repair/element_list.h"
#include "repair/frame_attributes.h"
#include "repair/repair_file.h"

namespace talvo {

namespace {

constexpr size_t kMaxUidLength = 64;  // PS3.5 9.1

// The system's own start value for the fallback UID hash (19 digits; not the published FNV offset basis).
constexpr uint64_t kUidHashStart = 1469598103934665603ull;
constexpr uint64_t kUidHashPrime = 1099511628211ull;
constexpr uint64_t kUidHashRange = 9000000000000000000ull;

// A frame's Pixel Data: native bytes in the source, a codestream to decode straight into the frame file, or a
// whole encoded element (a JPEG 2000 codestream kept as one fragment).
struct FramePixels {
    const uint8_t* value = nullptr;   // native bytes
    uint64_t length = 0;              // of the native value, as it will be written
    std::vector<uint8_t> codestream;  // to decode when value is null and length is not 0
    std::vector<uint8_t> decoded;     // a frame too large to decode in place
    OwnedBytes element;
};

// Frames up to this size are decoded straight into their file.
constexpr size_t kDecodeInPlaceUpTo = 64u << 20;

// The frame's pixels: native bytes by offset, the kept JPEG 2000 element, or the joined codestream to decode.
int framePixels(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info, uint32_t frame,
                bool keepEncapsulated, FramePixels& out, char* err, size_t cap) noexcept {
    if (!info.encapsulated) {
        const uint64_t frameSize = info.frameSize;
        const uint64_t start = header.pixelDataValueOffset;
        // The analysis checked that every frame lies inside the file; a record from elsewhere is checked again.
        if (frameSize == 0 || start > size || frame >= (size - start) / frameSize)
            return fail(err, cap, -1, Outcome::pixelDataShortFrames, info.numberOfFrames);
        out.value = data + start + uint64_t(frame) * frameSize;
        out.length = frameSize;
        return 0;
    }

    const auto fragments = frameFragments(info.frameMap, frame);
    if (fragments.empty()) return fail(err, cap, -1, Outcome::frameOutOfRange);
    for (const Fragment& f : fragments)
        if (f.offset > size || f.length > size - f.offset) return fail(err, cap, -1, Outcome::frameOutOfRange);
    if (!joinFragments(data, fragments, out.codestream)) return fail(err, cap, -1, Outcome::outOfMemory);
    if (keepEncapsulated) {
        const bool made = encodeSingleFragmentPixelData(out.codestream.data(), out.codestream.size(), out.element);
        std::vector<uint8_t>().swap(out.codestream);
        if (!made) return fail(err, cap, -1, Outcome::outOfMemory);
        return 0;
    }
    size_t decoded = 0;
    if (!nativeFrameSize(header.rows, header.columns, header.bitsAllocated, decoded))
        return fail(err, cap, -1, Outcome::outOfMemory);
    if (decoded <= kDecodeInPlaceUpTo) {
        out.length = decoded;
        return 0;
    }
    // Rows and Columns come from the file: so large a frame is decoded by decodeFrame, which checks them
    // against the stream before it fills a buffer.
    const int rc = decodeFrame(header.transferSyntaxUid, out.codestream.data(), out.codestream.size(), header.rows,
                               header.columns, header.bitsAllocated, out.decoded, err, cap);
    std::vector<uint8_t>().swap(out.codestream);
    if (rc == 1) return fail(err, cap, -1, Outcome::multiFrameSyntaxUnsupported, header.transferSyntaxUid);
    if (rc != 0) return -1;  // the decoder's message stands
    out.value = out.decoded.data();
    out.length = out.decoded.size();
    return 0;
}

// One top-level element of the source that every frame file carries unchanged.
struct CopiedElement {
    uint32_t tag;
    uint64_t start;   // first byte of its tag
    uint64_t length;  // header and value
};

// Every top-level element of the source that applies to each frame, as it is stored: not the meta group, not
// what starts at Pixel Data, no sequence (the functional groups among them), nothing of undefined length and not
// the frame count or its pointer. Found once per file, since stepping over the functional groups for every frame
// would cost frames x groups. False when memory runs out.
bool findCopiedElements(const uint8_t* data, size_t size, std::vector<CopiedElement>& out) noexcept {
    out.clear();
    ElementReader reader;
    startWalk(reader, data, size);
    ElementRecord e;
    try {
        while (nextElement(reader, e) == 1) {
            if (e.group == 0x7FE0) break;
            if (e.group == 0x0002 || e.group == 0xFFFC || e.group == 0xFFFE) continue;
            if (e.valueLength == kUndefinedLength) continue;
            if (e.vr[0] == 'S' && e.vr[1] == 'Q') continue;
            if (e.group == 0x0028 && (e.element == 0x0008 || e.element == 0x0009)) continue;
            out.push_back({elementTag(e.group, e.element), e.start, e.valueEnd - e.start});
        }
    } catch (const std::bad_alloc&) {
        out = std::vector<CopiedElement>();
        return false;
    }
    return true;
}

// The frame's own attributes; each replaces the copied top-level element of its tag.
void putFrameAttributes(ElementList& list, const FrameGeometry& g, const char* sopClass, const char* sopInstance,
                        uint32_t frame, bool lossy) noexcept {
    putText(list, 0x0008, 0x0016, "UI", sopClass);
    putText(list, 0x0008, 0x0018, "UI", sopInstance);
    char number[16];
    formatInteger(int64_t{frame} + 1, number, sizeof number);
    putText(list, 0x0020, 0x0013, "IS", number);
    if (g.hasPosition) putDecimals(list, 0x0020, 0x0032, g.position, 3);
    if (g.hasOrientation) putDecimals(list, 0x0020, 0x0037, g.orientation, 6);
    if (g.hasPosition && g.hasOrientation) {
        // Distance along the slice normal, row direction x column direction.
        double n[3];
        sliceNormal(g.orientation, n);
        const double location = n[0] * g.position[0] + n[1] * g.position[1] + n[2] * g.position[2];
        putDecimals(list, 0x0020, 0x1041, &location, 1);
    }
    if (g.hasPixelSpacing) putDecimals(list, 0x0028, 0x0030, g.pixelSpacing, 2);
    if (g.hasThickness) putDecimals(list, 0x0018, 0x0050, &g.thickness, 1);
    if (g.hasSliceSpacing) putDecimals(list, 0x0018, 0x0088, &g.sliceSpacing, 1);
    if (g.hasIntercept) putDecimals(list, 0x0028, 0x1052, &g.intercept, 1);
    if (g.hasSlope) putDecimals(list, 0x0028, 0x1053, &g.slope, 1);
    if (g.rescaleType[0]) putText(list, 0x0028, 0x1054, "LO", g.rescaleType);
    if ((g.windowFlags & kWindowCenterPresent) && (g.windowFlags & kWindowWidthPresent)) {
        putDecimals(list, 0x0028, 0x1050, &g.windowCenter, 1);
        putDecimals(list, 0x0028, 0x1051, &g.windowWidth, 1);
    }
    if (lossy) putText(list, 0x0028, 0x2110, "CS", "01");
}

// The meta group, the sorted data set and the Pixel Data element, which sorts last, in one new buffer. Native
// pixels are copied or decoded once, straight into place, laid out as writeElement would: OW for 16-bit samples,
// OB for 8-bit, an odd length padded. 0, or -1 with the message in err.
int assembleFile(const FileMeta& meta, ElementList& dataSet, FramePixels& pixels, const ImageHeader& header,
                 OwnedBytes& out, char* err, size_t cap) noexcept {
    sortByTag(dataSet);
    const bool wide = header.bitsAllocated > 8;
    const uint64_t padded = pixels.length + (pixels.length & 1);
    if (!pixels.element.data && padded > 0xFFFFFFFEull) return fail(err, cap, -1, Outcome::outOfMemory);
    const uint64_t pixelLength = pixels.element.data ? pixels.element.length : 12 + padded;
    // One allocation for the whole file: the meta group, made of five short values, stays within kMetaRoom.
    constexpr uint64_t kMetaRoom = 1024;
    const uint64_t rest = encodedLength(dataSet);
    ByteWriter w;
    if (rest > UINT64_MAX - kMetaRoom - pixelLength || !reserveExact(w, kMetaRoom + rest + pixelLength) ||
        !writeFileMetaGroup(w, meta))
        return fail(err, cap, -1, Outcome::outOfMemory);
    for (size_t i = 0; i < dataSet.count; ++i) append(w, dataSet.entries[i].bytes.get(), dataSet.entries[i].length);
    if (pixels.element.data) {
        append(w, pixels.element.data.get(), pixels.element.length);
    } else {
        writeElementHeader(w, true, 0x7FE0, 0x0010, wide ? "OW" : "OB", uint32_t(padded));
        uint8_t* value = appendSpace(w, padded);
        if (!value) return fail(err, cap, -1, Outcome::outOfMemory);
        if (pixels.value) {
            if (pixels.length) std::memcpy(value, pixels.value, size_t(pixels.length));
        } else if (pixels.length) {
            const int rc = decodeFrameInto(header.transferSyntaxUid, pixels.codestream.data(), pixels.codestream.size(),
                                           header.rows, header.columns, header.bitsAllocated, value,
                                           size_t(pixels.length), err, cap);
            std::vector<uint8_t>().swap(pixels.codestream);
            if (rc == 1) return fail(err, cap, -1, Outcome::multiFrameSyntaxUnsupported, header.transferSyntaxUid);
            if (rc != 0) return -1;  // the decoder's message stands
        }
        if (padded != pixels.length) value[pixels.length] = wide ? ' ' : 0x00;
    }
    if (w.failed) return fail(err, cap, -1, Outcome::outOfMemory);
    out = takeBytes(w);
    return 0;
}

}  // namespace

void frameInstanceUid(const char* sourceUid, uint32_t frame, char* out, size_t cap) noexcept {
    const char* source = sourceUid ? sourceUid : "";
    char own[128];
    const int n = std::snprintf(own, sizeof own, "%s.%u", source, frame + 1);
    if (source[0] && n > 0 && size_t(n) <= kMaxUidLength) {
        std::snprintf(out, cap, "%s", own);
        return;
    }
    // The same source UID always gives the same fallback UIDs.
    uint64_t h = kUidHashStart;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p; ++p) {
        h ^= *p;
        h *= kUidHashPrime;
    }
    std::snprintf(out, cap, "%s.9.%llu.%u", kUidRoot, static_cast<unsigned long long>(h % kUidHashRange + 1),
                  frame + 1);
}

const char* frameSopClass(const char* sourceClass) noexcept {
    const char* c = sourceClass ? sourceClass : "";
    using namespace sop_class;
    if (!c[0] || sameText(c, kEnhancedCtImage) || sameText(c, kLegacyEnhancedCtImage)) return kCtImage;
    if (sameText(c, kEnhancedMrImage) || sameText(c, kLegacyEnhancedMrImage)) return kMrImage;
    // A frame of an ultrasound cine is an ultrasound image.
    if (sameText(c, kUsMultiFrameImage)) return kUsImage;
    if (sameText(c, kUsMultiFrameImageRetired)) return kUsImageRetired;
    return c;
}

namespace {

int extractFrameWith(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info,
                     uint32_t frame, const std::vector<CopiedElement>& copied, const FrameAttributes& attributes,
                     OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    if (frame >= info.numberOfFrames || frame >= info.frames.size() || !data)
        return fail(err, cap, -1, Outcome::frameOutOfRange);
    const char* sourceTs = header.transferSyntaxUid;
    // JPEG 2000 is carried as it is; everything else leaves as native Explicit VR Little Endian.
    const bool keepEncapsulated = info.encapsulated && isJpeg2000(sourceTs);
    const char* outputTs = keepEncapsulated ? sourceTs : kExplicitLittleUid;

    FramePixels pixels;
    if (framePixels(data, size, header, info, frame, keepEncapsulated, pixels, err, cap) != 0) return -1;
    const bool decoded = info.encapsulated && !keepEncapsulated;

    const char* sopClass = frameSopClass(header.sopClassUid);
    ElementList dataSet;
    for (const CopiedElement& e : copied)
        if (!droppedFromFrame(attributes, sopClass, e.tag)) putRaw(dataSet, e.tag, data + e.start, e.length);
    putClassAttributes(dataSet, data, attributes, frame, sopClass);
    char sopInstance[80];
    frameInstanceUid(header.sopInstanceUid, frame, sopInstance, sizeof sopInstance);
    const bool lossy = decoded && isLossyTransferSyntax(sourceTs);
    putFrameAttributes(dataSet, info.frames[frame], sopClass, sopInstance, frame, lossy);
    putEmptyType2(dataSet, sopClass);
    if (dataSet.failed) return fail(err, cap, -1, Outcome::outOfMemory);

    const FileMeta meta{sopClass, sopInstance, outputTs, kSplitVersionName};
    return assembleFile(meta, dataSet, pixels, header, out, err, cap);
}

}  // namespace

int extractFrame(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info,
                 uint32_t frame, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    if (frame >= info.numberOfFrames || frame >= info.frames.size() || !data)
        return fail(err, cap, -1, Outcome::frameOutOfRange);
    std::vector<CopiedElement> copied;
    if (!findCopiedElements(data, size, copied)) return fail(err, cap, -1, Outcome::outOfMemory);
    FrameAttributes attributes;
    if (!collectFrameAttributes(data, size, info.numberOfFrames, attributes))
        return fail(err, cap, -1, Outcome::outOfMemory);
    return extractFrameWith(data, size, header, info, frame, copied, attributes, out, err, cap);
}

void deriveFrameHeader(const ImageHeader& header, const MultiFrameInfo& info, uint32_t frame,
                       ImageHeader& out) noexcept {
    out = header;
    out.numberOfFrames = 1;
    out.hasInstanceNumber = 1;
    out.instanceNumber = int32_t(frame + 1);
    if (frame >= info.numberOfFrames || frame >= info.frames.size()) return;
    const FrameGeometry& g = info.frames[frame];
    if (g.hasPosition) {
        out.hasImagePosition = 1;
        std::memcpy(out.imagePosition, g.position, sizeof out.imagePosition);
    }
    if (g.hasOrientation) {
        out.hasImageOrientation = 1;
        std::memcpy(out.imageOrientation, g.orientation, sizeof out.imageOrientation);
    }
    if (g.hasPixelSpacing) {
        out.hasPixelSpacing = 1;
        std::memcpy(out.pixelSpacing, g.pixelSpacing, sizeof out.pixelSpacing);
    }
    if (g.hasThickness) {
        out.hasSliceThickness = 1;
        out.sliceThickness = g.thickness;
    }
    if (g.hasSliceSpacing) {
        out.hasSpacingBetweenSlices = 1;
        out.spacingBetweenSlices = g.sliceSpacing;
    }
}

namespace {

// The split's own line and counters, once every frame is through.
int finishSplit(JobContext& context, MultiFrameInfo& info, bool written) noexcept {
    context.report.splitFiles += 1;
    context.report.expandedFrames += int(info.numberOfFrames);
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
                  MultiFrameInfo& info, const std::vector<CopiedElement>& copied, const FrameAttributes& attributes,
                  int depth, char* err, size_t cap) noexcept {
    bool written = false;
    for (uint32_t i = 0; i < info.numberOfFrames; ++i) {
        char message[kMessageCapacity] = "";
        OwnedBytes frameFile;
        int rc = extractFrameWith(data, size, header, info, i, copied, attributes, frameFile, message, sizeof message);
        const char* const outer = context.splitSource;
        context.splitSource = header.sopInstanceUid;  // the frames form a series of their own
        if (rc == 0) rc = repairOwnedFile(context, frameFile, depth + 1, message, sizeof message);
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
    const std::vector<CopiedElement>& copied;
    const FrameAttributes& attributes;
    int depth;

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
        w.rc = extractFrameWith(data, size, header, info, frame, copied, attributes, frameFile, w.message,
                                sizeof w.message);
        if (w.rc == 0) w.rc = repairOwnedFile(w.context, frameFile, depth + 1, w.message, sizeof w.message);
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

int splitFrames(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header, int depth, char* err,
                size_t cap) noexcept {
    MultiFrameInfo info;
    char reason[kMessageCapacity] = "";
    if (analyzeMultiFrame(data, size, header, info, reason, sizeof reason) != 0) {
        return fail(err, cap, -1, Outcome::splitFailed, reason);
    }
    // Every frame is as large as the first: one that cannot be decoded within the budget fails the file at once.
    const uint64_t frameBytes = info.encapsulated ? size / info.numberOfFrames + 1 : info.frameSize;
    uint64_t room = 0;
    if (frameWork(context, header, frameBytes, room, reason, sizeof reason) != 0)
        return fail(err, cap, -1, Outcome::splitFailed, reason);
    std::vector<CopiedElement> copied;
    if (!findCopiedElements(data, size, copied)) {
        return fail(err, cap, -1, Outcome::splitFrameFailed, 1u, Outcome::outOfMemory);
    }
    FrameAttributes attributes;
    if (!collectFrameAttributes(data, size, info.numberOfFrames, attributes))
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
        return splitOneByOne(context, data, size, header, info, copied, attributes, depth, err, cap);

    ParallelSplit split{context, data, size, header, info, copied, attributes, depth, {}, {}, {}};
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
