// One-pass summary of a DICOM file's top level, and the classes of transfer syntax UIDs.
#include "dicom/image_header.h"

#include <cstdint>
#include <cstring>

#include "base/outcome.h"
#include "base/text.h"
#include "dicom/element_reader.h"
#include "dicom/number_text.h"
#include "dicom/sop_class.h"
#include "dicom/tag.h"

namespace talvo {

namespace {

// Copies at most max bytes of a value into dst (capacity max + 1), trailing spaces and NULs removed.
void copyTrimmed(char* dst, size_t max, const uint8_t* value, uint32_t length) noexcept {
    // The cut to max comes before the trimming, so a 90-byte UID keeps its first 79 bytes. Only
    // the end is trimmed; leading spaces stay.
    size_t n = length < max ? length : max;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\0')) --n;
    if (n) std::memcpy(dst, value, n);
    dst[n] = '\0';
}

// DS with several components; those missing or holding no number read as 0.
void parseDecimalString(const uint8_t* value, uint32_t length, double* out, int count) noexcept {
    parseDecimals(value, length, out, count, true);
}

// Stores one top-level value in its header field; unlisted tags are ignored. The caller must have
// checked that all n bytes at v lie in the buffer. Values are applied in file order and a later
// one overwrites, which is how (0008,0016) replaces (0002,0002).
void interpret(ImageHeader& h, const ElementRecord& r, const uint8_t* v) noexcept {
    const uint32_t n = r.valueLength;
    // A value under two bytes leaves the field as readImageHeader set it, for example
    // bitsAllocated at 16.
    const bool us = n >= 2;
    switch (elementTag(r.group, r.element)) {
    case elementTag(0x0002, 0x0002):
    case elementTag(0x0008, 0x0016): copyTrimmed(h.sopClassUid, 79, v, n); break;
    case elementTag(0x0002, 0x0003):
    case elementTag(0x0008, 0x0018): copyTrimmed(h.sopInstanceUid, 79, v, n); break;
    case elementTag(0x0002, 0x0010): copyTrimmed(h.transferSyntaxUid, 79, v, n); break;
    case elementTag(0x0020, 0x000D): copyTrimmed(h.studyInstanceUid, 79, v, n); break;
    case elementTag(0x0020, 0x000E): copyTrimmed(h.seriesInstanceUid, 79, v, n); break;
    case elementTag(0x0028, 0x0004): copyTrimmed(h.photometricInterpretation, 31, v, n); break;
    case elementTag(0x0028, 0x0002):
        if (us) h.samplesPerPixel = loadU16(v);
        break;
    case elementTag(0x0028, 0x0010):
        if (us) h.rows = loadU16(v);
        break;
    case elementTag(0x0028, 0x0011):
        if (us) h.columns = loadU16(v);
        break;
    case elementTag(0x0028, 0x0100):
        if (us) h.bitsAllocated = loadU16(v);
        break;
    case elementTag(0x0028, 0x0101):
        if (us) h.bitsStored = loadU16(v);
        break;
    case elementTag(0x0028, 0x0103):
        if (us) h.pixelRepresentation = loadU16(v);
        break;
    case elementTag(0x0028, 0x0008): {
        const int64_t frames = parseInteger(v, n);
        if (frames > 0) h.numberOfFrames = uint32_t(frames);
        break;
    }
    case elementTag(0x0020, 0x0013):
        h.hasInstanceNumber = 1;
        h.instanceNumber = int32_t(parseInteger(v, n));
        break;
    case elementTag(0x0020, 0x0032):
        // The flag records that the element was present, not that three numbers were read; the
        // geometry flags below work the same way.
        h.hasImagePosition = 1;
        parseDecimalString(v, n, h.imagePosition, 3);
        break;
    case elementTag(0x0020, 0x0037):
        h.hasImageOrientation = 1;
        parseDecimalString(v, n, h.imageOrientation, 6);
        break;
    case elementTag(0x0028, 0x0030):
        h.hasPixelSpacing = 1;
        parseDecimalString(v, n, h.pixelSpacing, 2);
        break;
    case elementTag(0x0018, 0x0050):
        h.hasSliceThickness = 1;
        parseDecimalString(v, n, &h.sliceThickness, 1);
        break;
    case elementTag(0x0018, 0x0088):
        h.hasSpacingBetweenSlices = 1;
        parseDecimalString(v, n, &h.spacingBetweenSlices, 1);
        break;
    case elementTag(0x0028, 0x0301): {
        // Only a plain "NO" rules text in the pixels out: "yes", "YES\NO" or any other spelling may carry it.
        // An empty value states nothing, as an absent one.
        char text[16];
        copyTrimmed(text, sizeof text - 1, v, n);
        // copyTrimmed leaves leading spaces, so they are skipped here: " no " arrives as " no" and
        // compares as "no". For a lone "N" the test ends at the terminator in t[1], before t[2] is
        // read.
        const char* t = text;
        while (*t == ' ') ++t;
        const bool no = (t[0] == 'N' || t[0] == 'n') && (t[1] == 'O' || t[1] == 'o') && t[2] == '\0';
        h.burnedInAnnotation = t[0] != '\0' && !no;
        break;
    }
    default: break;
    }
}

// Marks the scan as broken off. Fields already filled stay, and readImageHeader still returns 0,
// so callers learn of the failure from complete and errorText.
void stop(ImageHeader& h, const char* message) noexcept {
    h.complete = 0;
    copyText(h.errorText, sizeof h.errorText, message);
}

}  // namespace

int readImageHeader(const uint8_t* data, size_t size, ImageHeader& header) noexcept {
    // Zeroing gives more than clean fields: the tests for an empty transferSyntaxUid below depend
    // on it, and so does pixelDataStart 0 meaning no Pixel Data.
    std::memset(&header, 0, sizeof header);
    if (!data || size < 8) return -1;
    ImageHeader& h = header;
    if (!readsAsDicom(data, size)) return 0;
    const uint64_t start = dataStart(data, size);
    h.isDicom = 1;
    h.complete = 1;
    h.bitsAllocated = 16;
    h.bitsStored = 16;
    h.samplesPerPixel = 1;
    h.numberOfFrames = 1;

    bool explicitVr = true;
    // Group 0002 counts only in the meta group that opens the file: a stale copy inside the data set
    // would name a transfer syntax the file is not written in.
    bool inMetaGroup = true;
    int32_t lastMetaElement = -1;
    bool modeDecided = false;
    uint64_t p = start;
    // p <= size is tested first because size - p is unsigned and would wrap. Fewer than 8 bytes
    // left over end the scan without an error.
    while (p <= size && size - p >= 8) {
        const uint16_t group = loadU16(data + p);
        const bool inMeta = stillInMetaGroup(inMetaGroup, lastMetaElement, group, loadU16(data + p + 2));
        // This has to run before the element's header is read, since explicitVr decides how that
        // header is parsed.
        if (!inMeta && !modeDecided) {
            // No TransferSyntaxUID (no meta group, as in ACR-NEMA files): the first data set element tells.
            modeDecided = true;
            if (h.transferSyntaxUid[0] == '\0') {
                explicitVr = looksExplicit(data, size, p);
                if (!explicitVr) copyText(h.transferSyntaxUid, sizeof h.transferSyntaxUid, kImplicitLittleUid);
            }
        }
        const bool form = headerIsExplicit(group, explicitVr);
        ElementRecord r;
        if (!readElementHeader(data, size, p, form, r)) {
            stop(h, "元素头不完整");
            break;
        }
        char reason[kMessageCapacity];
        if (r.group == 0x7FE0 && r.element == 0x0010) {
            h.pixelDataStart = r.start;
            h.pixelDataValueOffset = r.valueOffset;
            h.pixelDataLength = r.valueLength;
            if (r.valueLength == kUndefinedLength) {
                h.encapsulated = 1;
                // 0 can signal failure because a real end lies beyond the value offset. On failure
                // pixelDataEnd stays 0, while the start and value offset remain set.
                const uint64_t end = skipSequence(data, size, r.valueOffset, form, 0, reason, sizeof reason);
                if (end == 0)
                    stop(h, reason);
                else
                    h.pixelDataEnd = end;
            } else {
                // The declared end is not held against size, so a file cut off inside its pixels
                // still yields a complete header.
                h.pixelDataEnd = r.valueEnd;
            }
            break;
        }
        // The whole value is stepped over, so elements nested in it never reach interpret and
        // cannot replace top-level ones.
        if (r.valueLength == kUndefinedLength) {
            const uint64_t end = skipUndefinedValue(data, size, r, form, 0, reason, sizeof reason);
            if (end == 0) {
                stop(h, reason);
                break;
            }
            p = end;
            continue;
        }
        // Subtracting avoids overflow in a sum. With size 1000 and a value at 900, length 100
        // passes and 101 stops the scan before interpret could read past the buffer.
        if (r.valueLength > size - r.valueOffset) {
            stop(h, "元素长度超出文件尾部");
            break;
        }
        if (r.group != 0x0002 || inMeta) interpret(h, r, data + r.valueOffset);
        // The new mode applies from the next header on; this element has already been parsed.
        if (inMeta && r.element == 0x0010)
            explicitVr = !transferSyntaxValueIsImplicit(data + r.valueOffset, r.valueLength);
        p = r.valueEnd;
    }
    // Reached after an early stop as well. An implicit data set without a named syntax already had
    // its UID filled in by the loop, so it is not relabelled here.
    if (h.transferSyntaxUid[0] == '\0') copyText(h.transferSyntaxUid, sizeof h.transferSyntaxUid, kExplicitLittleUid);
    return 0;
}

bool readsAsDicom(const uint8_t* data, size_t size) noexcept {
    if (!data || size < 8) return false;
    if (dataStart(data, size) != 0) return true;
    // Without "DICM" the bytes must open with a readable explicit element of a low group.
    ElementRecord first;
    // In an explicit element byte 4 is the first letter of the VR, so a zero there rules that form
    // out.
    return readElementHeader(data, size, 0, true, first) && first.group <= 0x0008 && data[4] != 0;
}

bool isGrayscale(const ImageHeader& header) noexcept {
    // 0 samples count as grey; the cast turns a negative count into a huge one, which is refused.
    if (uint32_t(header.samplesPerPixel) > 1) return false;
    const char* pi = header.photometricInterpretation;
    // Substrings are enough: "YBR_FULL_422" and "PALETTE COLOR" both match. An empty
    // interpretation passes as grey.
    return !std::strstr(pi, "RGB") && !std::strstr(pi, "YBR") && !std::strstr(pi, "PALETTE");
}

bool isMediaDirectory(const ImageHeader& header) noexcept {
    // An exact comparison works because copyTrimmed has removed the NUL that pads a UID to even
    // length.
    return std::strcmp(header.sopClassUid, sop_class::kMediaStorageDirectory) == 0;
}

}  // namespace talvo
