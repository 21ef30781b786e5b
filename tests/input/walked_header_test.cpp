// The header the walk reads once per file for the work estimate reaches the handler with the same file's bytes
// only, whether the walk hands its files on itself or through workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/image_header.h"
#include "input/input_walker.h"
#include "job/memory_budget.h"
#include "support/archive_builder.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_estimated;  // SOP Instance UIDs the estimate was given
std::vector<std::string> g_handled;    // the same, as the handler found them in walkedHeader
int g_mismatches = 0;                  // a walked header that is not the bytes' own, or one for other bytes

uint64_t noteEstimate(const JobContext&, const uint8_t*, size_t, const ImageHeader* header, int) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_estimated.push_back(header ? header->sopInstanceUid : "<none>");
    return 0;
}

int checkWalked(JobContext& context, const uint8_t* data, size_t size, int, char*, size_t) {
    ImageHeader own;
    const bool read = readImageHeader(data, size, own) == 0;
    const ImageHeader* walked = walkedHeader(context, data);
    const std::vector<uint8_t> copy(data, data + size);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (walkedHeader(context, copy.data())) ++g_mismatches;  // other bytes, even equal ones, get none
    if (!walked) {
        g_handled.push_back("<none>");
        return 0;
    }
    if (!read || std::strcmp(walked->sopInstanceUid, own.sopInstanceUid) != 0 || walked->rows != own.rows ||
        walked->pixelDataStart != own.pixelDataStart || walked->pixelDataValueOffset != own.pixelDataValueOffset)
        ++g_mismatches;
    g_handled.push_back(walked->sopInstanceUid);
    return 0;
}

std::string archiveOf(test::TempDir& dir, int files) {
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < files; ++i) {
        test::DicomBuilder b;
        b.preamble().meta("1.2.840.10008.1.2.1", "1.2.840.10008.5.1.4.1.1.2", "1.2.3." + std::to_string(i + 1));
        b.us(0x0028, 0x0010, uint16_t(4 + i)).us(0x0028, 0x0011, 4).pixelData(test::Bytes(size_t(2 * 4 * (4 + i))));
        items.push_back({"IM" + std::to_string(i), b.bytes()});
    }
    const std::string path = dir.file("in.zip");
    EXPECT_TRUE(test::writeArchive(path, "zip", "none", items));
    return path;
}

TEST(WalkedHeader, TheHandlerGetsTheHeaderOfItsOwnBytesOnly) {
    test::TempDir dir;
    const std::string path = archiveOf(dir, 9);
    for (const bool estimate : {true, false}) {
        for (const int workers : {1, 4}) {
            SCOPED_TRACE(std::string(estimate ? "with" : "without") + " an estimate, workers " +
                         std::to_string(workers));
            g_estimated.clear();
            g_handled.clear();
            g_mismatches = 0;
            MemoryBudget budget(64u << 20);
            auto context = std::make_unique<JobContext>();
            context->options.workers = workers;
            context->handleFile = checkWalked;
            context->estimateWork = estimate ? noteEstimate : nullptr;
            context->budget = &budget;
            char err[256] = {};
            ASSERT_EQ(walkArchive(*context, path.c_str(), err, sizeof err), 0) << err;
            EXPECT_EQ(g_mismatches, 0);
            ASSERT_EQ(g_handled.size(), 9u);
            std::sort(g_handled.begin(), g_handled.end());
            std::sort(g_estimated.begin(), g_estimated.end());
            // Without an estimate nothing reads the header for the handler: it reads it itself.
            EXPECT_EQ(g_handled, estimate ? g_estimated : std::vector<std::string>(9, "<none>"));
            if (estimate) {
                EXPECT_EQ(g_handled.front(), "1.2.3.1");
            }
            EXPECT_EQ(context->fileHeader, nullptr);  // nothing stays behind the walk
        }
    }
}

}  // namespace
}  // namespace talvo
