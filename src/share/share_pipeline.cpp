// Share pipeline: a collection pass that keeps one header per usable grayscale slice, the series choice, order
// and size plan, and a production pass that reduces the kept slices and writes them in sorted order.
#include "share/share_pipeline.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "codec/pixel_decoder.h"
#include "dicom/multi_frame.h"
#include "input/input_walker.h"
#include "package/output_zip.h"
#include "platform/threads.h"
#include "repair/repair_file.h"
#include "repair/splitter.h"
#include "repair/transcode.h"
#include "share/slice_reduction.h"
#include "share/uid_factory.h"

namespace talvo {
namespace {

constexpr size_t kFileErrorCapacity = kMessageCapacity;
constexpr size_t kInitialSlices = 4096;
constexpr int kMaxAutoFactor = 16;
constexpr uint64_t kMinKeptSlices = 12;
constexpr uint64_t kOtherBytesPerFile = 4096;

// A kept slice's detail line: slices are named by their place in the series, never by a file's name, since
// this report is meant to be passed on. The reason is shown clean.
void appendSliceLine(JobReport& report, uint64_t place, bool splitFailed, const char* reason, size_t cap) noexcept {
    char shownReason[displayCapacity(kFileErrorCapacity)];
    displayName(reason, shownReason, sizeof shownReason);
    char name[40];
    fail(name, sizeof name, 0, Outcome::slicePlace, place + 1);
    const MessageRef message{reason, cap, shownReason};
    if (splitFailed)
        addLine(report, name, Outcome::splitFailed, message);
    else
        addLine(report, name, message);
}

template <typename T>
int order(T a, T b) noexcept {
    return a < b ? -1 : b < a ? 1 : 0;
}

// What the collection pass builds: one entry per usable slice, and the entry of every candidate seen.
struct Collection {
    std::vector<ShareSlice>& table;
    std::vector<int>& fileEntry;
    uint32_t fileCount = 0;
    bool outOfMemory = false;
};

// A slice reduced by an earlier pass: its pixels as the package stores them, and what its rebuild reads of the
// source. The pixels are the same in every pass of one factor, so they are compressed once and every entry of
// the slice ends in them.
struct CachedSlice {
    std::vector<uint8_t> skeleton;  // the slice's bytes up to Pixel Data (sliceSkeleton)
    ImageHeader header;
    uint32_t rows = 0;
    uint32_t columns = 0;
    std::shared_ptr<const DeflatedTail> pixels;  // Pixel Data's value, deflated
};

// A big-endian or implicit multi-frame file is read as its Explicit VR Little Endian rewrite, as the repair reads
// it: data, size and header then describe `rewritten`. The collection and the production rewrite alike, so a
// slice's offsets hold in both. -1 with the reason in err.
int readRewritten(const uint8_t*& data, size_t& size, ImageHeader& header, OwnedBytes& rewritten, char* err,
                  size_t cap) noexcept {
    if (toExplicitLittle(data, size, rewritten, err, cap) != 0) return -1;
    data = rewritten.data.get();
    size = size_t(rewritten.length);
    if (readImageHeader(data, size, header) != 0 || !header.isDicom) return fail(err, cap, -1, Outcome::notDicom);
    return 0;
}

// The collection pass's file handler: one header per usable grayscale slice. The walk names the file in
// context.fileName by its place in the archive, never by its name.
int collectFile(JobContext& context, const uint8_t* data, size_t size, int, char* err, size_t cap) {
    Collection& c = *static_cast<Collection*>(context.handlerState);
    JobReport& report = context.report;
    const char* shown = context.fileName ? context.fileName : "";
    const uint32_t ordinal = c.fileCount++;
    try {
        c.fileEntry.push_back(context.entry);
    } catch (const std::bad_alloc&) {
        c.outOfMemory = true;
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    ImageHeader header;
    if (readImageHeader(data, size, header) != 0 || !header.isDicom) {
        addLine(report, shown, Outcome::unreadableDicomSkipped);
        return 0;
    }
    if (skipMediaDirectory(report, header, shown)) return 0;
    OwnedBytes rewritten;
    if (readsOnlyRewritten(header)) {
        if (readRewritten(data, size, header, rewritten, err, cap) != 0) return -1;
    }
    char reason[kFileErrorCapacity] = {};
    const int splittable = header.numberOfFrames > 1 ? isSplittable(header, reason, sizeof reason) : 0;
    if (!isGrayscale(header)) {
        report.skippedColor += 1;
        addLine(report, shown, Outcome::colourSkipped);
        return 0;
    }
    try {
        if (splittable == 1) {
            MultiFrameInfo info;
            if (analyzeMultiFrame(data, size, header, info, reason, sizeof reason) != 0) {
                report.skippedMultiFrame += 1;
                char shownReason[displayCapacity(kFileErrorCapacity)];
                displayName(reason, shownReason, sizeof shownReason);
                addLine(report, shown, Outcome::splitFailed, MessageRef{reason, sizeof reason, shownReason});
                return 0;
            }
            report.splitFiles += 1;
            report.expandedFrames += static_cast<int>(info.numberOfFrames);
            for (uint32_t i = 0; i < info.numberOfFrames; ++i) {
                ShareSlice& slice = c.table.emplace_back();
                slice.fileOrdinal = ordinal;
                slice.frameNumber = i;
                deriveFrameHeader(header, info, i, slice.header);
                slice.sortKey = shareSortKey(slice.header);
            }
            addLine(report, nullptr, Outcome::multiFrameSplit, info.numberOfFrames,
                    framePositionsOutcome(info.positions));
        } else if (header.numberOfFrames > 1) {
            report.skippedMultiFrame += 1;
            char shownReason[displayCapacity(kFileErrorCapacity)];
            displayName(reason, shownReason, sizeof shownReason);
            addLine(report, shown, Outcome::multiFrameSkippedFrames, header.numberOfFrames,
                    MessageRef{reason, sizeof reason, shownReason});
        } else if (header.rows == 0 || header.columns == 0) {
            return fail(err, cap, -1, Outcome::rowsColumnsMissing);
        } else {
            ShareSlice& slice = c.table.emplace_back();
            slice.fileOrdinal = ordinal;
            slice.header = header;
            slice.sortKey = shareSortKey(header);
        }
    } catch (const std::bad_alloc&) {
        c.outOfMemory = true;
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    return 0;
}

// The header walk's measure: a file is read up to its Pixel Data; a multi-frame one whole, for its frames, and so
// is one read only as its rewrite.
bool headerRead(const uint8_t* data, size_t size) noexcept {
    if (size < 132) return false;
    if (!isDicomCandidate(data, size)) return true;
    ImageHeader header;
    if (readImageHeader(data, size, header) != 0 || !header.isDicom) return true;
    if (readsOnlyRewritten(header)) return false;  // rewritten whole before anything else is read
    return header.pixelDataStart != 0 && header.numberOfFrames <= 1;
}

// Collection pass: the slice table and the number of candidates, through the walk every job uses.
// -1 with the message in err.
int collectSlices(JobContext& context, const char* path, std::vector<ShareSlice>& table, std::vector<int>& fileEntry,
                  uint32_t& fileCount, char* err, size_t cap) {
    try {
        table.reserve(kInitialSlices);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    Collection collection{table, fileEntry};
    // The table is filled in walk order, so this pass handles its files one after another. It needs only their
    // headers: the rest of every entry is passed by.
    const JobOptions options = context.options;
    const FileHandler handler = context.handleFile;
    context.options.workers = 1;
    context.handleFile = collectFile;
    context.handlerState = &collection;
    context.enoughOfFile = headerRead;
    const int rc = walkArchive(context, path, err, cap);
    context.options = options;
    context.handleFile = handler;
    context.handlerState = nullptr;
    context.enoughOfFile = nullptr;
    if (rc != 0) return -1;
    if (collection.outOfMemory) return fail(err, cap, -1, Outcome::outOfMemory);
    fileCount = collection.fileCount;
    return 0;
}

// The slices of the largest series, in collection order; ties go to the series collected first.
bool chooseSeries(const std::vector<ShareSlice>& table, std::vector<ShareSlice>& series) noexcept {
    // Counting per distinct UID keeps this linear in the usual case of few series.
    std::vector<const char*> uids;
    std::vector<uint64_t> counts;
    try {
        for (const ShareSlice& s : table) {
            size_t k = 0;
            while (k < uids.size() && std::strcmp(uids[k], s.header.seriesInstanceUid) != 0) ++k;
            if (k == uids.size()) {
                uids.push_back(s.header.seriesInstanceUid);
                counts.push_back(0);
            }
            counts[k] += 1;
        }
        size_t best = 0;
        for (size_t k = 1; k < uids.size(); ++k)
            if (counts[k] > counts[best]) best = k;
        series.reserve(counts[best]);
        for (const ShareSlice& s : table)
            if (std::strcmp(s.header.seriesInstanceUid, uids[best]) == 0) series.push_back(s);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Spacing between the kept source slices before thinning: SpacingBetweenSlices, SliceThickness, or the
// distance of the first two sort keys.
double sliceSpacingOf(const std::vector<ShareSlice>& series) noexcept {
    const ImageHeader& h = series[0].header;
    if (h.hasSpacingBetweenSlices && h.spacingBetweenSlices > 0) return h.spacingBetweenSlices;
    if (h.hasSliceThickness && h.sliceThickness > 0) return h.sliceThickness;
    if (series.size() >= 2) return std::fabs(series[0].sortKey - series[1].sortKey);
    return 0;
}

// What one share job keeps from pass to pass: the input does not change between them, so it is collected once,
// and a slice reduced by one pass's factor serves a later pass of the same factor without being read again.
struct ShareCarry : PassCarry {
    bool collected = false;
    JobReport report;                // the collection's counts and lines, which every pass's report starts from
    std::vector<ShareSlice> series;  // the chosen series, sorted
    uint32_t fileCount = 0;
    std::vector<int> fileEntry;  // the walk's number of the entry of every candidate file, ascending
    int cachedFactor = 0;
    std::vector<std::unique_ptr<CachedSlice>> cached;  // per slice of the series; null when not held
    TailBlocks blocks;                                 // where every pass's compressed pixels are kept
};

// A candidate file's ordinal from its entry number; -1 when the entry held no candidate.
int64_t fileOfEntry(const std::vector<int>& fileEntry, int entry) noexcept {
    size_t lo = 0, hi = fileEntry.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (fileEntry[mid] < entry)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < fileEntry.size() && fileEntry[lo] == entry ? static_cast<int64_t>(lo) : -1;
}

// What became of one kept slice in a pass.
struct SlotResult {
    bool made = false;         // its entry is ready
    bool failed = false;       // it failed, with this line
    bool splitFailed = false;  // the file's frames could not be analysed: the line says so
    char reason[kFileErrorCapacity] = {};
    CompressedEntry entry;
    ShareSliceOutcome outcome;
};

// What the production pass works with: the plan, and the kept slices grouped by the file they come from.
struct Production {
    ShareCarry& carry;
    const std::vector<uint32_t>& fileStart;
    const std::vector<uint32_t>& kept;
    std::vector<SlotResult>& results;
    const std::vector<std::array<char, kShareUidCapacity>>& sopUids;
    const std::vector<char>& wanted;  // per file: it holds a kept slice not held from an earlier pass
    std::vector<char>& reached;       // per file: the walk handed it on (each file's own worker writes it)
    const ShareIdentifiers& ids;
    const FileObserver* observer;
    SharePlan plan;
    int bitsAllocated;
    double newSpacing;
    uint64_t stride;
    bool holdReduced;  // keep what this pass reduces for the next
    std::mutex mutex;  // guards the carry's held slices
};

// The file of one kept slice, its pixels of rows x columns already compressed, made into its slot's entry: the
// rest of the file is rebuilt for this pass and the entry ends in the pixels' stream.
void finishSlice(Production& p, uint64_t j, const uint8_t* data, size_t size, const ImageHeader& header, uint32_t rows,
                 uint32_t columns, const std::shared_ptr<const DeflatedTail>& pixels) noexcept {
    const uint64_t slot = j / p.stride;
    SlotResult& result = p.results[slot];
    SliceRebuild rebuild;
    rebuild.factor = p.plan.factor;
    rebuild.seriesBitsAllocated = p.bitsAllocated;
    rebuild.ids = &p.ids;
    rebuild.sopInstanceUid = p.sopUids[slot].data();
    rebuild.hasPosition = header.hasImageOrientation && header.hasImagePosition && header.hasPixelSpacing;
    if (rebuild.hasPosition) blockCentrePosition(header, p.plan.factor, rebuild.position);
    rebuild.sliceSpacing = p.newSpacing;
    rebuild.instanceNumber = static_cast<int32_t>(slot < INT32_MAX ? slot + 1 : INT32_MAX);
    OwnedBytes head;
    if (rebuildSliceHead(data, size, header, rows, columns, pixels ? pixels->size : 0, rebuild, head, result.reason,
                         sizeof result.reason, &result.outcome) != 1) {
        result.failed = true;
        return;
    }
    // The series table reads the header only.
    if (p.observer) p.observer->seen(p.observer->owner, head.data.get(), size_t(head.length), nullptr);
    // A failed compression stays empty, and writing it fails with the entry's name.
    if (!compressEntryWithTail(head.data.get(), size_t(head.length), pixels, result.entry))
        result.entry = CompressedEntry{};
    result.made = true;
}

// Holds a slice's compressed pixels and what its rebuild reads, for a later pass of the same factor. The pixels are
// this pass's own package entry, so holding them costs only the skeleton while the pass runs.
void holdSlice(Production& p, uint64_t j, const uint8_t* data, size_t size, const ImageHeader& header, uint32_t rows,
               uint32_t columns, const std::shared_ptr<const DeflatedTail>& pixels) noexcept {
    if (!p.holdReduced || !pixels) return;
    try {
        auto held = std::make_unique<CachedSlice>();
        if (!sliceSkeleton(data, size, header, held->skeleton)) return;
        held->header = header;
        held->rows = rows;
        held->columns = columns;
        held->pixels = pixels;
        std::lock_guard<std::mutex> lock(p.mutex);
        p.carry.cached[j] = std::move(held);
    } catch (const std::bad_alloc&) {
        // Not held: a later pass reads the slice again.
    }
}

// Fails every kept slice of the file not already made, with one reason.
void failFileSlots(Production& p, uint32_t fileOrdinal, const char* reason, size_t reasonCap) noexcept {
    for (uint32_t k = p.fileStart[fileOrdinal]; k < p.fileStart[fileOrdinal + 1]; ++k) {
        SlotResult& result = p.results[p.kept[k] / p.stride];
        if (result.made) continue;
        result.failed = true;
        copyMessage(result.reason, sizeof result.reason, reason, reasonCap);  // with its code
    }
}

bool wantsFile(void* state, int entry) noexcept {
    const Production& p = *static_cast<const Production*>(state);
    const int64_t f = fileOfEntry(p.carry.fileEntry, entry);
    return f >= 0 && p.wanted[static_cast<size_t>(f)];
}

// The production pass's file handler, on any worker: reduces the file's kept slices that no earlier pass holds.
// A failed slice is noted in its slot, for the lines written in order at the end.
int produceFile(JobContext& context, const uint8_t* data, size_t size, int, char*, size_t) {
    Production& p = *static_cast<Production*>(context.handlerState);
    const int64_t found = fileOfEntry(p.carry.fileEntry, context.entry);
    if (found < 0 || !p.wanted[static_cast<size_t>(found)]) return 0;
    const auto fileOrdinal = static_cast<uint32_t>(found);
    p.reached[fileOrdinal] = 1;
    ImageHeader header;
    if (readImageHeader(data, size, header) != 0) return 0;
    OwnedBytes rewritten;
    char rewriteFailed[kFileErrorCapacity] = {};
    if (readsOnlyRewritten(header) &&
        readRewritten(data, size, header, rewritten, rewriteFailed, sizeof rewriteFailed) != 0) {
        failFileSlots(p, fileOrdinal, rewriteFailed, sizeof rewriteFailed);
        return 0;
    }

    // Every kept slice of the file decodes alike: one whose decoding alone exceeds the budget fails them all.
    const DecodeMemory need =
        decodeMemory(header.transferSyntaxUid, header.rows, header.columns, 1, header.bitsAllocated);
    char overBudget[kFileErrorCapacity] = {};
    if (failOverBudget(context, addBytes(need.output, need.decoder), overBudget, sizeof overBudget) != 0) {
        failFileSlots(p, fileOrdinal, overBudget, sizeof overBudget);
        return 0;
    }

    MultiFrameInfo info;
    bool analysed = false;
    for (uint32_t k = p.fileStart[fileOrdinal]; k < p.fileStart[fileOrdinal + 1]; ++k) {
        const uint64_t j = p.kept[k];
        const ShareSlice& slice = p.carry.series[j];
        SlotResult& result = p.results[j / p.stride];
        if (result.made) continue;
        const uint8_t* sliceData = data;
        size_t sliceSize = size;
        const ImageHeader* sliceHeader = &header;
        OwnedBytes frame;
        ImageHeader frameHeader;
        if (slice.frameNumber != kSingleFrame) {
            if (!analysed) {
                if (analyzeMultiFrame(data, size, header, info, result.reason, sizeof result.reason) != 0) {
                    result.failed = result.splitFailed = true;
                    break;
                }
                analysed = true;
            }
            if (extractFrame(data, size, header, info, slice.frameNumber, frame, result.reason, sizeof result.reason) !=
                    0 ||
                readImageHeader(frame.data.get(), frame.length, frameHeader) != 0) {
                if (!result.reason[0]) fail(result.reason, sizeof result.reason, 0, Outcome::notDicom);
                result.failed = true;
                continue;
            }
            sliceData = frame.data.get();
            sliceSize = frame.length;
            sliceHeader = &frameHeader;
        }
        ReducedPixels pixels;
        if (reducePixels(sliceData, sliceSize, *sliceHeader, p.plan.factor, p.bitsAllocated, pixels, result.reason,
                         sizeof result.reason) != 0) {
            result.failed = true;
            continue;
        }
        // A stream that cannot be made leaves the entry empty, and writing it fails with the entry's name.
        std::shared_ptr<DeflatedTail> compressed;
        try {
            compressed = std::make_shared<DeflatedTail>();
        } catch (const std::bad_alloc&) {}
        if (compressed && (!padPixelValue(pixels) ||
                           !compressTail(pixels.bytes.data(), pixels.bytes.size(), *compressed, &p.carry.blocks)))
            compressed.reset();
        pixels.bytes = {};
        const std::shared_ptr<const DeflatedTail> tail = std::move(compressed);
        finishSlice(p, j, sliceData, sliceSize, *sliceHeader, pixels.rows, pixels.columns, tail);
        if (result.made) holdSlice(p, j, sliceData, sliceSize, *sliceHeader, pixels.rows, pixels.columns, tail);
    }
    return 0;
}

// The production pass's work beside a file's bytes: a decoded slice's pixels and its decoder's buffers with the
// joined codestream, or the file a kept frame is cut into; the reduced slice is small beside them.
uint64_t produceWork(const JobContext&, const uint8_t* data, size_t size, int) {
    ImageHeader header;
    if (readImageHeader(data, size, header) != 0 || !header.isDicom) return 0;
    const DecodeMemory m = decodeMemory(header.transferSyntaxUid, header.rows, header.columns, 1, header.bitsAllocated);
    const uint64_t frames = header.numberOfFrames > 1 ? header.numberOfFrames : 1;
    uint64_t work = addBytes(addBytes(m.output, m.decoder), m.output ? size / frames : 0);
    if (frames > 1) work = addBytes(work, m.output ? m.output : size / frames);  // the frame's own file
    if (readsOnlyRewritten(header)) work = addBytes(work, size);                 // the rewritten copy
    return work;
}

}  // namespace

double shareSortKey(const ImageHeader& header) noexcept {
    if (!header.hasImagePosition) return header.hasInstanceNumber ? header.instanceNumber : 0;
    const double* p = header.imagePosition;
    if (!header.hasImageOrientation) return p[2];
    double n[3];
    sliceNormal(header.imageOrientation, n);
    return (n[1] * p[1] + n[0] * p[0]) + n[2] * p[2];
}

int compareShareSlices(const ShareSlice& a, const ShareSlice& b) noexcept {
    if (a.header.hasImagePosition && b.header.hasImagePosition && a.sortKey != b.sortKey)
        return order(a.sortKey, b.sortKey);
    if (a.header.hasInstanceNumber && b.header.hasInstanceNumber)
        return order(a.header.instanceNumber, b.header.instanceNumber);
    return order(a.fileOrdinal, b.fileOrdinal);
}

bool sortShareSlices(std::vector<ShareSlice>& slices) noexcept {
    const size_t n = slices.size();
    if (n < 2) return true;
    std::vector<uint32_t> index, merged;
    std::vector<ShareSlice> sorted;
    try {
        index.resize(n);
        merged.resize(n);
        sorted.reserve(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) index[i] = static_cast<uint32_t>(i);
    // Bottom-up merge sort over indices: every step is bounded by the run ends, whatever the comparison says.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = lo + width < n ? lo + width : n;
            const size_t hi = mid + width < n ? mid + width : n;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                merged[k++] = compareShareSlices(slices[index[j]], slices[index[i]]) < 0 ? index[j++] : index[i++];
            while (i < mid) merged[k++] = index[i++];
            while (j < hi) merged[k++] = index[j++];
        }
        index.swap(merged);
    }
    for (uint32_t i : index) sorted.push_back(slices[i]);
    slices.swap(sorted);
    return true;
}

SharePlan makeSharePlan(uint32_t rows, uint32_t columns, int bitsAllocated, uint64_t slices, double sizeMb,
                        int manualFactor, int manualStride) noexcept {
    SharePlan plan;
    if (manualFactor > 0) {
        plan.factor = manualFactor;
        plan.stride = manualStride > 0 ? manualStride : 1;
        return plan;
    }
    const int bits = bitsAllocated == 0 ? 16 : bitsAllocated;
    const uint64_t bytesPerSample = bits > 8 ? 2 : 1;
    const double target = sizeMb * 1024.0 * 1024.0;
    for (uint64_t r = 1; r <= kMaxAutoFactor; ++r) {
        const uint64_t fileBytes = ((columns + r - 1) / r) * ((rows + r - 1) / r) * bytesPerSample + kOtherBytesPerFile;
        const uint64_t last = 2 * r < slices ? 2 * r : slices;
        for (uint64_t k = (r + 1) / 2; k <= last; ++k) {
            const uint64_t kept = (slices + k - 1) / k;
            if (kept < kMinKeptSlices) continue;
            if (static_cast<double>(kept) * static_cast<double>(fileBytes) > target) continue;
            plan.factor = static_cast<int>(r);
            plan.stride = static_cast<int>(k);
            return plan;
        }
    }
    plan.factor = kMaxAutoFactor;
    plan.stride = slices > kMinKeptSlices ? static_cast<int>(slices / kMinKeptSlices) : 1;
    plan.fallback = true;
    return plan;
}

namespace {

// The collection pass, once per job: the chosen series, sorted, and the report that every pass starts from.
int collectOnce(JobContext& context, const char* input_path, ShareCarry& carry, char* err, size_t cap) {
    if (carry.collected) {
        context.report = carry.report;
        return 0;
    }
    JobReport& report = context.report;
    std::vector<ShareSlice> series;
    {
        std::vector<ShareSlice> table;
        if (collectSlices(context, input_path, table, carry.fileEntry, carry.fileCount, err, cap) != 0) return -1;
        if (table.empty()) return fail(err, cap, -1, Outcome::noGrayscaleDicom);
        if (!chooseSeries(table, series)) return fail(err, cap, -1, Outcome::outOfMemory);
    }
    const uint64_t n = series.size();
    report.series = 1;
    report.seriesSlices = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (!sortShareSlices(series)) return fail(err, cap, -1, Outcome::outOfMemory);
    try {
        carry.cached.resize(n);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    carry.series = std::move(series);
    carry.report = report;
    carry.collected = true;
    return 0;
}

// The carry of this job, made at its first pass; a context without one (a single run) gets its own.
ShareCarry* carryOf(JobContext& context, std::unique_ptr<PassCarry>& own) noexcept {
    std::unique_ptr<PassCarry>& slot = context.carry ? *context.carry : own;
    if (!slot) slot.reset(new (std::nothrow) ShareCarry);
    return dynamic_cast<ShareCarry*>(slot.get());
}

// The kept slices of one pass grouped by the file they come from, each group in sorted order, with their slots.
struct KeptSlots {
    std::vector<uint32_t> fileStart;  // per file: where its group starts in kept (one more at the end)
    std::vector<uint32_t> kept;       // series indexes
    std::vector<SlotResult> results;  // per slot
    std::vector<std::array<char, kShareUidCapacity>> sopUids;
    std::vector<char> wanted, reached;  // per file, see Production
};

bool groupKeptSlices(const std::vector<ShareSlice>& series, uint64_t stride, uint32_t fileCount, KeptSlots& slots) {
    const uint64_t n = series.size();
    const uint64_t slotCount = (n + stride - 1) / stride;
    try {
        slots.fileStart.assign(uint64_t{fileCount} + 2, 0);
        slots.kept.resize(slotCount);
        slots.results.resize(slotCount);
        slots.sopUids.resize(slotCount);
        slots.wanted.assign(uint64_t{fileCount} + 1, 0);
        slots.reached.assign(uint64_t{fileCount} + 1, 0);
        std::vector<uint32_t>& fileStart = slots.fileStart;
        for (uint64_t i = 0; i < n; i += stride) fileStart[series[i].fileOrdinal + 1] += 1;
        for (uint64_t f = 1; f < fileStart.size(); ++f) fileStart[f] += fileStart[f - 1];
        std::vector<uint32_t> fill(fileStart.begin(), fileStart.end() - 1);
        for (uint64_t i = 0; i < n; i += stride) slots.kept[fill[series[i].fileOrdinal]++] = static_cast<uint32_t>(i);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The package's identifiers and every slice's own UID, drawn on the job's thread: the slices are made on all
// processors.
int drawIdentifiers(const std::vector<ShareSlice>& series, uint64_t stride, KeptSlots& slots, ShareIdentifiers& ids,
                    JobReport& report, char* err, size_t cap) {
    if (newUid(ids.studyUid, sizeof ids.studyUid) != 0 || newUid(ids.seriesUid, sizeof ids.seriesUid) != 0 ||
        newPatientId(ids.patientId, sizeof ids.patientId) != 0 ||
        newUid(ids.frameOfReferenceUid, sizeof ids.frameOfReferenceUid) != 0)
        return fail(err, cap, -1, Outcome::noRandom);
    for (auto& uid : slots.sopUids)
        if (newUid(uid.data(), uid.size()) != 0) return fail(err, cap, -1, Outcome::noRandom);
    // We do not clean pixels: when any kept slice may show text in them, the package does not claim identity removed.
    for (uint64_t i = 0; i < series.size(); i += stride)
        ids.burnedInAnnotation |= series[i].header.burnedInAnnotation != 0;
    if (ids.burnedInAnnotation) addLine(report, nullptr, Outcome::burnedInAnnotation);
    return 0;
}

// Makes every slot: slices an earlier pass reduced are rebuilt with this pass's identifiers and places; the files
// of the others are read again, and only those.
int produceSlots(JobContext& context, const char* input_path, Production& production, KeptSlots& slots, char* err,
                 size_t cap) {
    ShareCarry& carry = production.carry;
    const uint64_t stride = production.stride;
    const uint64_t slotCount = slots.results.size();
    std::vector<uint32_t> heldSlots;
    try {
        for (uint64_t slot = 0; slot < slotCount; ++slot) {
            if (carry.cached[slot * stride])
                heldSlots.push_back(static_cast<uint32_t>(slot));
            else
                slots.wanted[carry.series[slot * stride].fileOrdinal] = 1;
        }
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    const unsigned threads =
        context.options.workers > 0 ? static_cast<unsigned>(context.options.workers) : platform::hardwareThreads();
    platform::runParallel(heldSlots.size(), threads, [&](size_t i) {
        const uint64_t j = uint64_t{heldSlots[i]} * stride;
        const CachedSlice& held = *carry.cached[j];
        finishSlice(production, j, held.skeleton.data(), held.skeleton.size(), held.header, held.rows, held.columns,
                    held.pixels);
    });
    if (heldSlots.size() == slotCount) return 0;
    // The production walk's own counts and lines were made by the collection pass and go to a scratch report.
    auto scratch = std::make_unique<JobContext>();
    scratch->options = context.options;
    scratch->handleFile = produceFile;
    scratch->estimateWork = produceWork;
    scratch->handlerState = &production;
    scratch->wantsEntry = wantsFile;
    return walkArchive(*scratch, input_path, err, cap) != 0 ? -1 : 0;
}

// The failed slices' lines, in the order of the files and, within one, of the series.
void reportFailedSlices(JobReport& report, uint32_t fileCount, uint64_t stride, const KeptSlots& slots) {
    for (uint32_t f = 0; f < fileCount; ++f) {
        for (uint32_t k = slots.fileStart[f]; k < slots.fileStart[f + 1]; ++k) {
            const SlotResult& result = slots.results[slots.kept[k] / stride];
            // The collection read only the file's header: its data may yet fail to read.
            if (slots.wanted[f] && !slots.reached[f] && !result.made) {
                report.failed += 1;
                char unreadable[64];
                fail(unreadable, sizeof unreadable, 0, Outcome::entryUnreadable);
                appendSliceLine(report, slots.kept[k], false, unreadable, sizeof unreadable);
                continue;
            }
            if (!result.failed) continue;
            report.failed += 1;
            appendSliceLine(report, slots.kept[k], result.splitFailed, result.reason, sizeof result.reason);
            if (result.splitFailed) break;
        }
    }
}

// One line per refused attribute for the whole package: neither the value nor a file name, only how many slices.
void reportRefusedValues(JobReport& report, const std::vector<SlotResult>& results) {
    uint32_t refused[kShareAttributeCount] = {};
    uint8_t refusedAs[kShareAttributeCount] = {};
    for (const SlotResult& result : results) {
        if (!result.made) continue;
        for (size_t a = 0; a < kShareAttributeCount; ++a) {
            if (!result.outcome.rejected[a]) continue;
            refused[a] += 1;
            refusedAs[a] |= result.outcome.rejected[a];
        }
    }
    static constexpr struct {
        uint8_t bit;
        Outcome text;
    } kActions[] = {{kShareValueLeftOut, Outcome::valueLeftOut},
                    {kShareValueEmptied, Outcome::valueEmptied},
                    {kShareValueMarked, Outcome::valueMarkedYes}};
    for (size_t a = 0; a < kShareAttributeCount; ++a) {
        if (!refused[a]) continue;
        const ShareAttribute& at = kShareAttributes[a];
        char action[256] = "";
        for (const auto& act : kActions) {
            if (!(refusedAs[a] & act.bit)) continue;
            if (!action[0]) {
                fail(action, sizeof action, 0, act.text);
                continue;
            }
            char both[sizeof action];
            fail(both, sizeof both, 0, Outcome::eitherOr, action, act.text);
            copyMessage(action, sizeof action, both, sizeof both);
        }
        addLine(report, nullptr, Outcome::valueNotConforming, at.keyword, Hex4{at.group}, Hex4{at.element}, refused[a],
                at.vr, action);
    }
}

}  // namespace

int buildSharePackage(JobContext& context, const char* input_path, char* err, size_t cap) {
    JobReport& report = context.report;
    std::unique_ptr<PassCarry> own;
    ShareCarry* carryPtr = carryOf(context, own);
    if (!carryPtr) return fail(err, cap, -1, Outcome::outOfMemory);
    ShareCarry& carry = *carryPtr;
    if (collectOnce(context, input_path, carry, err, cap) != 0) return -1;
    const std::vector<ShareSlice>& series = carry.series;
    const uint64_t n = series.size();

    const ImageHeader& first = series[0].header;
    const int bitsAllocated = first.bitsAllocated == 0 ? 16 : first.bitsAllocated;
    const SharePlan plan = makeSharePlan(first.rows, first.columns, first.bitsAllocated, n, context.options.size,
                                         context.options.factor, context.options.stride);
    if (plan.fallback) addLine(report, nullptr, Outcome::targetTooSmall, plan.factor, plan.stride);
    report.factor = plan.factor;
    report.stride = plan.stride;
    const double newSpacing = plan.stride * sliceSpacingOf(series);

    // Slices held from an earlier pass serve only its factor, and only those this plan keeps are held on: what
    // the job holds is never more than the package of the pass that runs, and the one before it.
    for (uint64_t j = 0; j < n; ++j)
        if (carry.cachedFactor != plan.factor || j % static_cast<uint64_t>(plan.stride) != 0) carry.cached[j].reset();
    carry.cachedFactor = plan.factor;

    const uint64_t stride = static_cast<uint64_t>(plan.stride);
    KeptSlots slots;
    if (!groupKeptSlices(series, stride, carry.fileCount, slots)) return fail(err, cap, -1, Outcome::outOfMemory);
    ShareIdentifiers ids;
    if (drawIdentifiers(series, stride, slots, ids, report, err, cap) != 0) return -1;

    Production production{
        carry, slots.fileStart,  slots.kept, slots.results, slots.sopUids, slots.wanted, slots.reached,
        ids,   context.observer, plan,       bitsAllocated, newSpacing,    stride,       true,
        {}};
    if (produceSlots(context, input_path, production, slots, err, cap) != 0) return -1;
    reportFailedSlices(report, carry.fileCount, stride, slots);
    reportRefusedValues(report, slots.results);

    for (SlotResult& result : slots.results) {
        if (!result.made) continue;
        if (addCompressedCase(context.zip, result.entry, err, cap) != 0) return -1;
        result.entry = CompressedEntry{};
    }
    report.written = context.zip.count;
    return 0;
}

}  // namespace talvo
