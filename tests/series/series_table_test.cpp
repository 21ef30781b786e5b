// The series table: gaps, duplicates, mixed geometry and missing positions in one series, tilt, the volume
// verdict and the status JSON. Whole jobs' tables are tested in tests/runner/series_job_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "series/series_table.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/series_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Builds n parallel slices facing along z: the row axis is x and the column axis is y, so the
// slice normal is z and slice i lies at z = i * spacing. Index order is therefore spatial order,
// which lets a test damage images[k] and know where the table must place the fault.
std::vector<SeriesImage> axial(int n, double spacing) {
    std::vector<SeriesImage> images(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SeriesImage& im = images[size_t(i)];
        im.rows = im.columns = 512;
        im.hasPosition = 1;
        im.position[0] = -60;
        im.position[1] = -60;
        im.position[2] = i * spacing;
        im.hasOrientation = 1;
        const double o[6] = {1, 0, 0, 0, 1, 0};
        std::memcpy(im.orientation, o, sizeof o);
        im.hasPixelSpacing = 1;
        im.pixelSpacing[0] = im.pixelSpacing[1] = 0.25;
    }
    return images;
}

// Puts the row in slot 0 and returns the formatted text. A total above the number of slots makes
// the formatter add its note about series left out. The return builds a string from the buffer, so
// it relies on the formatter ending the text with a null.
std::string tableText(const SeriesRow& row, int total = 1) {
    auto report = std::make_unique<JobReport>();
    report->seriesTotal = total;
    report->seriesTable[0] = row;
    char text[4096];
    formatSeriesTable(*report, text, sizeof text);
    return text;
}

// Counts newlines, so a line is counted only if the formatter ends it with one.
int lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

TEST(SeriesTable, CleanCbctGivesOneLine) {
    std::vector<SeriesImage> images = axial(450, 0.25);
    // The fixed seed repeats the same shuffle on each run, so a failure can be reproduced.
    std::shuffle(images.begin(), images.end(), std::mt19937(7));  // the order of the package does not matter
    SeriesRow row;
    summariseSeries(images, "CT", row);
    EXPECT_EQ(row.images, 450);
    // Distances lie between neighbours, so 450 images give 449.
    EXPECT_EQ(row.distances, 449);
    EXPECT_DOUBLE_EQ(row.spacingMedian, 0.25);
    EXPECT_NEAR(row.spacingMin, 0.25, 1e-9);
    EXPECT_NEAR(row.spacingMax, 0.25, 1e-9);
    EXPECT_EQ(row.gaps + row.uneven + row.duplicates + row.mixedOrientation + row.mixedSize + row.mixedPixelSpacing +
                  row.noPosition,
              0);
    const std::string text = tableText(row);
    EXPECT_EQ(lines(text), 1) << text;
    EXPECT_EQ(text, "序列 1：CT，450 幅，512×512，像素 0.25×0.25 mm，层距 0.25 mm（0.25–0.25）；规则体数据\n");
    EXPECT_EQ(row.volume, 1);
}

// Each damage gives its own problem line and nothing else.
TEST(SeriesTable, EachProblemIsFoundAndReported) {
    // The damage lambdas capture nothing and so convert to plain function pointers. The member
    // pointer lets one loop read a different counter of the row for each case.
    struct Case {
        const char* name;
        void (*damage)(std::vector<SeriesImage>&);
        const char* line;
        int SeriesRow::*field;
        int expected;
    };
    // For the three removed slices, images 0 to 99 remain before the hole, so the last of them is
    // the 100th, at 99 * 0.25 = 24.75 mm, printed as 24.8. The step over the hole is 1.0 mm, four
    // normal steps, hence three missing. The shifted slice changes the distances on both its
    // sides, to 0.30 and 0.20 mm; both are 20 % off the median, so one moved slice counts as two
    // uneven steps.
    const Case cases[] = {
        {"three slices removed", [](std::vector<SeriesImage>& v) { v.erase(v.begin() + 100, v.begin() + 103); },
         "  缺层：1 处，约缺 3 层；第一处在第 100 层之后（24.8 mm）\n", &SeriesRow::gapMissing, 3},
        {"one slice duplicated", [](std::vector<SeriesImage>& v) { v.push_back(v[40]); }, "  位置重复：1 幅\n",
         &SeriesRow::duplicates, 1},
        {"one slice of another size", [](std::vector<SeriesImage>& v) { v[7].rows = v[7].columns = 256; },
         "  几何不一：尺寸不同 1 幅\n", &SeriesRow::mixedSize, 1},
        {"one slice tilted", [](std::vector<SeriesImage>& v) { v[9].orientation[4] = 0.95; },
         "  几何不一：方向不同 1 幅\n", &SeriesRow::mixedOrientation, 1},
        {"one slice of other pixel spacing", [](std::vector<SeriesImage>& v) { v[3].pixelSpacing[1] = 0.3; },
         "  几何不一：像素间距不同 1 幅\n", &SeriesRow::mixedPixelSpacing, 1},
        // The last two: two in the middle would leave a gap among the others, which is reported as well.
        {"two slices without a position",
         [](std::vector<SeriesImage>& v) { v[198].hasPosition = v[199].hasPosition = 0; }, "  缺少位置：2 幅\n",
         &SeriesRow::noPosition, 2},
        {"one slice shifted", [](std::vector<SeriesImage>& v) { v[50].position[2] += 0.05; },
         "  层距不均：2 处偏离中位数一成以上\n", &SeriesRow::uneven, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an undamaged series, so no damage carries over to the next.
        std::vector<SeriesImage> images = axial(200, 0.25);
        c.damage(images);
        SeriesRow row;
        summariseSeries(images, "CT", row);
        EXPECT_EQ(row.*c.field, c.expected);
        const std::string text = tableText(row);
        // The summary line plus one problem line; a third line would mean that the damage also set
        // off another check.
        EXPECT_EQ(lines(text), 2) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

// A gantry-tilted CT steps across the slice plane as well as along its normal; its verdict says so.
TEST(SeriesTable, TiltIsFoundAndEndsTheVolume) {
    // At 20 degrees each step moves about 0.182 mm across the plane, some 36 % of the 0.5 mm
    // spacing and far above the 1 % limit.
    const double step = 0.5, across = 0.5 * std::tan(20.0 * 3.14159265358979 / 180.0);
    std::vector<SeriesImage> tilted = axial(40, step);
    for (size_t i = 0; i < tilted.size(); ++i) {
        // The offset grows with i, so each neighbouring pair differs by the same amount across.
        // The orientation is left alone, so the normal stays z and the distance along it stays 0.5
        // mm.
        tilted[i].position[1] += double(i) * across;
        tilted[i].gantryTilt = 20;
    }
    SeriesRow row;
    summariseSeries(tilted, "CT", row);
    // This counts neighbouring pairs, 39 for 40 images. The row's gantryTilt below counts images
    // that state a tilt, whereas the image's field of that name holds the angle in degrees.
    EXPECT_EQ(row.tilt, 39);
    EXPECT_EQ(row.gantryTilt, 40);
    EXPECT_EQ(row.volume, 0);
    EXPECT_EQ(row.uneven + row.gaps, 0);  // along the normal the steps are even
    EXPECT_EQ(tableText(row), "序列 1：CT，40 幅，512×512，像素 0.25×0.25 mm，层距 0.5 mm（0.5–0.5）；不是规则体数据\n"
                              "  倾斜：39 处相邻层偏离层法向超过层距的 1%；机架倾角 20°（40 幅）\n");

    std::vector<SeriesImage> stated = axial(40, step);  // a tilt stated, the positions already corrected
    stated[0].gantryTilt = -12.5;
    // The row is reused, so summariseSeries must overwrite the earlier results: a leftover tilt of
    // 39 would fail the next check. One image stating an angle is enough to deny the volume, even
    // with even positions.
    summariseSeries(stated, "CT", row);
    EXPECT_EQ(row.tilt, 0);
    EXPECT_EQ(row.volume, 0);
    EXPECT_NE(tableText(row).find("  倾斜：机架倾角 -12.5°（1 幅）\n"), std::string::npos) << tableText(row);

    std::vector<SeriesImage> slight = axial(40, step);  // 0.5 % of the step across: within the rule
    for (size_t i = 0; i < slight.size(); ++i) slight[i].position[0] += double(i) * 0.0025;
    summariseSeries(slight, "CT", row);
    EXPECT_EQ(row.tilt, 0);
    EXPECT_EQ(row.volume, 1);
}

// The verdict, one rule at a time: each series below fails exactly one.
TEST(SeriesTable, RegularVolumeVerdict) {
    struct Case {
        const char* name;
        int count;
        void (*change)(std::vector<SeriesImage>&);
        int volume;
    };
    // Three images are the smallest count accepted here. The image without a position is the last
    // one, so its loss opens no gap among the others.
    const Case cases[] = {
        {"clean", 30, [](std::vector<SeriesImage>&) {}, 1},
        {"three images", 3, [](std::vector<SeriesImage>&) {}, 1},
        {"two images", 2, [](std::vector<SeriesImage>&) {}, 0},
        {"one without position", 30, [](std::vector<SeriesImage>& v) { v[29].hasPosition = 0; }, 0},
        {"one of another size", 30, [](std::vector<SeriesImage>& v) { v[3].rows = 256; }, 0},
        {"one duplicate", 30, [](std::vector<SeriesImage>& v) { v.push_back(v[4]); }, 0},
        {"one gap", 30, [](std::vector<SeriesImage>& v) { v.erase(v.begin() + 10); }, 0},
        // 2 % off the median: not uneven by the table's 10 %, but no regular volume.
        {"one step 2 % long", 30,
         [](std::vector<SeriesImage>& v) {
             // Moving every slice from 15 on changes only the distance between 14 and 15, to 0.51
             // mm. Moving slice 15 alone would have changed two distances.
             for (size_t i = 15; i < v.size(); ++i) v[i].position[2] += 0.01;
         },
         0},
        {"one step 0.5 % long", 30,
         [](std::vector<SeriesImage>& v) {
             // The single long step is 0.5025 mm. With the case above, this places the verdict's
             // tolerance between 0.5 % and 2 %.
             for (size_t i = 15; i < v.size(); ++i) v[i].position[2] += 0.0025;
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SeriesImage> images = axial(c.count, 0.5);
        c.change(images);
        SeriesRow row;
        summariseSeries(images, "CT", row);
        EXPECT_EQ(row.volume, c.volume);
        auto report = std::make_unique<JobReport>();
        report->seriesTotal = 1;
        report->seriesTable[0] = row;
        char json[4096];
        ASSERT_GT(formatSeriesJson(*report, json, sizeof json), 0u);
        EXPECT_NE(std::string(json).find(c.volume ? "\"volume\":true" : "\"volume\":false"), std::string::npos);
    }
}

// Slices 0 to 29 stay below the hole, so gapAfter is the one-based count 30 and gapAt is the
// position of the last of them, 29.0 mm. The next slice is at 33, a distance of 4.0, which gives 4
// - 1 = 3 missing. That distance also enters spacingMax, while the median stays 1.0 because the
// other 55 distances are unchanged.
TEST(SeriesTable, GapIsLocatedAlongTheNormal) {
    std::vector<SeriesImage> images = axial(60, 1.0);
    images.erase(images.begin() + 30, images.begin() + 33);
    SeriesRow row;
    summariseSeries(images, "CT", row);
    EXPECT_EQ(row.gaps, 1);
    EXPECT_EQ(row.gapMissing, 3);
    EXPECT_EQ(row.gapAfter, 30);
    EXPECT_DOUBLE_EQ(row.gapAt, 29.0);
    EXPECT_DOUBLE_EQ(row.spacingMax, 4.0);
}

TEST(SeriesTable, SingleImageAndNoPositionsHaveNoSpacing) {
    std::vector<SeriesImage> one = axial(1, 1.0);
    SeriesRow row;
    summariseSeries(one, "DX", row);
    EXPECT_EQ(row.distances, 0);
    // Without a pair of neighbours there is no distance, and the text leaves out the spacing part
    // instead of printing a zero.
    EXPECT_EQ(tableText(row), "序列 1：DX，1 幅，512×512，像素 0.25×0.25 mm；不是规则体数据\n");
    std::vector<SeriesImage> none = axial(5, 1.0);
    for (SeriesImage& im : none) im.hasPosition = 0;
    // An empty modality is shown as an unknown type.
    summariseSeries(none, "", row);
    EXPECT_EQ(row.noPosition, 5);
    EXPECT_EQ(row.distances, 0);
    EXPECT_NE(tableText(row).find("未知类型"), std::string::npos);
}

TEST(SeriesTable, JsonCarriesTheSameFields) {
    std::vector<SeriesImage> images = axial(20, 0.5);
    images.erase(images.begin() + 10);
    auto report = std::make_unique<JobReport>();
    report->seriesTotal = 9;  // more than the table holds: the rest are counted, not listed
    // The modality carries a quote and a less-than sign; the JSON below must show plain CT, so
    // neither character reaches the string value.
    summariseSeries(images, "CT\"<", report->seriesTable[0]);
    char json[4096];
    ASSERT_GT(formatSeriesJson(*report, json, sizeof json), 0u);
    const std::string s = json;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text begins with a member and not with a brace: it is a fragment to be placed inside an
    // enclosing object.
    EXPECT_EQ(s.rfind("\"series_total\":9,\"series_table\":[{\"modality\":\"CT\",\"images\":19,", 0), 0u) << s;
    for (const char* member : {"\"gaps\":1", "\"gap_missing\":1", "\"gap_after\":10", "\"spacing_median\":0.5",
                               "\"pixel_spacing\":[0.25,0.25]", "\"duplicates\":0", "\"no_position\":0"})
        EXPECT_NE(s.find(member), std::string::npos) << member << " in " << s;
    EXPECT_EQ(std::count(s.begin(), s.end(), '{'), 8);  // rows of the table: all eight slots are written
    char small[64];
    EXPECT_EQ(formatSeriesJson(*report, small, sizeof small), 0u);  // never a cut, unreadable body
    // Nine series against eight slots leave one to be mentioned as not listed.
    const std::string text = tableText(report->seriesTable[0], 9);
    EXPECT_NE(text.find("另有 1 个序列未列出"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvo
