// What a split frame carries beyond its geometry. Enhanced CT and MR keep their acquisition values in functional
// groups, the classic CT and MR Image modules at the top level: the values are mapped across, and what the
// classic modules require but the enhanced ones never held is derived or written empty (PS3.3 C.8.2.1, C.8.3.1;
// PS3.15 makes an empty Type 2 value the neutral one). Cine and vector attributes that describe the whole run
// of frames are dropped or cut to the frame.
#include "frames/frame_attributes.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/text.h"
#include "dicom/element_reader.h"
#include "dicom/sop_class.h"

namespace talvo {

namespace {

bool isUs(const char* c) noexcept {
    return sameText(c, sop_class::kUsImage) || sameText(c, sop_class::kUsImageRetired);
}
bool isXa(const char* c) noexcept { return sameText(c, sop_class::kXaImage) || sameText(c, sop_class::kRfImage); }

enum class Convert : uint8_t {
    Copy,    // same VR, the value as stored
    FdToDs,  // first FD value as a decimal string
    FdToIs,  // first FD value rounded to an integer string
    UsToIs,  // first US value as an integer string
    Derive,  // an input of the MR scanning-sequence derivation; never put itself
};

struct Mapping {
    uint32_t from;
    uint32_t to;
    char vr[3];  // the VR the source must have
    char toVr[3];
    Convert convert;
    bool topLevel;  // also taken from the top level (Derive inputs and values whose tag changes)
};

// Functional group values the classic CT and MR Image modules hold at the top level.
constexpr Mapping kMappings[] = {
    // MR Timing and Related Parameters, MR Echo, MR Modifier, MR Averages, MR FOV/Geometry, MR Imaging Modifier
    {0x00180080, 0x00180080, "DS", "DS", Convert::Copy, false},    // RepetitionTime
    {0x00180091, 0x00180091, "IS", "IS", Convert::Copy, false},    // EchoTrainLength
    {0x00181314, 0x00181314, "DS", "DS", Convert::Copy, false},    // FlipAngle
    {0x00181316, 0x00181316, "DS", "DS", Convert::Copy, false},    // SAR
    {0x00180083, 0x00180083, "DS", "DS", Convert::Copy, false},    // NumberOfAverages
    {0x00180093, 0x00180093, "DS", "DS", Convert::Copy, false},    // PercentSampling
    {0x00180094, 0x00180094, "DS", "DS", Convert::Copy, false},    // PercentPhaseFieldOfView
    {0x00180095, 0x00180095, "DS", "DS", Convert::Copy, false},    // PixelBandwidth
    {0x00189082, 0x00180081, "FD", "DS", Convert::FdToDs, false},  // EffectiveEchoTime -> EchoTime
    {0x00189079, 0x00180082, "FD", "DS", Convert::Derive, false},  // InversionTimes -> InversionTime, for IR
    {0x00209153, 0x00181060, "FD", "DS", Convert::FdToDs, false},  // NominalCardiacTriggerDelayTime -> TriggerTime
    {0x00189005, 0x00180024, "SH", "SH", Convert::Copy, true},     // PulseSequenceName -> SequenceName
    // CT X-Ray Details, CT Acquisition Details, CT Reconstruction, CT Table Dynamics, CT Exposure
    {0x00180060, 0x00180060, "DS", "DS", Convert::Copy, false},    // KVP
    {0x00181120, 0x00181120, "DS", "DS", Convert::Copy, false},    // GantryDetectorTilt
    {0x00180090, 0x00180090, "DS", "DS", Convert::Copy, false},    // DataCollectionDiameter
    {0x00181130, 0x00181130, "DS", "DS", Convert::Copy, false},    // TableHeight
    {0x00181140, 0x00181140, "CS", "CS", Convert::Copy, false},    // RotationDirection
    {0x00181100, 0x00181100, "DS", "DS", Convert::Copy, false},    // ReconstructionDiameter
    {0x00181210, 0x00181210, "SH", "SH", Convert::Copy, false},    // ConvolutionKernel
    {0x00181160, 0x00181160, "SH", "SH", Convert::Copy, false},    // FilterType
    {0x00181190, 0x00181190, "DS", "DS", Convert::Copy, false},    // FocalSpots
    {0x00189306, 0x00189306, "FD", "FD", Convert::Copy, false},    // SingleCollimationWidth
    {0x00189307, 0x00189307, "FD", "FD", Convert::Copy, false},    // TotalCollimationWidth
    {0x00189309, 0x00189309, "FD", "FD", Convert::Copy, false},    // TableSpeed
    {0x00189310, 0x00189310, "FD", "FD", Convert::Copy, false},    // TableFeedPerRotation
    {0x00189311, 0x00189311, "FD", "FD", Convert::Copy, false},    // SpiralPitchFactor
    {0x00189345, 0x00189345, "FD", "FD", Convert::Copy, false},    // CTDIvol
    {0x00189328, 0x00181150, "FD", "IS", Convert::FdToIs, false},  // ExposureTimeInms -> ExposureTime
    {0x00189330, 0x00181151, "FD", "IS", Convert::FdToIs, false},  // XRayTubeCurrentInmA -> XRayTubeCurrent
    {0x00189332, 0x00181152, "FD", "IS", Convert::FdToIs, false},  // ExposureInmAs -> Exposure
    // Frame Content, Frame Anatomy
    {0x00209156, 0x00200012, "US", "IS", Convert::UsToIs, false},  // FrameAcquisitionNumber -> AcquisitionNumber
    {0x00209072, 0x00200062, "CS", "CS", Convert::Copy, false},    // FrameLaterality -> ImageLaterality
    // MR Pulse Sequence (top level) and MR Modifier: what ScanningSequence, SequenceVariant and ScanOptions say
    {0x00189008, 0, "CS", "", Convert::Derive, true},  // EchoPulseSequence
    {0x00189009, 0, "CS", "", Convert::Derive, true},  // InversionRecovery
    {0x00189010, 0, "CS", "", Convert::Derive, true},  // FlowCompensation
    {0x00189016, 0, "CS", "", Convert::Derive, true},  // Spoiling
    {0x00189017, 0, "CS", "", Convert::Derive, true},  // SteadyStatePulseSequence
    {0x00189018, 0, "CS", "", Convert::Derive, true},  // EchoPlanarPulseSequence
    {0x00189020, 0, "CS", "", Convert::Derive, true},  // MagnetizationTransfer
    {0x00189021, 0, "CS", "", Convert::Derive, true},  // T2Preparation
    {0x00189024, 0, "CS", "", Convert::Derive, true},  // SaturationRecovery
    {0x00189025, 0, "CS", "", Convert::Derive, true},  // SpectrallySelectedSuppression
    {0x00189029, 0, "CS", "", Convert::Derive, true},  // OversamplingPhase
    {0x00189033, 0, "CS", "", Convert::Derive, true},  // SegmentedKSpaceTraversal
    {0x00189036, 0, "CS", "", Convert::Derive, true},  // PartialFourierDirection
    {0x00189037, 0, "CS", "", Convert::Derive, true},  // CardiacSynchronizationTechnique
    {0x00189081, 0, "CS", "", Convert::Derive, true},  // PartialFourier
    {0x00189170, 0, "CS", "", Convert::Derive, true},  // RespiratoryMotionCompensationTechnique
};

const Mapping* mappingFor(uint32_t tag) noexcept {
    for (const Mapping& m : kMappings)
        if (m.from == tag) return &m;
    return nullptr;
}

// NM Multi-frame vectors (PS3.3 C.8.4.8): one value per frame, named by FrameIncrementPointer.
constexpr uint32_t kNmVectors[] = {0x00540010, 0x00540020, 0x00540030, 0x00540050, 0x00540060,
                                   0x00540070, 0x00540080, 0x00540090, 0x00540100};

bool isNmVector(uint32_t tag) noexcept {
    for (uint32_t t : kNmVectors)
        if (t == tag) return true;
    return false;
}

// Cine (C.7.6.5) and multi-frame timing attributes, which describe a run of frames, not one.
constexpr uint32_t kCineTags[] = {
    0x00082142, 0x00082143, 0x00082144,  // StartTrim, StopTrim, RecommendedDisplayFrameRate
    0x00180040, 0x00180072,              // CineRate, EffectiveDuration
    0x00181063, 0x00181065, 0x00181066,  // FrameTime, FrameTimeVector, FrameDelay
    0x00181067, 0x00181242, 0x00181244,  // ImageTriggerDelay, ActualFrameDuration, PreferredPlaybackSequencing
    0x00182002,                          // FrameLabelVector
    0x00286020, 0x00286022, 0x00286023,  // FrameNumbersOfInterest, FrameOfInterestDescription, ...Type
};

bool isCineTag(uint32_t tag) noexcept {
    for (uint32_t t : kCineTags)
        if (t == tag) return true;
    return false;
}

// Records one value of interest; false when memory runs out.
bool record(std::vector<FoundValue>& out, uint32_t tag, const char vr[2], uint64_t offset, uint32_t length) noexcept {
    try {
        FoundValue v;
        v.tag = tag;
        v.vr[0] = vr[0];
        v.vr[1] = vr[1];
        v.offset = offset;
        v.length = length;
        out.push_back(v);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

struct Walk {
    const uint8_t* data;
    size_t size;
    std::vector<FoundValue>* out;  // null while the values lead nowhere
    FrameAttributes* perFrame;     // set on the per-frame walk: each top item starts a frame
    uint32_t frames;
    bool ok = true;      // structure
    bool memory = true;  // allocation
};

uint64_t walkItems(Walk& w, uint64_t p, uint64_t end, bool undefined, int depth, bool keep) noexcept;

// Every element of one item's content from p, at any depth; records the mapped ones when keep. A private
// sequence is walked for its structure only, as the geometry walk does. Returns the offset after the item.
uint64_t walkItem(Walk& w, uint64_t p, uint64_t end, bool undefined, int depth, bool keep) noexcept {
    if (end > w.size) end = w.size;
    if (depth > kMaxNesting) {
        w.ok = false;
        return end;
    }
    while (w.ok && has(end, p, 8)) {
        const uint16_t group = loadU16(w.data + p);
        const uint16_t element = loadU16(w.data + p + 2);
        if (group == kItemGroup) {
            if (element == kItemDelimiter && undefined) return p + 8;
            w.ok = false;
            return end;
        }
        const char vr[2] = {char(w.data[p + 4]), char(w.data[p + 5])};
        uint64_t valueOffset;
        uint32_t length;
        if (isLongLengthVr(vr)) {
            if (!has(end, p, 12)) break;
            length = loadU32(w.data + p + 8);
            valueOffset = p + 12;
        } else {
            length = loadU16(w.data + p + 6);
            valueOffset = p + 8;
        }
        const bool sq = vr[0] == 'S' && vr[1] == 'Q';
        const bool un = vr[0] == 'U' && vr[1] == 'N';
        if (sq || (un && length == kUndefinedLength)) {
            const bool seqUndefined = length == kUndefinedLength;
            if (!seqUndefined && length > end - valueOffset) {
                w.ok = false;
                return end;
            }
            const uint64_t seqEnd = seqUndefined ? end : valueOffset + length;
            const uint64_t after = walkItems(w, valueOffset, seqEnd, seqUndefined, depth + 2, keep && !(group & 1));
            p = seqUndefined ? after : seqEnd;
            continue;
        }
        if (length == kUndefinedLength || length > end - valueOffset) {
            w.ok = false;
            return end;
        }
        const uint32_t tag = uint32_t{group} << 16 | element;
        if (keep && w.out) {
            const Mapping* m = mappingFor(tag);
            if (m && vr[0] == m->vr[0] && vr[1] == m->vr[1] && !record(*w.out, tag, vr, valueOffset, length)) {
                w.memory = false;
                w.ok = false;
                return end;
            }
        }
        p = valueOffset + length;
    }
    return end;
}

// Before item `index` of the per-frame sequence: that frame's values start here.
void startFrame(Walk& w, uint64_t index) noexcept {
    if (index >= w.frames) {
        w.out = nullptr;  // more items than frames: the rest lead nowhere
        return;
    }
    try {
        w.perFrame->frameStart.push_back(uint32_t(w.perFrame->perFrame.size()));
    } catch (const std::bad_alloc&) {
        w.memory = false;
        w.ok = false;
    }
}

// The items of one sequence from p. Returns the offset after its delimiter (undefined length) or end.
uint64_t walkItems(Walk& w, uint64_t p, uint64_t end, bool undefined, int depth, bool keep) noexcept {
    const bool frameItems = w.perFrame && depth == 1;
    uint64_t index = 0;
    while (w.ok && has(end, p, 8)) {
        const uint16_t group = loadU16(w.data + p);
        const uint16_t element = loadU16(w.data + p + 2);
        const uint32_t length = loadU32(w.data + p + 4);
        if (group == kItemGroup && element == kSequenceDelimiter) return undefined ? p + 8 : end;
        if (group != kItemGroup || element != kItem) {
            w.ok = false;
            return end;
        }
        if (frameItems) startFrame(w, index);
        ++index;
        if (length == kUndefinedLength) {
            p = walkItem(w, p + 8, end, true, depth, keep);
        } else {
            if (length > end - p - 8) {
                w.ok = false;
                return end;
            }
            walkItem(w, p + 8, p + 8 + length, false, depth, keep);
            p += 8 + length;
        }
    }
    return end;
}

// The first value of a number held in a value of the given VR.
bool firstDouble(const uint8_t* value, uint32_t length, double& out) noexcept {
    if (length < 8) return false;
    std::memcpy(&out, value, 8);  // little-endian hosts only, as the rest of the reader
    return std::isfinite(out);
}

std::string_view textOf(const uint8_t* data, const FoundValue& v) noexcept {
    std::string_view s(reinterpret_cast<const char*>(data + v.offset), v.length);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// The MR Pulse Sequence and MR Modifier values that decide the classic scanning-sequence attributes.
struct MrInputs {
    std::string_view echoPulse, inversion, flow, spoiling, steadyState, echoPlanar, transfer, t2Prep, saturation,
        suppression, oversampling, segmented, fourierDirection, cardiac, fourier, respiratory;
    const uint8_t* inversionTimes = nullptr;  // FD values
    uint32_t inversionTimesLength = 0;
    bool any = false;

    void take(uint32_t tag, std::string_view v) noexcept {
        switch (tag) {
        case 0x00189008: echoPulse = v; break;
        case 0x00189009: inversion = v; break;
        case 0x00189010: flow = v; break;
        case 0x00189016: spoiling = v; break;
        case 0x00189017: steadyState = v; break;
        case 0x00189018: echoPlanar = v; break;
        case 0x00189020: transfer = v; break;
        case 0x00189021: t2Prep = v; break;
        case 0x00189024: saturation = v; break;
        case 0x00189025: suppression = v; break;
        case 0x00189029: oversampling = v; break;
        case 0x00189033: segmented = v; break;
        case 0x00189036: fourierDirection = v; break;
        case 0x00189037: cardiac = v; break;
        case 0x00189081: fourier = v; break;
        case 0x00189170: respiratory = v; break;
        default: return;
        }
        any = true;
    }
};

// A value set, not empty and not NONE.
bool active(std::string_view v) noexcept { return !v.empty() && v != "NONE" && v != "NO"; }

void append(char* out, size_t cap, const char* term) noexcept {
    const size_t n = std::strlen(out);
    std::snprintf(out + n, cap - n, "%s%s", n ? "\\" : "", term);
}

// PS3.3 C.8.3.1.1: ScanningSequence, SequenceVariant and ScanOptions in the terms of the enhanced MR pulse
// sequence description (C.8.13.4, C.8.13.5.x).
void putMrDerived(ElementList& list, const MrInputs& in) noexcept {
    if (!findEntry(list, elementTag(0x0018, 0x0020)) && in.any) {
        char v[32] = "";
        if (in.echoPulse == "SPIN") append(v, sizeof v, "SE");
        if (in.echoPulse == "GRADIENT") append(v, sizeof v, "GR");
        if (in.echoPulse == "BOTH") {
            append(v, sizeof v, "SE");
            append(v, sizeof v, "GR");
        }
        if (in.inversion == "YES") append(v, sizeof v, "IR");
        if (in.echoPlanar == "YES") append(v, sizeof v, "EP");
        // Nothing said of the echo: research mode, the one term that claims nothing (C.8.3.1.1.1).
        if (!v[0]) append(v, sizeof v, "RM");
        putText(list, 0x0018, 0x0020, "CS", v);
    }
    // InversionTime belongs to inversion recovery only (C.8.3.1).
    double inversionTime = 0;
    if (in.inversion == "YES" && !findEntry(list, elementTag(0x0018, 0x0082)) &&
        firstDouble(in.inversionTimes, in.inversionTimesLength, inversionTime))
        putDecimals(list, 0x0018, 0x0082, &inversionTime, 1);
    if (!findEntry(list, elementTag(0x0018, 0x0021)) && in.any) {
        char v[48] = "";
        if (active(in.segmented) && in.segmented != "SINGLE") append(v, sizeof v, "SK");
        if (active(in.transfer)) append(v, sizeof v, "MTC");
        if (in.steadyState == "TIME_REVERSED")
            append(v, sizeof v, "TRSS");
        else if (active(in.steadyState))
            append(v, sizeof v, "SS");
        if (active(in.spoiling)) append(v, sizeof v, "SP");
        if (in.inversion == "YES" || in.t2Prep == "YES" || in.saturation == "YES") append(v, sizeof v, "MP");
        if (active(in.oversampling)) append(v, sizeof v, "OSP");
        if (!v[0]) append(v, sizeof v, "NONE");
        putText(list, 0x0018, 0x0021, "CS", v);
    }
    if (!findEntry(list, elementTag(0x0018, 0x0022)) && in.any) {
        char v[48] = "";
        if (active(in.cardiac)) append(v, sizeof v, "CG");
        if (active(in.respiratory)) append(v, sizeof v, "RG");
        if (active(in.flow)) append(v, sizeof v, "FC");
        if (in.fourier == "YES" && in.fourierDirection == "PHASE") append(v, sizeof v, "PFP");
        if (in.fourier == "YES" && in.fourierDirection == "FREQUENCY") append(v, sizeof v, "PFF");
        if (in.suppression == "FAT" || in.suppression == "FAT_AND_WATER") append(v, sizeof v, "FS");
        putText(list, 0x0018, 0x0022, "CS", v);
    }
}

// Puts one element made of the given value bytes.
void putValue(ElementList& list, uint32_t tag, const char* vr, const uint8_t* value, uint64_t length) noexcept {
    OwnedBytes encoded;
    if (!encodeElement(uint16_t(tag >> 16), uint16_t(tag), vr, value, length, encoded)) {
        list.failed = 1;
        return;
    }
    putEncoded(list, tag, std::move(encoded));
}

void putMapped(ElementList& list, const uint8_t* data, const FoundValue& v, MrInputs& mr) noexcept {
    const Mapping* m = mappingFor(v.tag);
    if (!m) return;
    const uint8_t* value = data + v.offset;
    const uint16_t group = uint16_t(m->to >> 16);
    const uint16_t element = uint16_t(m->to);
    char text[32];
    double d = 0;
    switch (m->convert) {
    case Convert::Derive:
        if (v.tag == 0x00189079) {
            mr.inversionTimes = value;
            mr.inversionTimesLength = v.length;
            return;
        }
        mr.take(v.tag, textOf(data, v));
        return;
    case Convert::Copy: putValue(list, m->to, m->toVr, value, v.length); return;
    case Convert::FdToDs:
        if (firstDouble(value, v.length, d)) putDecimals(list, group, element, &d, 1);
        return;
    case Convert::FdToIs:
        if (firstDouble(value, v.length, d) && std::fabs(d) < 2147483647.0) {
            std::snprintf(text, sizeof text, "%ld", std::lround(d));
            putText(list, group, element, "IS", text);
        }
        return;
    case Convert::UsToIs:
        if (v.length >= 2) {
            std::snprintf(text, sizeof text, "%u", unsigned(loadU16(value)));
            putText(list, group, element, "IS", text);
        }
        return;
    }
}

// NM Multi-frame module (C.8.4.8) of one frame: NumberOfFrames 1, the pointer as it was, and each vector cut to
// the frame's value.
void putNmFrame(ElementList& list, const uint8_t* data, const FrameAttributes& a, uint32_t frame) noexcept {
    putText(list, 0x0028, 0x0008, "IS", "1");
    const FoundValue& fip = a.frameIncrementPointer;
    if (fip.length) putValue(list, fip.tag, "AT", data + fip.offset, fip.length);
    for (const FoundValue& v : a.common)
        if (isNmVector(v.tag) && v.length / 2 > frame) putValue(list, v.tag, "US", data + v.offset + 2ull * frame, 2);
    // Slices count from 1 within the object: the frame is slice 1 of 1, its place kept by its position.
    if (findEntry(list, elementTag(0x0054, 0x0080))) {
        static constexpr uint8_t kOne[2] = {1, 0};
        putValue(list, 0x00540080, "US", kOne, 2);
        putValue(list, 0x00540081, "US", kOne, 2);
    }
}

void putIfAbsent(ElementList& list, uint16_t group, uint16_t element, const char* vr) noexcept {
    if (!findEntry(list, elementTag(group, element))) putText(list, group, element, vr, "");
}

}  // namespace

bool collectFrameAttributes(const uint8_t* data, size_t size, uint32_t frames, FrameAttributes& out) noexcept {
    out = FrameAttributes{};
    if (!data) return true;
    ElementReader reader;
    startWalk(reader, data, size);
    ElementRecord e;
    uint64_t sharedAt = 0, sharedEnd = 0, perFrameAt = 0, perFrameEnd = 0;
    bool sharedUndefined = false, perFrameUndefined = false;
    try {
        while (nextElement(reader, e) == 1) {
            if (e.group == 0x7FE0) break;
            if (e.group == 0x0002) continue;
            const uint32_t tag = elementTag(e.group, e.element);
            const bool sq = e.vr[0] == 'S' && e.vr[1] == 'Q';
            if (sq && e.element != 0 && !(e.group & 1)) {
                // No item: a zero length, or a sequence delimiter straight away.
                const bool none =
                    e.valueLength == 0 || (e.valueLength == kUndefinedLength && has(size, e.valueOffset, 8) &&
                                           loadU16(data + e.valueOffset) == kItemGroup &&
                                           loadU16(data + e.valueOffset + 2) == kSequenceDelimiter);
                if (none) out.emptySequences.push_back(tag);
            }
            if (tag == 0x52009229 || tag == 0x52009230) {
                const bool undefined = e.valueLength == kUndefinedLength;
                const uint64_t end = undefined ? e.valueEnd : e.valueOffset + e.valueLength;
                (tag == 0x52009229 ? sharedAt : perFrameAt) = e.valueOffset;
                (tag == 0x52009229 ? sharedEnd : perFrameEnd) = end;
                (tag == 0x52009229 ? sharedUndefined : perFrameUndefined) = undefined;
                out.functionalGroups = true;
                continue;
            }
            if (e.valueLength == kUndefinedLength || sq) continue;
            if (tag == 0x00280009) {
                out.frameIncrementPointer.tag = tag;
                out.frameIncrementPointer.offset = e.valueOffset;
                out.frameIncrementPointer.length = e.valueLength;
                continue;
            }
            const Mapping* m = mappingFor(tag);
            const bool wanted = (m && m->topLevel && e.vr[0] == m->vr[0] && e.vr[1] == m->vr[1]) ||
                                (isNmVector(tag) && e.vr[0] == 'U' && e.vr[1] == 'S');
            if (wanted && !record(out.common, tag, e.vr, e.valueOffset, e.valueLength)) return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }

    if (sharedEnd > sharedAt) {
        Walk w{data, size, &out.common, nullptr, frames};
        walkItems(w, sharedAt, sharedEnd, sharedUndefined, 1, true);
        if (!w.memory) return false;
    }
    if (perFrameEnd > perFrameAt) {
        Walk w{data, size, &out.perFrame, &out, frames};
        walkItems(w, perFrameAt, perFrameEnd, perFrameUndefined, 1, true);
        if (!w.memory) return false;
    }
    try {
        // Frames the per-frame groups did not reach have no values of their own.
        while (out.frameStart.size() < size_t(frames) + 1) out.frameStart.push_back(uint32_t(out.perFrame.size()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool droppedFromFrame(const FrameAttributes& a, const char* frameClass, uint32_t tag) noexcept {
    // An enhanced MR's own InversionTime comes from MR Modifier, and only with inversion recovery; a vendor's
    // top-level copy would stand beside a scanning sequence without IR.
    if (a.functionalGroups && sameText(frameClass, sop_class::kMrImage) && tag == 0x00180082) return true;
    if (isUs(frameClass) || isXa(frameClass)) {
        if (isCineTag(tag)) return true;
        // Mask subtraction pairs frames (C.7.6.10); its sequence goes with the other sequences.
        if (isXa(frameClass) && tag == 0x00281090) return true;  // RecommendedViewingMode
    }
    return false;
}

void putClassAttributes(ElementList& list, const uint8_t* data, const FrameAttributes& a, uint32_t frame,
                        const char* frameClass) noexcept {
    for (uint32_t tag : a.emptySequences) putValue(list, tag, "SQ", nullptr, 0);
    MrInputs mr;
    for (const FoundValue& v : a.common) putMapped(list, data, v, mr);
    if (size_t(frame) + 1 < a.frameStart.size()) {
        for (uint32_t k = a.frameStart[frame]; k < a.frameStart[frame + 1] && k < a.perFrame.size(); ++k)
            putMapped(list, data, a.perFrame[k], mr);
    }
    if (sameText(frameClass, sop_class::kMrImage)) putMrDerived(list, mr);
    if (sameText(frameClass, sop_class::kNmImage)) putNmFrame(list, data, a, frame);
    // A multi-frame secondary capture frame keeps its class, whose Multi-frame module needs the frame count.
    if (std::strncmp(frameClass, sop_class::kMultiFrameSecondaryCaptureStem,
                     sizeof sop_class::kMultiFrameSecondaryCaptureStem - 1) == 0)
        putText(list, 0x0028, 0x0008, "IS", "1");
}

void putEmptyType2(ElementList& list, const char* frameClass) noexcept {
    // Patient, General Study, General Series and General Equipment modules of every image IOD.
    putIfAbsent(list, 0x0008, 0x0020, "DA");  // StudyDate
    putIfAbsent(list, 0x0008, 0x0030, "TM");  // StudyTime
    putIfAbsent(list, 0x0008, 0x0050, "SH");  // AccessionNumber
    putIfAbsent(list, 0x0008, 0x0070, "LO");  // Manufacturer
    putIfAbsent(list, 0x0008, 0x0090, "PN");  // ReferringPhysicianName
    putIfAbsent(list, 0x0010, 0x0010, "PN");  // PatientName
    putIfAbsent(list, 0x0010, 0x0020, "LO");  // PatientID
    putIfAbsent(list, 0x0010, 0x0030, "DA");  // PatientBirthDate
    putIfAbsent(list, 0x0010, 0x0040, "CS");  // PatientSex
    putIfAbsent(list, 0x0020, 0x0010, "SH");  // StudyID
    putIfAbsent(list, 0x0020, 0x0011, "IS");  // SeriesNumber
    const bool ct = sameText(frameClass, sop_class::kCtImage);
    const bool mr = sameText(frameClass, sop_class::kMrImage);
    // EnergyWindowInformationSequence
    if (sameText(frameClass, sop_class::kNmImage)) putIfAbsent(list, 0x0054, 0x0012, "SQ");
    if (!ct && !mr) return;
    // Frame of Reference and Image Plane.
    putIfAbsent(list, 0x0020, 0x1040, "LO");  // PositionReferenceIndicator
    putIfAbsent(list, 0x0018, 0x0050, "DS");  // SliceThickness
    if (ct) {
        putIfAbsent(list, 0x0018, 0x0060, "DS");  // KVP
        putIfAbsent(list, 0x0020, 0x0012, "IS");  // AcquisitionNumber
    }
    if (mr) {
        putIfAbsent(list, 0x0018, 0x0022, "CS");  // ScanOptions
        putIfAbsent(list, 0x0018, 0x0023, "CS");  // MRAcquisitionType
        putIfAbsent(list, 0x0018, 0x0081, "DS");  // EchoTime
        putIfAbsent(list, 0x0018, 0x0091, "IS");  // EchoTrainLength
        putIfAbsent(list, 0x0018, 0x0080, "DS");  // RepetitionTime
    }
}

}  // namespace talvo
