// The series table of whole jobs: a repair job's series largest first (a split file as a series of its own), a
// share job's chosen series, and a real tilted CT.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runner/job_runner.h"
#include "series/series_table.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/series_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A whole repair job: a series of single files, a split multi-frame file in the same series UID, and a small
// second series; on one worker and on many the table is the same.
TEST(SeriesTable, RepairJobListsEverySeriesLargestFirst) {
    test::TempDir dir;
    std::vector<test::ArchiveItem> items;
    for (auto& f : test::makeSeries(12, 0.5)) items.push_back({f.name, f.bytes});
    items.push_back({"DICOM/ENHANCED", test::multiFrameSeries(5, 1.0, "1.2.826.0.1.3680043.77.9")});
    for (auto& f : test::makeSeries(3, 2.0, "1.2.840.10008.1.2.1", "OTHER", "1.2.826.0.1.3680043.77.2"))
        items.push_back({f.name, f.bytes});
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", items));
    for (int workers : {1, 0}) {
        SCOPED_TRACE(workers);
        JobOptions options;
        options.workers = workers;
        auto report = std::make_unique<JobReport>();
        char err[512] = {};
        const std::string output = dir.file("out" + std::to_string(workers) + ".zip");
        ASSERT_EQ(runJob(input.c_str(), output.c_str(), options, *report, err, sizeof err), 0) << err;
        ASSERT_EQ(report->seriesTotal, 3);
        const SeriesRow* t = report->seriesTable;
        EXPECT_EQ(t[0].images, 12);
        EXPECT_DOUBLE_EQ(t[0].spacingMedian, 0.5);
        EXPECT_EQ(t[1].images, 5);  // the split file's frames, apart from the 12 of its series
        EXPECT_DOUBLE_EQ(t[1].spacingMedian, 1.0);
        EXPECT_EQ(t[2].images, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(t[i].modality, "CT");
            EXPECT_EQ(t[i].gaps + t[i].duplicates + t[i].mixedSize + t[i].noPosition, 0);
        }
    }
}

TEST(SeriesTable, ShareJobListsTheChosenSeries) {
    test::TempDir dir;
    std::vector<test::ArchiveItem> items;
    for (auto& f : test::makeSeries(30, 0.5)) items.push_back({f.name, f.bytes});
    for (auto& f : test::makeSeries(3, 2.0, "1.2.840.10008.1.2.1", "OTHER", "1.2.826.0.1.3680043.77.2"))
        items.push_back({f.name, f.bytes});
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", items));
    JobOptions options;
    options.mode = JobMode::share;
    options.factor = 2;
    options.stride = 2;
    auto report = std::make_unique<JobReport>();
    char err[512] = {};
    ASSERT_EQ(runJob(input.c_str(), dir.file("out.zip").c_str(), options, *report, err, sizeof err), 0) << err;
    ASSERT_EQ(report->seriesTotal, 1);
    EXPECT_EQ(report->seriesTable[0].images, 15);
    EXPECT_EQ(report->seriesTable[0].columns, 8);
    EXPECT_DOUBLE_EQ(report->seriesTable[0].spacingMedian, 1.0);
    EXPECT_EQ(report->seriesTable[0].gaps, 0);
}

// A GE head CT with gantry tilt: spacing along the normal varies from about 1 to 7 mm.
TEST(SeriesTable, TiltedCorpusCtReportsUnevenSpacing) {
    const fs::path folder = test::corpusDir() / "series" / "ct_ge_hispeed_tilt_28";
    if (!fs::is_directory(folder)) GTEST_SKIP() << "corpus series absent: " << folder;
    test::TempDir dir;
    auto report = std::make_unique<JobReport>();
    char err[512] = {};
    ASSERT_EQ(runJob(test::utf8(folder).c_str(), dir.file("out.zip").c_str(), JobOptions{}, *report, err, sizeof err),
              0)
        << err;
    ASSERT_EQ(report->seriesTotal, 1);
    const SeriesRow& row = report->seriesTable[0];
    EXPECT_EQ(row.images, 28);
    EXPECT_EQ(row.noPosition, 0);
    EXPECT_GT(row.spacingMax, row.spacingMin * 1.5);
    EXPECT_GT(row.gaps + row.uneven, 0);
    char text[4096];
    formatSeriesTable(*report, text, sizeof text);
    EXPECT_TRUE(std::strstr(text, "层距不均") || std::strstr(text, "缺层")) << text;
    EXPECT_GT(row.tilt, 0);
    EXPECT_EQ(row.volume, 0);
    EXPECT_TRUE(std::strstr(text, "  倾斜：")) << text;
}

}  // namespace
}  // namespace talvo
