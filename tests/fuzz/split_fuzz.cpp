// Fuzz target for the multi-frame splitter: analysis, then the first, a middle and the last frame file built and
// read back, and the derived frame headers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "frames/frame_file.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint64_t sink;

void checkMessage(const char* err, size_t cap) {
    if (std::strlen(err) >= cap) __builtin_trap();
}

// A frame file is a complete single-frame file that the header scan reads to its Pixel Data. (Its Rows and Columns
// may differ from the source header's: a source repeating a tag gives the header scan's value and the copy's.)
uint64_t consumeFrameFile(const talvo::OwnedBytes& file, const talvo::ImageHeader& source, bool kept) {
    if (!file.data || file.length < 144 || std::memcmp(file.data.get() + 128, "DICM", 4) != 0) __builtin_trap();
    uint64_t sum = 0;
    for (uint64_t i = 0; i < file.length; ++i) sum += file.data[i];
    talvo::ImageHeader h;
    if (talvo::readImageHeader(file.data.get(), file.length, h) != 0 || !h.isDicom || !h.complete) __builtin_trap();
    if (h.numberOfFrames != 1 || h.pixelDataStart == 0 || h.pixelDataEnd > file.length) __builtin_trap();
    const char* ts = kept ? source.transferSyntaxUid : talvo::kExplicitLittleUid;
    if (std::strcmp(h.transferSyntaxUid, ts) != 0 || h.encapsulated != int(kept)) __builtin_trap();
    if (std::strlen(h.sopInstanceUid) > 64) __builtin_trap();
    return sum;
}

}  // namespace

// The input is one whole file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvo::ImageHeader h;
    if (talvo::readImageHeader(data, size, h) != 0 || !h.isDicom) return 0;
    char reason[160] = "";
    const int splittable = talvo::isSplittable(h, reason, sizeof reason);
    checkMessage(reason, sizeof reason);
    if (splittable != 1) return 0;

    char err[192] = "";
    talvo::MultiFrameInfo info;
    uint64_t sum = 0;
    if (talvo::analyzeMultiFrame(data, size, h, info, err, sizeof err) == 0) {
        const bool kept = info.encapsulated && talvo::isJpeg2000(h.transferSyntaxUid);
        const uint32_t last = info.numberOfFrames - 1;
        for (const uint32_t k : {0u, last / 2, last, last + 1}) {
            char message[192] = "";
            talvo::OwnedBytes file;
            if (talvo::extractFrame(data, size, h, info, k, file, message, sizeof message) == 0) {
                if (k > last) __builtin_trap();
                sum += consumeFrameFile(file, h, kept);
            } else if (file.data) {
                __builtin_trap();
            }
            checkMessage(message, sizeof message);
            talvo::ImageHeader derived;
            talvo::deriveFrameHeader(h, info, k, derived);
            if (derived.numberOfFrames != 1 || derived.instanceNumber != int32_t(k + 1)) __builtin_trap();
            sum += uint64_t(derived.hasImagePosition);
        }
    }
    checkMessage(err, sizeof err);
    sink = sum;
    return 0;
}
