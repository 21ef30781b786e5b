// Fuzz target for the repair rewrite and the sequence re-encoder under it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "frames/file_meta.h"
#include "repair/repair_writer.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint64_t sink;

uint64_t consume(const uint8_t* p, uint64_t n) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum = sum * 31 + p[i];
    return sum;
}

uint64_t rewriteOnce(const uint8_t* data, size_t size, const talvo::RepairOptions& options) {
    talvo::OwnedBytes out;
    char err[192];
    std::memset(err, 0x55, sizeof err);
    talvo::RewriteNotes notes;
    if (talvo::rewrite(data, size, options, out, err, sizeof err, &notes) != 0) {
        if (out.data || strnlen(err, sizeof err) >= sizeof err) __builtin_trap();
        return consume(reinterpret_cast<const uint8_t*>(err), std::strlen(err));
    }
    // A rewritten file opens with a preamble, "DICM" and a meta group the header scan reads.
    if (!out.data || out.length < 132 || std::memcmp(out.data.get() + 128, "DICM", 4) != 0) __builtin_trap();
    talvo::ImageHeader h;
    if (talvo::readImageHeader(out.data.get(), out.length, h) != 0 || !h.isDicom) __builtin_trap();
    // Re-encoding only removes delimiters and dropping removes whole elements: with the stored pixels kept,
    // the data set never grows, so no byte of the source was copied twice.
    const int64_t outStart = talvo::findDataSetStart(out.data.get(), out.length, nullptr, 0);
    const int64_t srcStart = talvo::findDataSetStart(data, size, nullptr, 0);
    if (notes.droppedSequences == 0 && notes.firstDroppedTag != 0) __builtin_trap();
    if (!options.replacePixelData && (srcStart < 0 || out.length - uint64_t(outStart) > size - uint64_t(srcStart)))
        __builtin_trap();
    return consume(out.data.get(), out.length);
}

}  // namespace

// The input is one whole file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t sum = 0;
    talvo::RepairOptions options;
    options.rebuildUndefinedLengths = 1;
    sum += rewriteOnce(data, size, options);
    options.rebuildUndefinedLengths = 0;
    sum += rewriteOnce(data, size, options);

    // Decoded pixels in place of the stored ones, with an odd length to exercise the padding.
    static const uint8_t pixels[7] = {1, 2, 3, 4, 5, 6, 7};
    options.rebuildUndefinedLengths = 1;
    options.replacePixelData = 1;
    options.pixelData = pixels;
    options.pixelDataLength = sizeof pixels;
    options.rows = 1;
    options.columns = 7;
    options.transferSyntaxUid = "1.2.840.10008.1.2.1";
    options.markLossy = 1;
    sum += rewriteOnce(data, size, options);

    // The re-encoder straight from the first byte, in both forms.
    for (bool explicitVr : {true, false}) {
        talvo::ByteWriter w;
        uint64_t next = 0;
        if (talvo::rebuildSequence(w, data, size, 0, explicitVr, next)) {
            if (next > size || w.failed) __builtin_trap();
            sum += consume(w.data, w.length);
        }
    }
    sink = sum;
    return 0;
}
