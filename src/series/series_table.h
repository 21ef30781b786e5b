// The package's series table: the geometry of every image written, grouped by series, summarised in the
// report (largest series first) with one line per problem a viewer would show as a broken volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "job/job.h"

namespace talvo {

// What the table needs of one image.
struct SeriesImage {
    uint32_t rows = 0, columns = 0;
    int hasPosition = 0;
    double position[3] = {};
    int hasOrientation = 0;
    double orientation[6] = {};
    int hasPixelSpacing = 0;
    double pixelSpacing[2] = {};
    double gantryTilt = 0;  // (0018,1120) GantryDetectorTilt, 0 when absent
    uint64_t instance = 0;  // instanceKey of its SOP Instance UID
};

// Fills one row from the images of one series, given in any order (they are sorted here, along the normal of
// the first image that has an orientation). The series is a regular volume when it has at least 3 images, every
// one positioned, with one orientation, size and pixel spacing, no duplicate position, no gap, every step within
// 1 % of the median step, and no tilt.
void summariseSeries(std::vector<SeriesImage>& images, const char* modality, SeriesRow& row);

// Gathers the images of one run from any number of threads, through the observer it hands out.
class SeriesCollector {
public:
    SeriesCollector();
    SeriesCollector(const SeriesCollector&) = delete;
    SeriesCollector& operator=(const SeriesCollector&) = delete;

    const FileObserver* observer() const noexcept { return &observer_; }
    // One finished file; `group` sets split frames apart from the rest of their series. Never fails: an image
    // that cannot be read or stored is left out of the table.
    void add(const uint8_t* data, size_t size, const char* group) noexcept;
    // Sets seriesTotal and seriesTable, largest series first.
    void fill(JobReport& report) noexcept;

private:
    struct Series {
        std::string key;
        char modality[17] = {};
        std::vector<SeriesImage> images;
    };
    FileObserver observer_;
    std::mutex mutex_;
    std::vector<Series> series_;
};

// The table as report lines: one per series, then one per problem, indented. Returns the length written
// (cut to cap and terminated).
size_t formatSeriesTable(const JobReport& report, char* out, size_t cap) noexcept;

// The table as JSON members: "series_total":n,"series_table":[{...},...] (no braces around). Returns the length
// written, or 0 when it does not fit.
size_t formatSeriesJson(const JobReport& report, char* out, size_t cap) noexcept;

}  // namespace talvo
