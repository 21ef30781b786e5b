// Repair job benchmark: runs one repair job over an archive or folder and splits its time between reading,
// decoding, rewriting and ZIP compression.
//
//   talvo_repair_bench INPUT OUTPUT.zip
//
// Single-frame files with compressed pixel data go through the same steps as the per-file repair flow, timed
// one by one (fragments and decoding, rewrite, package entry); any other file goes through repairFile whole and
// is timed as "other files". Reading the input and scanning headers is the rest of the wall time.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "runner/job_runner.h"
#include "codec/pixel_decoder.h"
#include "dicom/encapsulated.h"
#include "dicom/image_header.h"
#include "input/input_walker.h"
#include "platform/memory.h"
#include "repair/repair_file.h"
#include "repair/repair_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Split {
    double decode = 0, rewrite = 0, zip = 0, other = 0;
    uint64_t files = 0, otherFiles = 0;
    uint64_t inputBytes = 0;   // the DICOM candidates handed on, as stored in the input
    uint64_t outputBytes = 0;  // the rewritten files, before ZIP compression
};
Split split;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int timedRepair(talvo::JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap) {
    using namespace talvo;
    split.inputBytes += size;
    ImageHeader h;
    const TransferSyntaxKind kind =
        readImageHeader(data, size, h) == 0 && h.isDicom ? transferSyntaxKind(h.transferSyntaxUid)
                                                         : TransferSyntaxKind::Other;
    const bool decodable = kind == TransferSyntaxKind::Jpeg || kind == TransferSyntaxKind::JpegLs ||
                           kind == TransferSyntaxKind::Rle;
    if (!decodable || h.numberOfFrames > 1 || !isGrayscale(h) || h.rows == 0 || h.columns == 0) {
        const int before = context.zip.count;
        const Clock::time_point t0 = Clock::now();
        const int rc = repairFile(context, data, size, depth, err, cap);
        split.other += seconds(t0, Clock::now());
        split.otherFiles += uint64_t(context.zip.count - before);
        return rc;
    }

    const Clock::time_point t0 = Clock::now();
    FragmentList list;
    char reason[160] = {};
    if (listFragments(data, size, h, list, reason, sizeof reason) != 0 || list.offsetTableEntries > 1) {
        std::snprintf(err, cap, "fragments: %s", reason);
        return -1;
    }
    std::vector<uint8_t> joined, pixels;
    if (!joinFragments(data, list, joined)) return -1;
    if (decodeFrame(h.transferSyntaxUid, joined.data(), joined.size(), h.rows, h.columns, h.bitsAllocated, pixels,
                    err, cap) != 0)
        return -1;
    joined = std::vector<uint8_t>();
    const Clock::time_point t1 = Clock::now();

    RepairOptions options;
    options.rebuildUndefinedLengths = 1;
    options.replacePixelData = 1;
    options.pixelData = pixels.data();
    options.pixelDataLength = pixels.size();
    options.rows = uint16_t(h.rows);
    options.columns = uint16_t(h.columns);
    options.transferSyntaxUid = kExplicitLittleUid;
    OwnedBytes out;
    if (rewrite(data, size, options, out, err, cap) != 0) return -1;
    pixels = std::vector<uint8_t>();
    const Clock::time_point t2 = Clock::now();

    const int added = addCase(context, out.data.get(), size_t(out.length), err, cap);
    const Clock::time_point t3 = Clock::now();
    split.decode += seconds(t0, t1);
    split.rewrite += seconds(t1, t2);
    split.zip += seconds(t2, t3);
    split.outputBytes += out.length;
    split.files += 1;
    return added == 0 ? 1 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT.zip\n", argv[0]);
        return 2;
    }
    // The allocator as the program sets it up: untuned, every file's buffers would be faulted in afresh.
    talvo::platform::tuneAllocator();
    talvo::JobProducers producers = talvo::defaultProducers();
    producers.handleFile = timedRepair;
    auto report = std::make_unique<talvo::JobReport>();
    char err[512] = {};
    const Clock::time_point start = Clock::now();
    // The steps are timed into shared totals: one file after another, on one thread.
    talvo::JobOptions options;
    options.workers = 1;
    const int rc = talvo::runJobOnce(argv[1], argv[2], options, *report, err, sizeof err, producers);
    const double total = seconds(start, Clock::now());
    if (rc != 0) {
        std::fprintf(stderr, "job failed: %s\n", err);
        return 1;
    }
    const double mb = 1048576.0;
    const double rest = total - split.decode - split.rewrite - split.zip - split.other;
    std::printf("files written      %d (%llu timed step by step, %llu through repairFile whole), failed %d\n",
                report->written, (unsigned long long)split.files, (unsigned long long)split.otherFiles,
                report->failed);
    std::printf("input              %.1f MB archive, %.1f MB of DICOM candidates\n", report->inputMb,
                double(split.inputBytes) / mb);
    std::printf("output             %.1f MB of DICOM files, %.1f MB package\n", double(split.outputBytes) / mb,
                report->outputMb);
    std::printf("wall time          %.2f s\n", total);
    std::printf("throughput         %.1f MB/s of DICOM output\n", double(split.outputBytes) / mb / total);
    std::printf("  decode           %6.2f s  (fragments, joining, decodeFrame)\n", split.decode);
    std::printf("  rewrite          %6.2f s  (rewrite: meta group, data set, pixel data)\n", split.rewrite);
    std::printf("  zip compression  %6.2f s  (addCase, libdeflate, one thread)\n", split.zip);
    std::printf("  other files      %6.2f s\n", split.other);
    std::printf("  read + scan      %6.2f s  (archive reading, candidate test, header scan, finalising)\n", rest);
    return 0;
}
