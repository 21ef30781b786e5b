// Multi-frame geometry: whether a file can be split, and each frame's position, spacing, rescale, window and pixels.
#include "dicom/multi_frame.h"

#include <cstring>
#include <new>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "dicom/element_reader.h"
#include "dicom/number_text.h"
#include "dicom/tag.h"

namespace talvo {

namespace {

// Walks the items of one functional group sequence in [p, end), applying item j to target(j) at itemDepth.
// Counts the items; clears ok on a structural error or, when the delimiter is required, on its absence.
// Returns the offset after the delimiter, or end when the data ran out first.
template <class Target>
uint64_t walkItems(const uint8_t* data, size_t size, uint64_t p, uint64_t end, int itemDepth, bool needDelimiter,
                   Target&& target, uint64_t& items, bool& ok) noexcept {
    while (has(end, p, 8)) {
        const uint16_t group = loadU16(data + p);
        const uint16_t element = loadU16(data + p + 2);
        const uint32_t length = loadU32(data + p + 4);
        if (group == kItemGroup && element == kSequenceDelimiter) return p + 8;
        if (group != kItemGroup || element != kItem) {
            ok = false;
            return end;
        }
        FrameGeometry& record = target(items);
        ++items;
        if (length == kUndefinedLength) {
            p = applyGroupItem(data, size, p + 8, size, itemDepth, record, ok);
        } else {
            if (length > end - p - 8) {
                ok = false;
                return end;
            }
            const uint64_t itemEnd = p + 8 + length;
            applyGroupItem(data, size, p + 8, itemEnd, itemDepth, record, ok);
            p = itemEnd;
        }
        if (!ok) return end;
    }
    if (needDelimiter) ok = false;
    return end;
}

// A top-level functional group sequence as the walker noted it.
struct GroupSequence {
    bool present = false;
    uint64_t valueOffset = 0;
    uint32_t length = 0;
};

// The item loop over one top-level functional group sequence; false on any structural error.
template <class Target>
bool applySequence(const uint8_t* data, size_t size, const GroupSequence& seq, bool needDelimiter, Target&& target,
                   uint64_t& items) noexcept {
    const bool undefined = seq.length == kUndefinedLength;
    if (seq.valueOffset > size || (!undefined && seq.length > size - seq.valueOffset)) return false;
    const uint64_t end = undefined ? size : seq.valueOffset + seq.length;
    bool ok = true;
    // Only an undefined-length sequence has a delimiter to look for.
    walkItems(data, size, seq.valueOffset, end, 1, needDelimiter && undefined, target, items, ok);
    return ok;
}

}  // namespace

void applyGeometryElement(uint16_t group, uint16_t element, const uint8_t* value, uint32_t length,
                          FrameGeometry& record) noexcept {
    double v[6];
    switch (elementTag(group, element)) {
    case elementTag(0x0020, 0x0032):  // ImagePositionPatient
        if (parseDecimals(value, length, v, 3) == 3) {
            std::memcpy(record.position, v, sizeof record.position);
            record.hasPosition = 1;
        }
        break;
    case elementTag(0x0020, 0x0037):  // ImageOrientationPatient
        if (parseDecimals(value, length, v, 6) == 6) {
            std::memcpy(record.orientation, v, sizeof record.orientation);
            record.hasOrientation = 1;
        }
        break;
    case elementTag(0x0028, 0x0030):  // PixelSpacing
        if (parseDecimals(value, length, v, 2) == 2) {
            std::memcpy(record.pixelSpacing, v, sizeof record.pixelSpacing);
            record.hasPixelSpacing = 1;
        }
        break;
    case elementTag(0x0018, 0x0050):  // SliceThickness
        if (parseDecimals(value, length, v, 1) == 1) {
            record.thickness = v[0];
            record.hasThickness = 1;
        }
        break;
    case elementTag(0x0018, 0x0088):  // SpacingBetweenSlices
        if (parseDecimals(value, length, v, 1) == 1) {
            record.sliceSpacing = v[0];
            record.hasSliceSpacing = 1;
        }
        break;
    case elementTag(0x0028, 0x1050):  // WindowCenter: the first of possibly several values
        if (parseDecimals(value, length, v, 1) == 1) {
            record.windowCenter = v[0];
            record.windowFlags |= kWindowCenterPresent;
        }
        break;
    case elementTag(0x0028, 0x1051):  // WindowWidth
        if (parseDecimals(value, length, v, 1) == 1) {
            record.windowWidth = v[0];
            record.windowFlags |= kWindowWidthPresent;
        }
        break;
    case elementTag(0x0028, 0x1052):  // RescaleIntercept
        if (parseDecimals(value, length, v, 1) == 1) {
            record.intercept = v[0];
            record.hasIntercept = 1;
        }
        break;
    case elementTag(0x0028, 0x1053):  // RescaleSlope
        if (parseDecimals(value, length, v, 1) == 1) {
            record.slope = v[0];
            record.hasSlope = 1;
        }
        break;
    case elementTag(0x0028, 0x1054): {  // RescaleType
        size_t n = value ? (length < 19 ? length : 19) : 0;
        while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\0')) --n;
        if (n) std::memcpy(record.rescaleType, value, n);
        record.rescaleType[n] = '\0';
        break;
    }
    default: break;
    }
}

uint64_t applyGroupItem(const uint8_t* data, size_t size, uint64_t start, uint64_t end, int depth,
                        FrameGeometry& record, bool& ok) noexcept {
    if (end > size) end = size;
    if (depth > kMaxNesting || !data) {
        ok = false;
        return end;
    }
    uint64_t p = start;
    // Fewer than 8 bytes before the item end close the item, before the first element and after every one.
    while (has(end, p, 8)) {
        const uint16_t group = loadU16(data + p);
        const uint16_t element = loadU16(data + p + 2);
        if (group == kItemGroup) {
            if (element == kItemDelimiter) return p + 8;
            ok = false;
            return end;
        }
        const char vr[2] = {char(data[p + 4]), char(data[p + 5])};
        uint64_t valueOffset;
        uint32_t length;
        if (isLongLengthVr(vr)) {
            if (!has(end, p, 12)) return end;
            length = loadU32(data + p + 8);
            valueOffset = p + 12;
        } else {
            length = loadU16(data + p + 6);
            valueOffset = p + 8;
        }
        const bool undefined = length == kUndefinedLength;
        const bool sq = vr[0] == 'S' && vr[1] == 'Q';
        const bool un = vr[0] == 'U' && vr[1] == 'N';
        if (sq || (un && undefined)) {
            // A nested sequence (PS3.5 7.5); its items are two levels below this item.
            if (depth + 1 > kMaxNesting) {
                ok = false;
                return end;
            }
            if (!undefined && length > size - valueOffset) {
                ok = false;
                return end;
            }
            const uint64_t seqEnd = undefined ? size : valueOffset + length;
            // A private sequence (odd group, PS3.5 7.8) is walked for its structure only: vendors keep their own
            // copies of geometry there (Philips (2005,140F) repeats ImagePositionPatient off by up to a voxel),
            // and the standard macros' values must stand.
            FrameGeometry scratch;
            FrameGeometry& target = (group & 1) ? scratch : record;
            uint64_t items = 0;
            const uint64_t after = walkItems(
                data, size, valueOffset, seqEnd, depth + 2, undefined,
                [&target](uint64_t) -> FrameGeometry& { return target; }, items, ok);
            if (!ok) return end;
            p = undefined ? after : seqEnd;
            continue;
        }
        if (undefined || length > end - valueOffset) {
            ok = false;
            return end;
        }
        applyGeometryElement(group, element, data + valueOffset, length, record);
        p = valueOffset + length;
    }
    return end;
}

Outcome framePositionsOutcome(FramePositions positions) noexcept {
    switch (positions) {
    case FramePositions::fromGroups: return Outcome::positionsFromGroups;
    case FramePositions::fromFilePosition: return Outcome::positionsFromFilePosition;
    case FramePositions::fromOrigin: return Outcome::positionsFromOrigin;
    case FramePositions::missingOrientation: return Outcome::positionsMissingOrientation;
    case FramePositions::missingSpacing: return Outcome::positionsMissingSpacing;
    case FramePositions::missingBoth: return Outcome::positionsMissingBoth;
    case FramePositions::notInGroups: return Outcome::positionsNotInGroups;
    }
    return Outcome::ok;
}

int isSplittable(const ImageHeader& header, char* reason, size_t cap) noexcept {
    if (header.numberOfFrames < 2) return 0;
    if (!isGrayscale(header)) return fail(reason, cap, -1, Outcome::colourMultiFrame);
    if (sameText(header.transferSyntaxUid, kImplicitLittleUid))
        return fail(reason, cap, -1, Outcome::implicitMultiFrame);
    if (sameText(header.transferSyntaxUid, kBigEndianUid)) return fail(reason, cap, -1, Outcome::bigEndianMultiFrame);
    if (header.rows == 0 || header.columns == 0) return fail(reason, cap, -1, Outcome::multiFrameRowsColumnsMissing);
    if (header.bitsAllocated != 8 && header.bitsAllocated != 16)
        return fail(reason, cap, -1, Outcome::multiFrameBitsAllocated);
    return 1;
}

namespace {

// Where the shared and the per-frame functional group sequences lie, when the file has them.
void findGroupSequences(const uint8_t* data, size_t size, GroupSequence& shared, GroupSequence& perFrame) noexcept {
    ElementReader reader;
    startWalk(reader, data, size);
    ElementRecord e;
    while (nextElement(reader, e) == 1) {
        if (e.group == 0x7FE0) break;
        if (e.group == 0x5200 && (e.element == 0x9229 || e.element == 0x9230)) {
            GroupSequence& s = e.element == 0x9229 ? shared : perFrame;
            s.present = true;
            s.valueOffset = e.valueOffset;
            s.length = e.valueLength;
        }
    }
}

// The geometry every frame starts from: the top level's spacing, orientation and thickness. The header's position
// is not part of it: frames get theirs from the groups or from the derivation.
FrameGeometry topLevelGeometry(const ImageHeader& h) noexcept {
    FrameGeometry base;
    if (h.hasPixelSpacing) {
        base.hasPixelSpacing = 1;
        std::memcpy(base.pixelSpacing, h.pixelSpacing, sizeof base.pixelSpacing);
    }
    if (h.hasImageOrientation) {
        base.hasOrientation = 1;
        std::memcpy(base.orientation, h.imageOrientation, sizeof base.orientation);
    }
    if (h.hasSliceThickness) {
        base.hasThickness = 1;
        base.thickness = h.sliceThickness;
    }
    if (h.hasSpacingBetweenSlices) {
        base.hasSliceSpacing = 1;
        base.sliceSpacing = h.spacingBetweenSlices;
    }
    return base;
}

// Applies the shared groups to base, gives every frame base, then applies each frame's own group to it.
Outcome applyFunctionalGroups(const uint8_t* data, size_t size, const GroupSequence& shared,
                              const GroupSequence& perFrame, FrameGeometry& base, MultiFrameInfo& info,
                              uint64_t& perFrameItems) noexcept {
    if (shared.present) {
        uint64_t items = 0;
        if (!applySequence(
                data, size, shared, true, [&base](uint64_t) -> FrameGeometry& { return base; }, items))
            return Outcome::sharedGroupsFailed;
    }
    for (FrameGeometry& f : info.frames) f = base;
    if (!perFrame.present) return Outcome::ok;
    FrameGeometry scratch;
    const auto target = [&](uint64_t j) -> FrameGeometry& { return j < info.frames.size() ? info.frames[j] : scratch; };
    return applySequence(data, size, perFrame, false, target, perFrameItems) ? Outcome::ok
                                                                             : Outcome::perFrameGroupsFailed;
}

// Without positions of their own, frames are stacked from the top-level position along the slice normal. A file
// that states an orientation and a spacing but no position at all (as some CBCT exports write their volumes) is
// stacked the same way from the origin: the volume keeps its shape, only its place is unknown.
void derivePositions(const ImageHeader& h, const FrameGeometry& base, bool perFramePresent,
                     MultiFrameInfo& info) noexcept {
    if (info.frames.empty() || info.frames[0].hasPosition) return;
    const double step = base.hasSliceSpacing ? base.sliceSpacing : base.hasThickness ? base.thickness : 0.0;
    double normal[3] = {0.0, 0.0, 1.0};
    if (base.hasOrientation) sliceNormal(base.orientation, normal);
    double origin[3] = {0.0, 0.0, 0.0};
    if (h.hasImagePosition) {
        std::memcpy(origin, h.imagePosition, sizeof origin);
        info.positions = step > 0 ? FramePositions::fromFilePosition : FramePositions::missingSpacing;
    } else if (perFramePresent) {
        info.positions = FramePositions::notInGroups;
    } else if (!base.hasOrientation) {
        info.positions = step > 0 ? FramePositions::missingOrientation : FramePositions::missingBoth;
    } else {
        info.positions = step > 0 ? FramePositions::fromOrigin : FramePositions::missingSpacing;
    }
    if (info.positions != FramePositions::fromFilePosition && info.positions != FramePositions::fromOrigin) return;
    for (size_t k = 0; k < info.frames.size(); ++k) {
        FrameGeometry& f = info.frames[k];
        for (int a = 0; a < 3; ++a) f.position[a] = origin[a] + double(k) * step * normal[a];
        f.hasPosition = 1;
    }
}

}  // namespace

int analyzeMultiFrame(const uint8_t* data, size_t size, const ImageHeader& header, MultiFrameInfo& info, char* err,
                      size_t cap) noexcept {
    info = MultiFrameInfo{};
    const ImageHeader& h = header;
    if (h.numberOfFrames <= 1) {
        if (err && cap && err[0] == '\0') fail(err, cap, -1, Outcome::notSplittable);
        return -1;
    }
    if (isSplittable(h, err, cap) < 0) return -1;
    if (h.pixelDataValueOffset == 0) return fail(err, cap, -1, Outcome::pixelDataMissing);
    if (!data) return fail(err, cap, -1, Outcome::pixelDataMissing);

    const uint32_t frames = h.numberOfFrames;
    info.numberOfFrames = frames;

    // Whether the pixels hold every frame is known before the per-frame records are allocated, so a hostile
    // NumberOfFrames never sizes an allocation: a file that cannot hold its frames gets no records, and its
    // failure is reported where the pixel checks stand below (after the functional group checks).
    char mapReason[kMessageCapacity] = "";
    int mapResult = 0;
    // SamplesPerPixel 0 passes as grey; such a file still stores one sample per pixel.
    const uint64_t samples = h.samplesPerPixel > 0 ? uint64_t(h.samplesPerPixel) : 1;
    const uint64_t frameSize = uint64_t(h.bitsAllocated / 8) * samples * h.rows * h.columns;
    bool pixelsHoldFrames;
    if (h.encapsulated) {
        mapResult = mapFrames(data, size, h, frames, info.frameMap, mapReason, sizeof mapReason);
        pixelsHoldFrames = mapResult == 0;
    } else {
        // Divisions instead of frameSize * frames, which can pass 2^64.
        pixelsHoldFrames = h.pixelDataLength != kUndefinedLength && frames <= h.pixelDataLength / frameSize &&
                           h.pixelDataValueOffset <= size && frames <= (size - h.pixelDataValueOffset) / frameSize;
    }
    try {
        if (pixelsHoldFrames) info.frames.assign(frames, FrameGeometry{});
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }

    GroupSequence shared;
    GroupSequence perFrame;
    findGroupSequences(data, size, shared, perFrame);
    FrameGeometry base = topLevelGeometry(h);
    uint64_t perFrameItems = 0;
    if (const Outcome groups = applyFunctionalGroups(data, size, shared, perFrame, base, info, perFrameItems);
        groups != Outcome::ok)
        return fail(err, cap, -1, groups);
    if (perFrame.present && perFrameItems != frames)
        return fail(err, cap, -1, Outcome::perFrameCountMismatch, unsigned(perFrameItems), unsigned(frames));
    info.geometryFromFunctionalGroups = shared.present || perFrame.present;
    derivePositions(h, base, perFrame.present, info);

    if (h.encapsulated) {
        info.encapsulated = 1;
        if (mapResult != 0) return fail(err, cap, -1, MessageRef{mapReason, sizeof mapReason});
        return 0;
    }
    info.frameSize = frameSize;
    if (!pixelsHoldFrames) return fail(err, cap, -1, Outcome::pixelDataShortFrames, frames);
    return 0;
}

}  // namespace talvo
