// Per-file repair flow: inflate, skip with a counted reason, split, or decode and rewrite one file into the package.
#include "repair/repair_file.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "codec/pixel_decoder.h"
#include "dicom/character_set.h"
#include "dicom/element_reader.h"
#include "dicom/element_writer.h"
#include "dicom/encapsulated.h"
#include "dicom/image_header.h"
#include "repair/deflated.h"
#include "repair/repair_writer.h"
#include "repair/splitter.h"
#include "repair/transcode.h"

namespace talvo {

namespace {

// The name per-file lines carry: the base name the walker set, or nothing when called on bare bytes.
const char* fileLabel(const JobContext& context) noexcept { return context.fileName ? context.fileName : ""; }

}  // namespace

// Rows x Columns x SamplesPerPixel x BitsAllocated bits per frame (PS3.5 8.1.1; bits, so packed 12-bit data
// counts right). A count that overflows cannot be held either.
bool nativePixelsTooShort(const ImageHeader& h) noexcept {
    const uint64_t samples = h.samplesPerPixel > 1 ? uint64_t(h.samplesPerPixel) : 1;
    const uint64_t bits = h.bitsAllocated > 0 ? uint64_t(h.bitsAllocated) : 0;
    uint64_t need = 0;
    if (__builtin_mul_overflow(uint64_t{h.rows}, uint64_t{h.columns}, &need) ||
        __builtin_mul_overflow(need, samples, &need) || __builtin_mul_overflow(need, bits, &need) ||
        __builtin_mul_overflow(need, uint64_t{h.numberOfFrames ? h.numberOfFrames : 1}, &need))
        return true;
    return uint64_t{h.pixelDataLength} < need / 8 + (need % 8 != 0);
}

namespace {

// Syntaxes whose pixel data is written as stored: native little endian, and JPEG 2000 kept as a bitstream.
bool keepsPixelData(const char* uid) noexcept { return isNativeLittleEndian(uid) || isJpeg2000(uid); }

// Decodes the single frame of an encapsulated file into pixels. 1 decoded; 0 skipped and counted; -1 failed.
int decodeSingleFrame(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header,
                      int samplesPerPixel, std::vector<uint8_t>& pixels, char* err, size_t cap) {
    const int rc = decodeEncapsulatedFrame(data, size, header, pixels, err, cap, samplesPerPixel);
    // An offset table with several entries means several frames in a file that does not say so.
    if (rc == kSeveralFrames) {
        context.report.skippedMultiFrame += 1;
        addLine(context.report, fileLabel(context), Outcome::multiFrameSkipped, Outcome::severalOffsetEntries);
        return 0;
    }
    if (rc == 1) {
        context.report.skippedSyntax += 1;
        addLine(context.report, fileLabel(context), Outcome::unsupportedSyntax, header.transferSyntaxUid);
        return 0;
    }
    return rc == 0 ? 1 : -1;
}

// The SpecificCharacterSet to add to a file that declares none, from what its text values hold; null when there is
// none to add. The file's line says what was decided, once: the frames of a split file were said with it.
const char* characterSetToDeclare(JobContext& context, const uint8_t* data, size_t size) noexcept {
    const TextEncoding encoding = guessTextEncoding(data, size);
    if (!context.splitSource) {
        if (encoding == TextEncoding::utf8)
            addLine(context.report, fileLabel(context), Outcome::charsetDeclaredUtf8);
        else if (encoding == TextEncoding::gb18030)
            addLine(context.report, fileLabel(context), Outcome::charsetDeclaredGb18030);
        else if (encoding == TextEncoding::unknown)
            addLine(context.report, fileLabel(context), Outcome::charsetUnknownKept);
    }
    return characterSetTerm(encoding);
}

// Decoding one frame alone: its pixels and the decoder's buffers.
DecodeMemory frameDecodeMemory(const ImageHeader& header) noexcept {
    // Three samples per pixel decode as colour; a palette image holds one, decoded like grey.
    const int samples = !isGrayscale(header) && header.samplesPerPixel == 3 ? 3 : 1;
    return decodeMemory(header.transferSyntaxUid, header.rows, header.columns, samples, header.bitsAllocated);
}

// owned, when set, holds data and is the flow's to use: a kept pixel value is rewritten in its place, and it
// is freed once rewritten, before the compression.
int repairFlow(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap,
               BytePtr* owned) {
    if (owned && owned->get() != data) owned = nullptr;
    ImageHeader header;
    if (readImageHeader(data, size, header) < 0) header.isDicom = 0;
    const char* ts = header.transferSyntaxUid;
    const bool colour = !isGrayscale(header);
    char reason[kMessageCapacity] = {};
    switch (planRepair(header, context.options.keepColor != 0, reason, sizeof reason)) {
    case RepairPlan::notDicom: addLine(context.report, fileLabel(context), Outcome::unreadableDicomSkipped); return 0;
    case RepairPlan::inflate: {
        if (depth > 0) return fail(err, cap, -1, Outcome::nestedDeflated);
        OwnedBytes inflated;
        if (inflateDataSet(data, size, inflated, err, cap) != 0) return -1;
        if (owned) owned->reset();  // only the inflated copy is read from here
        return repairFlow(context, inflated.data.get(), size_t(inflated.length), depth + 1, err, cap, &inflated.data);
    }
    case RepairPlan::mediaDirectory: skipMediaDirectory(context.report, header, fileLabel(context)); return 0;
    case RepairPlan::unsupportedSyntax:
        context.report.skippedSyntax += 1;
        addLine(context.report, fileLabel(context), Outcome::bigEndianUnsupported);
        return 0;
    case RepairPlan::noSize: return fail(err, cap, -1, Outcome::rowsColumnsMissing);
    case RepairPlan::transcode: {
        OwnedBytes converted;
        if (toExplicitLittle(data, size, converted, err, cap) != 0) return -1;
        if (owned) owned->reset();  // only the rewritten copy is read from here
        return repairFlow(context, converted.data.get(), size_t(converted.length), depth + 1, err, cap,
                          &converted.data);
    }
    case RepairPlan::split:
        characterSetToDeclare(context, data, size);  // each frame declares it; the line is the source's
        return splitFrames(context, data, size, header, depth, err, cap);
    case RepairPlan::skipMultiFrame:
        context.report.skippedMultiFrame += 1;
        addLine(context.report, fileLabel(context), Outcome::multiFrameSkippedFrames, header.numberOfFrames, reason);
        return 0;
    case RepairPlan::skipColour:
        context.report.skippedColor += 1;
        addLine(context.report, fileLabel(context), Outcome::colourSkippedKeepColour);
        return 0;
    case RepairPlan::write: break;
    }

    // Pixels that cannot hold the image would be written and counted, yet no viewer could show them.
    if (isNativeLittleEndian(ts) && header.pixelDataStart != 0 && header.pixelDataEnd <= size &&
        nativePixelsTooShort(header))
        return fail(err, cap, -1, Outcome::pixelDataShort);

    RepairOptions options;
    options.rebuildUndefinedLengths = 1;
    OwnedBytes rewritten;
    {
        std::vector<uint8_t> pixels;
        if (!keepsPixelData(ts)) {
            const DecodeMemory need = frameDecodeMemory(header);
            if (failOverBudget(context, addBytes(need.output, need.decoder), err, cap) != 0) return -1;
            // Three samples per pixel decode as colour; a palette image holds one, decoded like grey.
            const bool threeSamples = colour && header.samplesPerPixel == 3;
            const int decoded = decodeSingleFrame(context, data, size, header, threeSamples ? 3 : 1, pixels, err, cap);
            if (decoded <= 0) return decoded;
            if (threeSamples) {
                options.photometricInterpretation = decodedPhotometric(header);
                options.interleaved = 1;
            }
            options.replacePixelData = 1;
            options.pixelData = pixels.data();
            options.pixelDataLength = pixels.size();
            // Rows and Columns are US values, so they fit.
            options.rows = uint16_t(header.rows);
            options.columns = uint16_t(header.columns);
            options.transferSyntaxUid = kExplicitLittleUid;
            options.markLossy = isLossyTransferSyntax(ts) ? 1 : 0;
        }
        options.specificCharacterSet = characterSetToDeclare(context, data, size);
        RewriteNotes notes;
        const int rc = owned && !options.replacePixelData
                           ? rewriteInPlace(*owned, size, options, rewritten, err, cap, &notes)
                           : rewrite(data, size, options, rewritten, err, cap, &notes);
        if (rc != 0) return -1;
        // A lossless repair never loses an element without saying so.
        if (notes.strayItems) addLine(context.report, fileLabel(context), Outcome::strayItemsDropped);
        if (notes.droppedSequences)
            addLine(context.report, fileLabel(context), Outcome::sequenceDropped, Hex4{notes.firstDroppedTag >> 16},
                    Hex4{notes.firstDroppedTag & 0xFFFF});
    }  // the decoded pixels are released before the file is compressed into the package
    if (owned) owned->reset();

    if (addCase(context, rewritten.data.get(), size_t(rewritten.length), err, cap) != 0) return -1;
    return 1;
}

}  // namespace

int frameWork(const JobContext& context, const ImageHeader& header, uint64_t frameBytes, uint64_t& work, char* err,
              size_t cap) noexcept {
    const char* ts = header.transferSyntaxUid;
    work = 0;
    if (isNativeLittleEndian(ts)) {
        // The frame's file and its compressed entry, each at most the frame.
        work = addBytes(frameBytes, frameBytes);
        return 0;
    }
    if (isJpeg2000(ts)) {
        // Kept as it is: the joined codestream, the element made of it and the file around that.
        work = addBytes(addBytes(frameBytes, frameBytes), frameBytes);
        return 0;
    }
    const DecodeMemory need = frameDecodeMemory(header);
    if (need.output == 0) return 0;  // not decoded: skipped by rule
    const uint64_t decoding = addBytes(need.output, need.decoder);
    if (failOverBudget(context, decoding, err, cap) != 0) return -1;
    // The joined codestream, the pixels and the decoder's buffers, then the rewrite beside the pixels.
    work = addBytes(frameBytes, addBytes(decoding, need.output));
    return 0;
}

uint64_t repairWork(const JobContext& context, const uint8_t* data, size_t size, int) {
    ImageHeader header;
    if (readImageHeader(data, size, header) < 0 || !header.isDicom) return 0;
    const char* ts = header.transferSyntaxUid;
    // The inflated data set is not known before inflating, nor what a rewrite as Explicit VR Little Endian
    // holds before it is made: taken as large again as the file.
    if (sameText(ts, kDeflatedUid) || sameText(ts, kBigEndianUid)) return size;
    if (sameText(ts, kImplicitLittleUid) && header.numberOfFrames > 1) return size;
    if (isMediaDirectory(header)) return 0;
    uint64_t work = 0;
    char err[kMessageCapacity];
    if (header.numberOfFrames > 1) {
        char reason[kMessageCapacity];
        if (isSplittable(header, reason, sizeof reason) <= 0) return 0;
        const uint64_t frameBytes =
            isNativeLittleEndian(ts) ? size / header.numberOfFrames : size / header.numberOfFrames + 1;
        // An image too large to decode fails on its own when it is handled; it takes nothing beside.
        return frameWork(context, header, frameBytes, work, err, sizeof err) == 0 ? work : 0;
    }
    if (!isGrayscale(header) && !context.options.keepColor) return 0;  // skipped by rule
    // Kept pixel data is rewritten in place: only the compressed entry, at most the file, comes beside it.
    if (keepsPixelData(ts)) return size;
    return frameWork(context, header, size, work, err, sizeof err) == 0 ? work : 0;
}

// The per-file boundary: one file that cannot get its memory fails alone and the job goes on.
int repairFile(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap) {
    try {
        return repairFlow(context, data, size, depth, err, cap, context.disposableInput);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
}

int repairOwnedFile(JobContext& context, OwnedBytes& file, int depth, char* err, size_t cap) {
    try {
        return repairFlow(context, file.data.get(), size_t(file.length), depth, err, cap, &file.data);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
}

RepairPlan planRepair(const ImageHeader& header, bool keepColour, char* reason, size_t cap) noexcept {
    if (!header.isDicom) return RepairPlan::notDicom;
    const char* ts = header.transferSyntaxUid;
    if (sameText(ts, kDeflatedUid)) return RepairPlan::inflate;
    if (isMediaDirectory(header)) return RepairPlan::mediaDirectory;
    // The meta group (always little endian) names the syntax; nothing after it can be read here, since the
    // reader takes the byte-swapped tags of a big-endian data set for other elements: the file is rewritten as
    // Explicit VR Little Endian first. So is an implicit multi-frame file, whose frames the splitter reads by VR.
    if (sameText(ts, kBigEndianUid)) return RepairPlan::transcode;
    if (header.rows == 0 || header.columns == 0) return RepairPlan::noSize;
    const bool colour = !isGrayscale(header);
    if (sameText(ts, kImplicitLittleUid) && header.numberOfFrames > 1 && (!colour || keepColour))
        return RepairPlan::transcode;
    if (header.numberOfFrames > 1) {
        const int splittable = isSplittable(header, reason, cap);
        if (splittable > 0) return RepairPlan::split;
        if (splittable < 0 && (!colour || keepColour)) return RepairPlan::skipMultiFrame;
    }
    return colour && !keepColour ? RepairPlan::skipColour : RepairPlan::write;
}

// JPEG and JPEG 2000 give RGB (YCbCr converted, subsampling undone); JPEG-LS and RLE give the samples as stored,
// so only a stored YBR_FULL stays. This is what DCMTK's decoders write.
const char* decodedPhotometric(const ImageHeader& header) noexcept {
    const TransferSyntaxKind kind = transferSyntaxKind(header.transferSyntaxUid);
    const bool asStored = kind == TransferSyntaxKind::JpegLs || kind == TransferSyntaxKind::Rle;
    if (asStored && sameText(header.photometricInterpretation, "YBR_FULL")) return "YBR_FULL";
    return "RGB";
}

bool skipMediaDirectory(JobReport& report, const ImageHeader& header, const char* name) noexcept {
    if (!isMediaDirectory(header)) return false;
    addLine(report, name, Outcome::mediaDirectorySkipped);
    return true;
}

}  // namespace talvo
