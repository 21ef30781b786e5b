// One frame of a multi-frame file as a complete single-frame file: the copied top-level elements, the frame's own
// geometry, UIDs and SOP class, and its pixels, native or a JPEG 2000 bitstream kept as one fragment.
#include "frames/frame_file.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "base/uid_root.h"
#include "codec/pixel_decoder.h"
#include "dicom/element_reader.h"
#include "dicom/encapsulated.h"
#include "dicom/number_text.h"
#include "dicom/sop_class.h"
#include "frames/element_list.h"
#include "package/package_identity.h"

namespace talvo {

namespace {

constexpr size_t kMaxUidLength = 64;  // PS3.5 9.1

// The system's own start value for the fallback UID hash (19 digits; not the published FNV offset basis).
constexpr uint64_t kUidHashStart = 1469598103934665603ull;
constexpr uint64_t kUidHashPrime = 1099511628211ull;
constexpr uint64_t kUidHashRange = 9000000000000000000ull;

// A frame's Pixel Data: native bytes in the source, a codestream to decode straight into the frame file, or a
// whole encoded element (a JPEG 2000 codestream kept as one fragment).
struct FramePixels {
    const uint8_t* value = nullptr;   // native bytes
    uint64_t length = 0;              // of the native value, as it will be written
    std::vector<uint8_t> codestream;  // to decode when value is null and length is not 0
    std::vector<uint8_t> decoded;     // a frame too large to decode in place
    OwnedBytes element;
};

// Frames up to this size are decoded straight into their file.
constexpr size_t kDecodeInPlaceUpTo = 64u << 20;

// The frame's pixels: native bytes by offset, the kept JPEG 2000 element, or the joined codestream to decode.
int framePixels(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info, uint32_t frame,
                bool keepEncapsulated, FramePixels& out, char* err, size_t cap) noexcept {
    if (!info.encapsulated) {
        const uint64_t frameSize = info.frameSize;
        const uint64_t start = header.pixelDataValueOffset;
        // The analysis checked that every frame lies inside the file; a record from elsewhere is checked again.
        if (frameSize == 0 || start > size || frame >= (size - start) / frameSize)
            return fail(err, cap, -1, Outcome::pixelDataShortFrames, info.numberOfFrames);
        out.value = data + start + uint64_t(frame) * frameSize;
        out.length = frameSize;
        return 0;
    }

    const auto fragments = frameFragments(info.frameMap, frame);
    if (fragments.empty()) return fail(err, cap, -1, Outcome::frameOutOfRange);
    for (const Fragment& f : fragments)
        if (f.offset > size || f.length > size - f.offset) return fail(err, cap, -1, Outcome::frameOutOfRange);
    if (!joinFragments(data, fragments, out.codestream)) return fail(err, cap, -1, Outcome::outOfMemory);
    if (keepEncapsulated) {
        const bool made = encodeSingleFragmentPixelData(out.codestream.data(), out.codestream.size(), out.element);
        std::vector<uint8_t>().swap(out.codestream);
        if (!made) return fail(err, cap, -1, Outcome::outOfMemory);
        return 0;
    }
    size_t decoded = 0;
    if (!nativeFrameSize(header.rows, header.columns, header.bitsAllocated, decoded))
        return fail(err, cap, -1, Outcome::outOfMemory);
    if (decoded <= kDecodeInPlaceUpTo) {
        out.length = decoded;
        return 0;
    }
    // Rows and Columns come from the file: so large a frame is decoded by decodeFrame, which checks them
    // against the stream before it fills a buffer.
    const int rc = decodeFrame(header.transferSyntaxUid, out.codestream.data(), out.codestream.size(), header.rows,
                               header.columns, header.bitsAllocated, out.decoded, err, cap);
    std::vector<uint8_t>().swap(out.codestream);
    if (rc == 1) return fail(err, cap, -1, Outcome::multiFrameSyntaxUnsupported, header.transferSyntaxUid);
    if (rc != 0) return -1;  // the decoder's message stands
    out.value = out.decoded.data();
    out.length = out.decoded.size();
    return 0;
}

// Every top-level element of the source that applies to each frame, as it is stored: not the meta group, not
// what starts at Pixel Data, no sequence (the functional groups among them), nothing of undefined length and not
// the frame count or its pointer. Found once per file, since stepping over the functional groups for every frame
// would cost frames x groups. False when memory runs out.
bool findCopiedElements(const uint8_t* data, size_t size, std::vector<CopiedElement>& out) noexcept {
    out.clear();
    ElementReader reader;
    startWalk(reader, data, size);
    ElementRecord e;
    try {
        while (nextElement(reader, e) == 1) {
            if (e.group == 0x7FE0) break;
            if (e.group == 0x0002 || e.group == 0xFFFC || e.group == 0xFFFE) continue;
            if (e.valueLength == kUndefinedLength) continue;
            if (e.vr[0] == 'S' && e.vr[1] == 'Q') continue;
            if (e.group == 0x0028 && (e.element == 0x0008 || e.element == 0x0009)) continue;
            out.push_back({elementTag(e.group, e.element), e.start, e.valueEnd - e.start});
        }
    } catch (const std::bad_alloc&) {
        out = std::vector<CopiedElement>();
        return false;
    }
    return true;
}

// The frame's own attributes; each replaces the copied top-level element of its tag.
void putFrameAttributes(ElementList& list, const FrameGeometry& g, const char* sopClass, const char* sopInstance,
                        uint32_t frame, bool lossy) noexcept {
    putText(list, 0x0008, 0x0016, "UI", sopClass);
    putText(list, 0x0008, 0x0018, "UI", sopInstance);
    char number[16];
    formatInteger(int64_t{frame} + 1, number, sizeof number);
    putText(list, 0x0020, 0x0013, "IS", number);
    if (g.hasPosition) putDecimals(list, 0x0020, 0x0032, g.position, 3);
    if (g.hasOrientation) putDecimals(list, 0x0020, 0x0037, g.orientation, 6);
    if (g.hasPosition && g.hasOrientation) {
        // Distance along the slice normal, row direction x column direction.
        double n[3];
        sliceNormal(g.orientation, n);
        const double location = n[0] * g.position[0] + n[1] * g.position[1] + n[2] * g.position[2];
        putDecimals(list, 0x0020, 0x1041, &location, 1);
    }
    if (g.hasPixelSpacing) putDecimals(list, 0x0028, 0x0030, g.pixelSpacing, 2);
    if (g.hasThickness) putDecimals(list, 0x0018, 0x0050, &g.thickness, 1);
    if (g.hasSliceSpacing) putDecimals(list, 0x0018, 0x0088, &g.sliceSpacing, 1);
    if (g.hasIntercept) putDecimals(list, 0x0028, 0x1052, &g.intercept, 1);
    if (g.hasSlope) putDecimals(list, 0x0028, 0x1053, &g.slope, 1);
    if (g.rescaleType[0]) putText(list, 0x0028, 0x1054, "LO", g.rescaleType);
    if ((g.windowFlags & kWindowCenterPresent) && (g.windowFlags & kWindowWidthPresent)) {
        putDecimals(list, 0x0028, 0x1050, &g.windowCenter, 1);
        putDecimals(list, 0x0028, 0x1051, &g.windowWidth, 1);
    }
    if (lossy) putText(list, 0x0028, 0x2110, "CS", "01");
}

// The meta group, the sorted data set and the Pixel Data element, which sorts last, in one new buffer. Native
// pixels are copied or decoded once, straight into place, laid out as writeElement would: OW for 16-bit samples,
// OB for 8-bit, an odd length padded. 0, or -1 with the message in err.
int assembleFile(const FileMeta& meta, ElementList& dataSet, FramePixels& pixels, const ImageHeader& header,
                 OwnedBytes& out, char* err, size_t cap) noexcept {
    sortByTag(dataSet);
    const bool wide = header.bitsAllocated > 8;
    const uint64_t padded = pixels.length + (pixels.length & 1);
    if (!pixels.element.data && padded > 0xFFFFFFFEull) return fail(err, cap, -1, Outcome::outOfMemory);
    const uint64_t pixelLength = pixels.element.data ? pixels.element.length : 12 + padded;
    // One allocation for the whole file: the meta group, made of five short values, stays within kMetaRoom.
    constexpr uint64_t kMetaRoom = 1024;
    const uint64_t rest = encodedLength(dataSet);
    ByteWriter w;
    if (rest > UINT64_MAX - kMetaRoom - pixelLength || !reserveExact(w, kMetaRoom + rest + pixelLength) ||
        !writeFileMetaGroup(w, meta))
        return fail(err, cap, -1, Outcome::outOfMemory);
    for (size_t i = 0; i < dataSet.count; ++i) append(w, dataSet.entries[i].bytes.get(), dataSet.entries[i].length);
    if (pixels.element.data) {
        append(w, pixels.element.data.get(), pixels.element.length);
    } else {
        writeElementHeader(w, true, 0x7FE0, 0x0010, wide ? "OW" : "OB", uint32_t(padded));
        uint8_t* value = appendSpace(w, padded);
        if (!value) return fail(err, cap, -1, Outcome::outOfMemory);
        if (pixels.value) {
            if (pixels.length) std::memcpy(value, pixels.value, size_t(pixels.length));
        } else if (pixels.length) {
            const int rc = decodeFrameInto(header.transferSyntaxUid, pixels.codestream.data(), pixels.codestream.size(),
                                           header.rows, header.columns, header.bitsAllocated, value,
                                           size_t(pixels.length), err, cap);
            std::vector<uint8_t>().swap(pixels.codestream);
            if (rc == 1) return fail(err, cap, -1, Outcome::multiFrameSyntaxUnsupported, header.transferSyntaxUid);
            if (rc != 0) return -1;  // the decoder's message stands
        }
        if (padded != pixels.length) value[pixels.length] = wide ? ' ' : 0x00;
    }
    if (w.failed) return fail(err, cap, -1, Outcome::outOfMemory);
    out = takeBytes(w);
    return 0;
}

}  // namespace

void frameInstanceUid(const char* sourceUid, uint32_t frame, char* out, size_t cap) noexcept {
    const char* source = sourceUid ? sourceUid : "";
    char own[128];
    const int n = std::snprintf(own, sizeof own, "%s.%u", source, frame + 1);
    if (source[0] && n > 0 && size_t(n) <= kMaxUidLength) {
        std::snprintf(out, cap, "%s", own);
        return;
    }
    // The same source UID always gives the same fallback UIDs.
    uint64_t h = kUidHashStart;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p; ++p) {
        h ^= *p;
        h *= kUidHashPrime;
    }
    std::snprintf(out, cap, "%s.9.%llu.%u", kUidRoot, static_cast<unsigned long long>(h % kUidHashRange + 1),
                  frame + 1);
}

const char* frameSopClass(const char* sourceClass) noexcept {
    const char* c = sourceClass ? sourceClass : "";
    using namespace sop_class;
    if (!c[0] || sameText(c, kEnhancedCtImage) || sameText(c, kLegacyEnhancedCtImage)) return kCtImage;
    if (sameText(c, kEnhancedMrImage) || sameText(c, kLegacyEnhancedMrImage)) return kMrImage;
    // A frame of an ultrasound cine is an ultrasound image.
    if (sameText(c, kUsMultiFrameImage)) return kUsImage;
    if (sameText(c, kUsMultiFrameImageRetired)) return kUsImageRetired;
    return c;
}

bool prepareFrameSource(const uint8_t* data, size_t size, const MultiFrameInfo& info, FrameSource& out) noexcept {
    return findCopiedElements(data, size, out.copied) &&
           collectFrameAttributes(data, size, info.numberOfFrames, out.attributes);
}

int extractFrame(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info,
                 const FrameSource& source, uint32_t frame, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    if (frame >= info.numberOfFrames || frame >= info.frames.size() || !data)
        return fail(err, cap, -1, Outcome::frameOutOfRange);
    const char* sourceTs = header.transferSyntaxUid;
    // JPEG 2000 is carried as it is; everything else leaves as native Explicit VR Little Endian.
    const bool keepEncapsulated = info.encapsulated && isJpeg2000(sourceTs);
    const char* outputTs = keepEncapsulated ? sourceTs : kExplicitLittleUid;

    FramePixels pixels;
    if (framePixels(data, size, header, info, frame, keepEncapsulated, pixels, err, cap) != 0) return -1;
    const bool decoded = info.encapsulated && !keepEncapsulated;

    const char* sopClass = frameSopClass(header.sopClassUid);
    ElementList dataSet;
    for (const CopiedElement& e : source.copied)
        if (!droppedFromFrame(source.attributes, sopClass, e.tag)) putRaw(dataSet, e.tag, data + e.start, e.length);
    putClassAttributes(dataSet, data, source.attributes, frame, sopClass);
    char sopInstance[80];
    frameInstanceUid(header.sopInstanceUid, frame, sopInstance, sizeof sopInstance);
    const bool lossy = decoded && isLossyTransferSyntax(sourceTs);
    putFrameAttributes(dataSet, info.frames[frame], sopClass, sopInstance, frame, lossy);
    putEmptyType2(dataSet, sopClass);
    if (dataSet.failed) return fail(err, cap, -1, Outcome::outOfMemory);

    const FileMeta meta{sopClass, sopInstance, outputTs, kSplitVersionName};
    return assembleFile(meta, dataSet, pixels, header, out, err, cap);
}

int extractFrame(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info,
                 uint32_t frame, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    if (frame >= info.numberOfFrames || frame >= info.frames.size() || !data)
        return fail(err, cap, -1, Outcome::frameOutOfRange);
    FrameSource source;
    if (!prepareFrameSource(data, size, info, source)) return fail(err, cap, -1, Outcome::outOfMemory);
    return extractFrame(data, size, header, info, source, frame, out, err, cap);
}

void deriveFrameHeader(const ImageHeader& header, const MultiFrameInfo& info, uint32_t frame,
                       ImageHeader& out) noexcept {
    out = header;
    out.numberOfFrames = 1;
    out.hasInstanceNumber = 1;
    out.instanceNumber = int32_t(frame + 1);
    if (frame >= info.numberOfFrames || frame >= info.frames.size()) return;
    const FrameGeometry& g = info.frames[frame];
    if (g.hasPosition) {
        out.hasImagePosition = 1;
        std::memcpy(out.imagePosition, g.position, sizeof out.imagePosition);
    }
    if (g.hasOrientation) {
        out.hasImageOrientation = 1;
        std::memcpy(out.imageOrientation, g.orientation, sizeof out.imageOrientation);
    }
    if (g.hasPixelSpacing) {
        out.hasPixelSpacing = 1;
        std::memcpy(out.pixelSpacing, g.pixelSpacing, sizeof out.pixelSpacing);
    }
    if (g.hasThickness) {
        out.hasSliceThickness = 1;
        out.sliceThickness = g.thickness;
    }
    if (g.hasSliceSpacing) {
        out.hasSpacingBetweenSlices = 1;
        out.spacingBetweenSlices = g.sliceSpacing;
    }
}

}  // namespace talvo
