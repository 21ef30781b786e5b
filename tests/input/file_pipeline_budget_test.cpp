// The walk's memory budget with files in flight: a file's bytes and its handler's estimated work wait for room
// together, a file larger than the whole budget goes alone, and the count is back to nothing when the walk ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "input/input_walker.h"
#include "job/memory_budget.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

constexpr size_t kFile = 100000;
constexpr size_t kBigFile = 300000;

std::atomic<int> g_running{0};
std::atomic<int> g_mostRunning{0};
std::atomic<uint64_t> g_mostUsed{0};
std::atomic<uint64_t> g_usedBesideBig{0};

// Work estimated as large as the file itself.
uint64_t asLargeAgain(const JobContext&, const uint8_t*, size_t size, const ImageHeader*, int) { return size; }

// Notes what the budget holds while the file is handled, and how many files are handled at once.
int observe(JobContext& context, const uint8_t*, size_t size, int, char*, size_t) {
    const int now = ++g_running;
    int most = g_mostRunning;
    while (now > most && !g_mostRunning.compare_exchange_weak(most, now)) {}
    const uint64_t used = context.budget ? context.budget->used() : 0;
    uint64_t seen = g_mostUsed;
    while (used > seen && !g_mostUsed.compare_exchange_weak(seen, used)) {}
    if (size == kBigFile) g_usedBesideBig = used;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --g_running;
    return 0;
}

std::string archiveOf(test::TempDir& dir, const std::vector<size_t>& sizes) {
    std::vector<test::ArchiveItem> items;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> bytes(sizes[i], uint8_t(i));
        bytes[0] = 0x08;  // a data set without preamble starting at group 0008: a DICOM candidate
        bytes[1] = 0x00;
        items.push_back({"IM" + std::to_string(i), bytes});
    }
    const std::string path = dir.file("in.zip");
    EXPECT_TRUE(test::writeArchive(path, "zip", "none", items));
    return path;
}

struct Observed {
    int mostRunning;
    uint64_t mostUsed;
    uint64_t usedBesideBig;
    uint64_t usedAfter;
    int dicom;
};

Observed walkWith(const std::string& path, uint64_t limit, int workers) {
    g_running = 0;
    g_mostRunning = 0;
    g_mostUsed = 0;
    g_usedBesideBig = 0;
    MemoryBudget budget(limit);
    auto context = std::make_unique<JobContext>();
    context->options.workers = workers;
    context->handleFile = observe;
    context->estimateWork = asLargeAgain;
    context->budget = &budget;
    char err[256] = {};
    EXPECT_EQ(walkArchive(*context, path.c_str(), err, sizeof err), 0) << err;
    return {g_mostRunning, g_mostUsed, g_usedBesideBig, budget.used(), context->report.dicom};
}

TEST(FilePipelineBudget, FilesInFlightStayWithinTheBudget) {
    test::TempDir dir;
    const std::string path = archiveOf(dir, std::vector<size_t>(12, kFile));
    // Room for one file with its work (200 kB) and not two: four workers handle one file at a time.
    const Observed tight = walkWith(path, 350000, 4);
    EXPECT_EQ(tight.dicom, 12);
    EXPECT_EQ(tight.mostRunning, 1);
    EXPECT_LE(tight.mostUsed, 350000u);
    EXPECT_EQ(tight.usedAfter, 0u);
    // Room for three: never more than that is held, however many workers wait.
    const Observed roomy = walkWith(path, 600000, 4);
    EXPECT_EQ(roomy.dicom, 12);
    EXPECT_LE(roomy.mostRunning, 3);
    EXPECT_LE(roomy.mostUsed, 600000u);
    EXPECT_EQ(roomy.usedAfter, 0u);
}

// A file that needs more than the whole budget is not refused: it waits until nothing else is held and goes
// alone, on one worker as on several.
TEST(FilePipelineBudget, AFileLargerThanTheBudgetGoesAlone) {
    test::TempDir dir;
    const std::string path = archiveOf(dir, {kFile, kFile, kBigFile, kFile});
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const Observed o = walkWith(path, 350000, workers);
        EXPECT_EQ(o.dicom, 4);
        EXPECT_EQ(o.usedBesideBig, 2 * kBigFile);  // its bytes and its work, nothing else
        EXPECT_EQ(o.usedAfter, 0u);
    }
}

}  // namespace
}  // namespace talvo
