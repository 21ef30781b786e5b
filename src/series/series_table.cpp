// Series table: images grouped by SeriesInstanceUID (split frames by their source as well), sorted along the
// slice normal, and measured for what breaks a volume in a viewer: gaps, duplicates, mixed geometry.
#include "series/series_table.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/format_check.h"
#include "base/text.h"
#include "dicom/element_text.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "dicom/number_text.h"

namespace talvo {

namespace {

// Positions closer than this along the normal are one position.
constexpr double kSamePosition = 1e-3;
// Orientation cosines and pixel spacings that differ by less are equal (DS values written with few digits).
constexpr double kSameGeometry = 1e-4;

// Bridges the plain function pointer in the observer to the member function: owner is the
// collector's own `this`, set in its constructor, so the cast holds only for an observer built
// there.
void observe(void* owner, const uint8_t* data, size_t size, const char* group) noexcept {
    static_cast<SeriesCollector*>(owner)->add(data, size, group);
}

bool near(const double* a, const double* b, int n, double tolerance) noexcept {
    for (int i = 0; i < n; ++i)
        if (std::fabs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// Appends formatted text at *used, keeping it terminated and within cap.
[[gnu::format(TALVO_PRINTF_FORMAT, 4, 5)]] void put(char* out, size_t cap, size_t& used, const char* fmt,
                                                    ...) noexcept {
    // One byte stays reserved for the terminator. Once used reaches cap - 1, later calls return at
    // once, so callers can chain calls without checking for room.
    if (!out || used + 1 >= cap) return;
    va_list a;
    va_start(a, fmt);
    const int n = std::vsnprintf(out + used, cap - used, fmt, a);
    va_end(a);
    // After a formatting error the bytes from used on are unspecified, so the text is cut back to
    // where it ended before.
    if (n < 0) {
        out[used] = '\0';
        return;
    }
    // vsnprintf returns the length it wanted, not what it wrote. With cap 10, used 6 and n 7,
    // three characters fit and used becomes 9, the terminator's index, which marks the buffer as
    // full.
    used = size_t(n) < cap - used ? used + size_t(n) : cap - 1;
}

// A finite number for JSON; a non-finite one would make the body unreadable.
double finite(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// Sorts the caller's vector in place, and all later steps index into that order. The row is reset
// first, so an early return leaves zero counts and volume unset instead of old values.
void summariseSeries(std::vector<SeriesImage>& images, const char* modality, SeriesRow& row) {
    row = SeriesRow{};
    copyText(row.modality, sizeof row.modality, modality);
    row.images = int(images.size());
    if (images.empty()) return;

    // The first image with an orientation sets the normal for the whole series; without one,
    // slices are taken to lie along z. Images oriented differently are still projected on this
    // normal and counted as mixed below.
    double normal[3] = {0, 0, 1};
    for (const SeriesImage& im : images) {
        if (!im.hasOrientation) continue;
        sliceNormal(im.orientation, normal);
        break;
    }
    // Position projected on the normal: with normal (0, 0, 1), a position of (10, 20, 35) gives
    // 35.
    auto key = [&](const SeriesImage& im) {
        return normal[0] * im.position[0] + normal[1] * im.position[1] + normal[2] * im.position[2];
    };
    // Positioned images in slice order, the others after them as they came.
    std::stable_sort(images.begin(), images.end(), [&](const SeriesImage& a, const SeriesImage& b) {
        // Two images without a position compare equal, so the stable sort keeps their arrival
        // order. Putting them last makes the positioned images a prefix, which the distance loop
        // relies on.
        if (a.hasPosition != b.hasPosition) return a.hasPosition > b.hasPosition;
        return a.hasPosition && key(a) < key(b);
    });

    const SeriesImage& first = images.front();
    // Taken after the sort: index 2 for both four and five images.
    row.middleImage = images[images.size() / 2].instance;
    row.rows = int(first.rows);
    row.columns = int(first.columns);
    row.hasPixelSpacing = first.hasPixelSpacing;
    row.pixelSpacing[0] = first.pixelSpacing[0];
    row.pixelSpacing[1] = first.pixelSpacing[1];
    // Deviations are counted against the first image in slice order, not the majority: if that
    // image is the odd one among 20, the count is 19. Having a value where the first has none, or
    // the reverse, also counts as different.
    for (const SeriesImage& im : images) {
        if (im.rows != first.rows || im.columns != first.columns) row.mixedSize += 1;
        if (im.hasOrientation != first.hasOrientation ||
            (im.hasOrientation && !near(im.orientation, first.orientation, 6, kSameGeometry)))
            row.mixedOrientation += 1;
        if (im.hasPixelSpacing != first.hasPixelSpacing ||
            (im.hasPixelSpacing && !near(im.pixelSpacing, first.pixelSpacing, 2, kSameGeometry)))
            row.mixedPixelSpacing += 1;
        if (!im.hasPosition) row.noPosition += 1;
        if (std::fabs(im.gantryTilt) > kSameGeometry) {
            // Tested before the count goes up, so the angle kept is that of the first tilted image
            // in slice order.
            if (row.gantryTilt == 0) row.gantryTiltAngle = im.gantryTilt;
            row.gantryTilt += 1;
        }
    }

    // Distances between neighbours in slice order; a zero distance is a duplicate position.
    const size_t positioned = images.size() - size_t(row.noPosition);
    std::vector<double> steps;
    std::vector<size_t> after;  // index of the image before each step
    // The sort makes d non-negative here. Keys 0, 0, 5 give one duplicate and the single step 5
    // with after = 1; leaving the zero out keeps duplicates from pulling the median down.
    for (size_t i = 1; i < positioned; ++i) {
        const double d = key(images[i]) - key(images[i - 1]);
        if (d <= kSamePosition) {
            row.duplicates += 1;
            continue;
        }
        steps.push_back(d);
        after.push_back(i - 1);
    }
    row.distances = int(steps.size());
    const bool sameGeometry = row.mixedOrientation == 0 && row.mixedSize == 0 && row.mixedPixelSpacing == 0;
    // With no step there is no median to index or divide by. The counts so far stay in the row,
    // and volume stays false.
    if (steps.empty()) return;
    // A copy is sorted because steps must stay parallel to after.
    std::vector<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    row.spacingMedian = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    row.spacingMin = sorted.front();
    row.spacingMax = sorted.back();
    const double median = row.spacingMedian;
    for (size_t i = 0; i < steps.size(); ++i) {
        const double d = steps[i];
        // With a median of 5, a step of 15 is a gap: 15 / 5 rounds to 3, so 2 slices are missing.
        // The median is used because a few wide gaps hardly shift it. Gaps are not counted as
        // uneven as well; that is for steps such as 5.6 or 4.
        if (d > 1.5 * median) {
            if (row.gaps == 0) {
                // One-based for the reader: the number of the last slice before the gap. Steps run
                // in slice order, so this is the lowest gap along the normal.
                row.gapAfter = int(after[i]) + 1;
                row.gapAt = key(images[after[i]]);
            }
            row.gaps += 1;
            const long missing = std::lround(d / median) - 1;
            row.gapMissing += missing > 0 ? int(std::min<long>(missing, 1 << 20)) : 1;
        } else if (std::fabs(d - median) > 0.1 * median) {
            row.uneven += 1;
        }
    }

    // Tilt: a step between neighbours that moves across the slice plane as well as along its normal (a gantry-tilted
    // CT), by more than 1 % of the median step.
    const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    // A zero normal would make the division below fail, so the tilt check is skipped for it.
    for (size_t i = 0; i < steps.size() && length > 0; ++i) {
        const SeriesImage& a = images[after[i]];
        const SeriesImage& b = images[after[i] + 1];
        double across = 0;
        for (int k = 0; k < 3; ++k) {
            // What remains of the displacement once its part along the normal is removed; dividing
            // by the squared length allows for a normal that is not of unit length. With normal
            // (0, 0, 1) and a move of (0, 1, 5), the step is 5 and (0, 1, 0) remains: 1 mm across,
            // above the limit of 0.05.
            const double off = (b.position[k] - a.position[k]) - steps[i] * normal[k] / (length * length);
            across += off * off;
        }
        if (std::sqrt(across) > 0.01 * median) row.tilt += 1;
    }

    // Stricter than the 10 % used for uneven: a step of 5.2 against a median of 5 is not reported
    // as uneven, yet it rules out a regular volume.
    bool evenSteps = true;
    for (double d : steps) evenSteps = evenSteps && std::fabs(d - median) <= 0.01 * median;
    row.volume = row.images >= 3 && row.noPosition == 0 && sameGeometry && row.duplicates == 0 && row.gaps == 0 &&
                 evenSteps && row.tilt == 0 && row.gantryTilt == 0;
}

// The observer holds this object's address, so the collector must stay in place and outlive
// whoever calls the observer.
SeriesCollector::SeriesCollector() {
    observer_.seen = observe;
    observer_.owner = this;
}

// May be called from several threads: parsing works on locals, and the lock covers just the lookup
// and the insertion. Data that does not read as DICOM is ignored.
void SeriesCollector::add(const uint8_t* data, size_t size, const char* group) noexcept {
    ImageHeader h;
    if (readImageHeader(data, size, h) != 0 || !h.isDicom) return;
    SeriesImage im;
    im.rows = h.rows;
    im.columns = h.columns;
    im.hasPosition = h.hasImagePosition;
    std::memcpy(im.position, h.imagePosition, sizeof im.position);
    im.hasOrientation = h.hasImageOrientation;
    std::memcpy(im.orientation, h.imageOrientation, sizeof im.orientation);
    im.hasPixelSpacing = h.hasPixelSpacing;
    std::memcpy(im.pixelSpacing, h.pixelSpacing, sizeof im.pixelSpacing);
    char tilt[32];
    double angle = 0;
    // The tilt is set only from text that parses to one finite number, so a NaN or infinity cannot
    // reach the comparisons or the report.
    if (readTopLevelText(data, size, 0x0018, 0x1120, tilt, sizeof tilt) &&
        parseDecimals(reinterpret_cast<const uint8_t*>(tilt), uint32_t(std::strlen(tilt)), &angle, 1) == 1 &&
        std::isfinite(angle))
        im.gantryTilt = angle;
    im.instance = instanceKey(h.sopInstanceUid);
    char modality[17];
    readTopLevelText(data, size, 0x0008, 0x0060, modality, sizeof modality);
    // Running out of memory costs the table an image, not the job: the exception must not leave
    // this noexcept function.
    try {
        // Frames split from different sources may share a series UID; adding the group keeps them
        // in separate rows. The separator is a control character, which a valid UID does not
        // contain.
        std::string key = h.seriesInstanceUid;
        if (group) key.append("\x1f").append(group);
        std::lock_guard<std::mutex> lock(mutex_);
        // Searched from the newest series back, since neighbouring files often belong to the same
        // series.
        auto it = std::find_if(series_.rbegin(), series_.rend(), [&](const Series& s) { return s.key == key; });
        Series* s = it != series_.rend() ? &*it : nullptr;
        if (!s) {
            series_.emplace_back();
            s = &series_.back();
            s->key = std::move(key);
            copyText(s->modality, sizeof s->modality, modality);
        }
        s->images.push_back(im);
    } catch (...) {}
}

// Call it once the files have been added, as runPass does after finalising the package. The lock
// is held throughout because summarising reorders the stored images.
void SeriesCollector::fill(JobReport& report) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts all series, including those beyond the table's rows, so that the formatters can tell
    // how many are left out.
    report.seriesTotal = int(series_.size());
    for (SeriesRow& row : report.seriesTable) row = SeriesRow{};
    // Pointers are sorted instead of the series themselves. The largest come first and so get the
    // limited rows; equal sizes keep their order of arrival.
    std::vector<Series*> order;
    try {
        for (Series& s : series_) order.push_back(&s);
        std::stable_sort(order.begin(), order.end(),
                         [](const Series* a, const Series* b) { return a->images.size() > b->images.size(); });
        for (size_t i = 0; i < order.size() && i < size_t(kMaxSeriesRows); ++i)
            summariseSeries(order[i]->images, order[i]->modality, report.seriesTable[i]);
    } catch (...) {
        // A half-filled table would pass for a full result, so a failure clears the rows and the
        // total together.
        report.seriesTotal = 0;
        for (SeriesRow& row : report.seriesTable) row = SeriesRow{};
    }
}

// Returns the length without the terminator. Text that does not fit is cut, and the shortened
// table is still returned.
size_t formatSeriesTable(const JobReport& report, char* out, size_t cap) noexcept {
    size_t used = 0;
    if (out && cap) out[0] = '\0';
    const int shown = std::min(report.seriesTotal, kMaxSeriesRows);
    for (int i = 0; i < shown; ++i) {
        const SeriesRow& r = report.seriesTable[i];
        put(out, cap, used, "序列 %d：%s，%d 幅，%d×%d", i + 1, r.modality[0] ? r.modality : "未知类型", r.images,
            r.columns, r.rows);
        // Column spacing goes first, to match the columns×rows order just printed; DICOM stores
        // the row spacing first.
        if (r.hasPixelSpacing) put(out, cap, used, "，像素 %.4g×%.4g mm", r.pixelSpacing[1], r.pixelSpacing[0]);
        if (r.distances > 0)
            put(out, cap, used, "，层距 %.4g mm（%.4g–%.4g）", r.spacingMedian, r.spacingMin, r.spacingMax);
        put(out, cap, used, "%s\n", r.volume ? "；规则体数据" : "；不是规则体数据");
        if (r.gaps)
            put(out, cap, used, "  缺层：%d 处，约缺 %d 层；第一处在第 %d 层之后（%.1f mm）\n", r.gaps, r.gapMissing,
                r.gapAfter, r.gapAt);
        if (r.uneven) put(out, cap, used, "  层距不均：%d 处偏离中位数一成以上\n", r.uneven);
        if (r.duplicates) put(out, cap, used, "  位置重复：%d 幅\n", r.duplicates);
        if (r.mixedOrientation || r.mixedSize || r.mixedPixelSpacing) {
            put(out, cap, used, "  几何不一：");
            // Stays empty until a part has been printed, so the comma appears only between parts.
            const char* sep = "";
            if (r.mixedOrientation) put(out, cap, used, "%s方向不同 %d 幅", sep, r.mixedOrientation), sep = "，";
            if (r.mixedSize) put(out, cap, used, "%s尺寸不同 %d 幅", sep, r.mixedSize), sep = "，";
            if (r.mixedPixelSpacing) put(out, cap, used, "%s像素间距不同 %d 幅", sep, r.mixedPixelSpacing);
            put(out, cap, used, "\n");
        }
        if (r.noPosition) put(out, cap, used, "  缺少位置：%d 幅\n", r.noPosition);
        if (r.tilt || r.gantryTilt) {
            put(out, cap, used, "  倾斜：");
            if (r.tilt) put(out, cap, used, "%d 处相邻层偏离层法向超过层距的 1%%", r.tilt);
            if (r.gantryTilt)
                put(out, cap, used, "%s机架倾角 %.4g°（%d 幅）", r.tilt ? "；" : "", r.gantryTiltAngle, r.gantryTilt);
            put(out, cap, used, "\n");
        }
    }
    if (report.seriesTotal > shown) put(out, cap, used, "另有 %d 个序列未列出\n", report.seriesTotal - shown);
    return used;
}

// Writes two members without enclosing braces, for the caller to place inside a JSON object.
size_t formatSeriesJson(const JobReport& report, char* out, size_t cap) noexcept {
    size_t used = 0;
    if (!out || !cap) return 0;
    out[0] = '\0';
    const int shown = std::max(0, std::min(report.seriesTotal, kMaxSeriesRows));
    put(out, cap, used, "\"series_total\":%d,\"series_table\":[", report.seriesTotal);
    for (int i = 0; i < shown; ++i) {
        const SeriesRow& r = report.seriesTable[i];
        // Modality is a CS value: upper-case letters, digits, space and underscore; anything else is dropped.
        char modality[17];
        size_t m = 0;
        // The filter leaves no quote, backslash or control character, so the value needs no
        // escaping: MR"x comes out as MR.
        for (size_t k = 0; k < sizeof r.modality && r.modality[k] && m + 1 < sizeof modality; ++k) {
            const char c = r.modality[k];
            if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_') modality[m++] = c;
        }
        modality[m] = '\0';
        put(out, cap, used,
            "%s{\"modality\":\"%s\",\"images\":%d,\"rows\":%d,\"columns\":%d,\"pixel_spacing\":", i ? "," : "",
            modality, r.images, r.rows, r.columns);
        // Here the stored order is kept, row spacing first, unlike in the text table.
        if (r.hasPixelSpacing)
            put(out, cap, used, "[%.6g,%.6g]", finite(r.pixelSpacing[0]), finite(r.pixelSpacing[1]));
        else
            put(out, cap, used, "null");
        put(out, cap, used,
            ",\"spacing_median\":%.6g,\"spacing_min\":%.6g,\"spacing_max\":%.6g,\"gaps\":%d,\"gap_missing\":%d,"
            "\"gap_after\":%d,\"gap_at\":%.6g,\"uneven\":%d,\"duplicates\":%d,\"mixed_orientation\":%d,"
            "\"mixed_size\":%d,\"mixed_pixel_spacing\":%d,\"no_position\":%d,\"tilt\":%d,\"gantry_tilt\":%d,"
            "\"gantry_tilt_angle\":%.6g,\"volume\":%s}",
            finite(r.spacingMedian), finite(r.spacingMin), finite(r.spacingMax), r.gaps, r.gapMissing, r.gapAfter,
            finite(r.gapAt), r.uneven, r.duplicates, r.mixedOrientation, r.mixedSize, r.mixedPixelSpacing, r.noPosition,
            r.tilt, r.gantryTilt, finite(r.gantryTiltAngle), r.volume ? "true" : "false");
    }
    put(out, cap, used, "]");
    // Cut JSON is useless, so it is reported as 0, unlike the text table. put leaves used at cap -
    // 1 when it truncates; text that fills the buffer exactly ends there too and also gives 0, so
    // cap needs one byte beyond text and terminator.
    return used + 1 < cap ? used : 0;
}

}  // namespace talvo
