// Share pipeline: a collection pass that keeps one header per usable grayscale slice, the series choice, order
// and size plan, and a production pass that reduces the kept slices and writes them in sorted order.
#include "share/share_pipeline.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/text.h"
#include "dicom/multi_frame.h"
#include "input/input_walker.h"
#include "platform/threads.h"
#include "repair/repair_file.h"
#include "repair/splitter.h"
#include "share/slice_reduction.h"
#include "share/uid_factory.h"

namespace talvo {
namespace {

constexpr size_t kFileErrorCapacity = 192;
constexpr size_t kInitialSlices = 4096;
constexpr int kMaxAutoFactor = 16;
constexpr uint64_t kMinKeptSlices = 12;
constexpr uint64_t kOtherBytesPerFile = 4096;
constexpr char kNoRandomMessage[] = "无法从系统取得随机数，未生成分享包";

// A kept slice's detail line: slices are named by their place in the series, never by a file's name, since
// this report is meant to be passed on. The reason is shown clean.
void appendSliceLine(JobReport& report, uint64_t place, const char* lead, const char* reason) noexcept {
    char shownReason[displayCapacity(kFileErrorCapacity)];
    displayName(reason, shownReason, sizeof shownReason);
    appendDetail(report, "第 %llu 层：%s%s", static_cast<unsigned long long>(place + 1), lead, shownReason);
}

template <typename T>
int order(T a, T b) noexcept {
    return a < b ? -1 : b < a ? 1 : 0;
}

// What the collection pass builds: one entry per usable slice, and the number of candidates seen.
struct Collection {
    std::vector<ShareSlice>& table;
    uint32_t fileCount = 0;
    bool outOfMemory = false;
};

// The collection pass's file handler: one header per usable grayscale slice. The walk names the file in
// context.fileName by its place in the archive, never by its name.
int collectFile(JobContext& context, const uint8_t* data, size_t size, int, char* err, size_t cap) {
    Collection& c = *static_cast<Collection*>(context.handlerState);
    JobReport& report = context.report;
    const char* shown = context.fileName ? context.fileName : "";
    const uint32_t ordinal = c.fileCount++;
    ImageHeader header;
    if (readImageHeader(data, size, header) != 0 || !header.isDicom) {
        appendDetail(report, "%s：不是可读的 DICOM 文件，已略过", shown);
        return 0;
    }
    if (skipMediaDirectory(report, header, shown)) return 0;
    char reason[kFileErrorCapacity] = {};
    const int splittable = header.numberOfFrames > 1 ? isSplittable(header, reason, sizeof reason) : 0;
    if (!isGrayscale(header)) {
        report.skipped_color += 1;
        appendDetail(report, "%s：彩色图像已跳过", shown);
        return 0;
    }
    try {
        if (splittable == 1) {
            MultiFrameInfo info;
            if (analyzeMultiFrame(data, size, header, info, reason, sizeof reason) != 0) {
                report.skipped_multiframe += 1;
                char shownReason[displayCapacity(kFileErrorCapacity)];
                displayName(reason, shownReason, sizeof shownReason);
                appendDetail(report, "%s：多帧拆分失败：%s", shown, shownReason);
                return 0;
            }
            report.split_files += 1;
            report.expanded_frames += static_cast<int>(info.numberOfFrames);
            for (uint32_t i = 0; i < info.numberOfFrames; ++i) {
                ShareSlice& slice = c.table.emplace_back();
                slice.fileOrdinal = ordinal;
                slice.frameNumber = i;
                deriveFrameHeader(header, info, i, slice.header);
                slice.sortKey = shareSortKey(slice.header);
            }
            appendDetail(report, "多帧文件已拆成 %u 层（%s）", info.numberOfFrames, framePositionsText(info.positions));
        } else if (header.numberOfFrames > 1) {
            report.skipped_multiframe += 1;
            char shownReason[displayCapacity(kFileErrorCapacity)];
            displayName(reason, shownReason, sizeof shownReason);
            appendDetail(report, "%s：多帧文件已跳过：%u 帧（%s）", shown, header.numberOfFrames, shownReason);
        } else if (header.rows == 0 || header.columns == 0) {
            return fail(err, cap, -1, "缺少 Rows/Columns");
        } else {
            ShareSlice& slice = c.table.emplace_back();
            slice.fileOrdinal = ordinal;
            slice.header = header;
            slice.sortKey = shareSortKey(header);
        }
    } catch (const std::bad_alloc&) {
        c.outOfMemory = true;
        return fail(err, cap, -1, "内存不足");
    }
    return 0;
}

// Collection pass: the slice table and the number of candidates, through the walk every job uses.
// -1 with the message in err.
int collectSlices(JobContext& context, const char* path, std::vector<ShareSlice>& table, uint32_t& fileCount,
                  char* err, size_t cap) {
    try {
        table.reserve(kInitialSlices);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, "内存不足");
    }
    Collection collection{table};
    // The table is filled in walk order, so this pass handles its files one after another.
    const JobOptions options = context.options;
    const FileHandler handler = context.handleFile;
    context.options.workers = 1;
    context.handleFile = collectFile;
    context.handlerState = &collection;
    const int rc = walkArchive(context, path, err, cap);
    context.options = options;
    context.handleFile = handler;
    context.handlerState = nullptr;
    if (rc != 0) return -1;
    if (collection.outOfMemory) return fail(err, cap, -1, "内存不足");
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

// The images wait for the end of the pass: hold only their bytes, not the writer's doubled capacity, and let the
// writer's buffer serve the next slice.
OwnedBytes heldCopy(OwnedBytes image) noexcept {
    if (!image.data || image.length == 0) return image;
    BytePtr exact(static_cast<uint8_t*>(std::malloc(image.length)));
    if (!exact) return image;
    std::memcpy(exact.get(), image.data.get(), image.length);
    image.data = std::move(exact);
    return image;
}

// What the production pass works with: the plan, and the kept slices grouped by the file they come from.
struct Production {
    JobReport& report;
    const std::vector<ShareSlice>& series;
    const std::vector<uint32_t>& fileStart;
    const std::vector<uint32_t>& kept;
    std::vector<OwnedBytes>& images;
    const ShareIdentifiers& ids;
    SharePlan plan;
    int bitsAllocated;
    double newSpacing;
    uint64_t stride;
    uint32_t fileCount;
    uint32_t* refused;    // per kept attribute: slices whose value broke its VR
    uint8_t* refusedAs;   // and what was done with it
    uint32_t ordinal = 0;
    bool noRandom = false;  // the random source failed: the package must not be written
};

// The production pass's file handler: reduces the file's kept slices into their output slots. A failed
// slice is counted and named by its place in the series.
int produceFile(JobContext& context, const uint8_t* data, size_t size, int, char*, size_t) {
    Production& p = *static_cast<Production*>(context.handlerState);
    JobReport& report = p.report;
    const uint32_t fileOrdinal = p.ordinal++;
    if (p.noRandom) return 0;
    if (fileOrdinal >= p.fileCount || p.fileStart[fileOrdinal] == p.fileStart[fileOrdinal + 1]) return 0;
    ImageHeader header;
    if (readImageHeader(data, size, header) != 0) return 0;

    MultiFrameInfo info;
    bool analysed = false;
    for (uint32_t k = p.fileStart[fileOrdinal]; k < p.fileStart[fileOrdinal + 1]; ++k) {
        const uint64_t j = p.kept[k];
        const ShareSlice& slice = p.series[j];
        char reason[kFileErrorCapacity] = {};
        const uint8_t* sliceData = data;
        size_t sliceSize = size;
        const ImageHeader* sliceHeader = &header;
        OwnedBytes frame;
        ImageHeader frameHeader;
        if (slice.frameNumber != kSingleFrame) {
            if (!analysed) {
                if (analyzeMultiFrame(data, size, header, info, reason, sizeof reason) != 0) {
                    report.failed += 1;
                    appendSliceLine(report, j, "多帧拆分失败：", reason);
                    break;
                }
                analysed = true;
            }
            if (extractFrame(data, size, header, info, slice.frameNumber, frame, reason, sizeof reason) != 0 ||
                readImageHeader(frame.data.get(), frame.length, frameHeader) != 0) {
                if (!reason[0]) copyText(reason, sizeof reason, "不是 DICOM 文件");
                report.failed += 1;
                appendSliceLine(report, j, "", reason);
                continue;
            }
            sliceData = frame.data.get();
            sliceSize = frame.length;
            sliceHeader = &frameHeader;
        }

        char sopUid[80];
        if (newUid(sopUid, sizeof sopUid) != 0) {
            p.noRandom = true;
            return 0;
        }
        double position[3] = {};
        const bool hasPosition = sliceHeader->hasImageOrientation && sliceHeader->hasImagePosition &&
                                 sliceHeader->hasPixelSpacing;
        if (hasPosition) blockCentrePosition(*sliceHeader, p.plan.factor, position);
        OwnedBytes image;
        ShareSliceOutcome outcome;
        const uint64_t slot = j / p.stride;
        if (reduceSlice(sliceData, sliceSize, *sliceHeader, p.plan.factor, p.bitsAllocated, p.ids, sopUid,
                        hasPosition, position, p.newSpacing, image, reason, sizeof reason,
                        static_cast<int32_t>(slot < INT32_MAX ? slot + 1 : INT32_MAX), &outcome) != 1) {
            report.failed += 1;
            appendSliceLine(report, j, "", reason);
            continue;
        }
        for (size_t a = 0; a < kShareAttributeCount; ++a) {
            if (!outcome.rejected[a]) continue;
            p.refused[a] += 1;
            p.refusedAs[a] |= outcome.rejected[a];
        }
        p.images[slot] = heldCopy(std::move(image));
    }
    return 0;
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

int buildSharePackage(JobContext& context, const char* input_path, char* err, size_t cap) {
    JobReport& report = context.report;

    std::vector<ShareSlice> series;
    uint32_t fileCount = 0;
    {
        std::vector<ShareSlice> table;
        if (collectSlices(context, input_path, table, fileCount, err, cap) != 0) return -1;
        if (table.empty()) return fail(err, cap, -1, "压缩包里没有可用的灰度 DICOM");
        if (!chooseSeries(table, series)) return fail(err, cap, -1, "内存不足");
    }
    const uint64_t n = series.size();
    report.series = 1;
    report.series_slices = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (!sortShareSlices(series)) return fail(err, cap, -1, "内存不足");

    const ImageHeader& first = series[0].header;
    const int bitsAllocated = first.bitsAllocated == 0 ? 16 : first.bitsAllocated;
    const SharePlan plan = makeSharePlan(first.rows, first.columns, first.bitsAllocated, n, context.options.size,
                                         context.options.factor, context.options.stride);
    if (plan.fallback)
        appendDetail(report, "目标体积太小，已用最大降采样（%d×，每 %d 层取 1 层）", plan.factor, plan.stride);
    report.factor = plan.factor;
    report.stride = plan.stride;
    const double newSpacing = plan.stride * sliceSpacingOf(series);

    // Kept slices grouped by file, each group in sorted order, with their output slots.
    const uint64_t stride = static_cast<uint64_t>(plan.stride);
    const uint64_t slotCount = (n + stride - 1) / stride;
    std::vector<uint32_t> fileStart, kept;
    std::vector<OwnedBytes> images;
    try {
        fileStart.assign(uint64_t{fileCount} + 2, 0);
        kept.resize(slotCount);
        images.resize(slotCount);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, "内存不足");
    }
    for (uint64_t i = 0; i < n; i += stride) fileStart[series[i].fileOrdinal + 1] += 1;
    for (uint64_t f = 1; f < fileStart.size(); ++f) fileStart[f] += fileStart[f - 1];
    {
        std::vector<uint32_t> fill(fileStart.begin(), fileStart.end() - 1);
        for (uint64_t i = 0; i < n; i += stride) kept[fill[series[i].fileOrdinal]++] = static_cast<uint32_t>(i);
    }

    ShareIdentifiers ids;
    if (newUid(ids.studyUid, sizeof ids.studyUid) != 0 || newUid(ids.seriesUid, sizeof ids.seriesUid) != 0 ||
        newPatientId(ids.patientId, sizeof ids.patientId) != 0 ||
        newUid(ids.frameOfReferenceUid, sizeof ids.frameOfReferenceUid) != 0)
        return fail(err, cap, -1, "%s", kNoRandomMessage);
    // We do not clean pixels: when any kept slice may show text in them, the package does not claim identity removed.
    for (uint64_t i = 0; i < n; i += stride) ids.burnedInAnnotation |= series[i].header.burnedInAnnotation != 0;
    if (ids.burnedInAnnotation)
        appendDetail(report, "%s", "部分图像标记为含有烧录文字（BurnedInAnnotation = YES）：像素中可能显示患者姓名等"
                                   "信息，本程序不清除像素中的文字，分享前请逐层检查");
    uint32_t refused[kShareAttributeCount] = {};
    uint8_t refusedAs[kShareAttributeCount] = {};

    // The production pass walks the archive again, the same way, so that the candidates come in the same
    // order; the walk's own counts and lines were made by the collection pass and go to a scratch report.
    Production production{report, series, fileStart, kept, images, ids, plan, bitsAllocated, newSpacing, stride,
                          fileCount, refused, refusedAs};
    auto scratch = std::make_unique<JobContext>();
    scratch->options = context.options;
    scratch->options.workers = 1;
    scratch->handleFile = produceFile;
    scratch->handlerState = &production;
    if (walkArchive(*scratch, input_path, err, cap) != 0) return -1;
    scratch.reset();
    if (production.noRandom) return fail(err, cap, -1, "%s", kNoRandomMessage);
    // One line per attribute for the whole package: neither the value nor a file name, only how many slices.
    for (size_t a = 0; a < kShareAttributeCount; ++a) {
        if (!refused[a]) continue;
        const ShareAttribute& at = kShareAttributes[a];
        const char* action = refusedAs[a] == kShareValueEmptied   ? "留空"
                             : refusedAs[a] == kShareValueLeftOut ? "略去"
                                                                  : "略去或留空";
        appendDetail(report, "%s (%04X,%04X)：%u 层的值不符合 %s 格式，已%s", at.keyword, at.group, at.element,
                     refused[a], at.vr, action);
    }

    // The held images are compressed on all processors, each freed once compressed, and written in order.
    std::vector<CompressedEntry> compressed;
    std::vector<char> held;
    try {
        compressed.resize(images.size());
        held.assign(images.size(), 0);
    } catch (...) {
        return fail(err, cap, -1, "内存不足");
    }
    for (size_t i = 0; i < images.size(); ++i) held[i] = images[i].data ? 1 : 0;
    platform::runParallel(images.size(), platform::hardwareThreads(), [&](size_t i) {
        if (!held[i]) return;
        if (context.observer)
            context.observer->seen(context.observer->owner, images[i].data.get(), size_t(images[i].length), nullptr);
        // A failed one stays empty, and writing it below fails with the entry's name.
        if (!compressEntry(images[i].data.get(), images[i].length, compressed[i])) compressed[i] = CompressedEntry{};
        images[i] = OwnedBytes{};
    });
    for (size_t i = 0; i < images.size(); ++i) {
        if (!held[i]) continue;
        if (addCompressedCase(context.zip, compressed[i], err, cap) != 0) return -1;
        compressed[i] = CompressedEntry{};
    }
    report.written = context.zip.count;
    return 0;
}

}  // namespace talvo
