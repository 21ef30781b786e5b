// Verify: the package's images are indexed by SOP Instance UID (a split frame's UID is made again from its source
// the way the splitter makes it), then the input is walked as a repair job walks it, every source image decoded
// with the same decoders, and its pixels and the attributes that decide how they are shown compared with the
// package entry's. Every image the repair would write must have its entry.
#include "verify/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "codec/deflated.h"
#include "codec/pixel_decoder.h"
#include "dicom/element_reader.h"
#include "dicom/element_text.h"
#include "dicom/element_writer.h"
#include "dicom/encapsulated.h"
#include "dicom/header_scan.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "dicom/number_text.h"
#include "frames/file_meta.h"
#include "frames/frame_file.h"
#include "frames/transcode.h"
#include "input/archive_reader.h"
#include "input/input_walker.h"
#include "job/job.h"
#include "package/package_identity.h"
#include "package/package_reader.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "repair/deflated.h"
#include "repair/repair_file.h"

namespace talvo {

namespace {

// ---- the package

// A package file's header is a few KB: only that much is inflated at a time while looking for its end.
constexpr size_t kHeaderChunk = 1u << 13;
// What a streamed comparison reads at a time.
constexpr size_t kChunk = 1u << 16;
// A header larger than this is not one of ours.
constexpr size_t kMaxHeaderBytes = 16u << 20;

// Reads an entry until its header has reached Pixel Data (or its end, or 16 MiB). The header is found by a walk
// that goes on where it stopped, so a large header costs one pass. False when the entry cannot be read.
bool readHeader(PackageReader& reader, size_t index, std::vector<uint8_t>& out) {
    out.clear();
    EntryStream in(reader, index);
    if (!in.isOpen()) return false;
    const uint64_t declared = in.declared();
    const size_t limit = declared > kMaxHeaderBytes ? kMaxHeaderBytes : size_t(declared);
    out.resize(limit);
    size_t have = 0;
    HeaderScan scan;
    while (have < limit) {
        const size_t n = in.read(out.data() + have, std::min(limit - have, kHeaderChunk));
        if (n == 0) break;
        have += n;
        if (scanHeader(scan, out.data(), have, have == limit) == HeaderScanState::complete) break;
    }
    out.resize(have);
    return !in.failed();
}

// ---- what decides how the pixels are shown, besides the pixel bytes

enum class ValueKind : uint8_t { us, cs, ds };

struct ShownAttribute {
    uint16_t group;
    uint16_t element;
    const char* name;
    ValueKind kind;
    int count;  // numbers of a DS value
};

// Top-level attributes a package image must carry as its source does (a split frame: as its frame's geometry
// says, for position, orientation and rescale), in tag order.
constexpr ShownAttribute kShownAttributes[] = {
    {0x0020, 0x0032, "ImagePositionPatient", ValueKind::ds, 3},
    {0x0020, 0x0037, "ImageOrientationPatient", ValueKind::ds, 6},
    {0x0028, 0x0002, "SamplesPerPixel", ValueKind::us, 1},
    {0x0028, 0x0004, "PhotometricInterpretation", ValueKind::cs, 1},
    {0x0028, 0x0006, "PlanarConfiguration", ValueKind::us, 1},
    {0x0028, 0x0010, "Rows", ValueKind::us, 1},
    {0x0028, 0x0011, "Columns", ValueKind::us, 1},
    {0x0028, 0x0100, "BitsAllocated", ValueKind::us, 1},
    {0x0028, 0x0101, "BitsStored", ValueKind::us, 1},
    {0x0028, 0x0102, "HighBit", ValueKind::us, 1},
    {0x0028, 0x0103, "PixelRepresentation", ValueKind::us, 1},
    {0x0028, 0x1052, "RescaleIntercept", ValueKind::ds, 1},
    {0x0028, 0x1053, "RescaleSlope", ValueKind::ds, 1},
};
constexpr size_t kShownCount = sizeof kShownAttributes / sizeof kShownAttributes[0];
constexpr size_t kPositionRow = 0, kOrientationRow = 1, kPhotometricRow = 3, kPlanarRow = 4, kInterceptRow = 11,
                 kSlopeRow = 12;

struct ShownValue {
    bool present = false;
    int count = 0;  // numbers read (US: 1 when the value holds two bytes)
    double numbers[6] = {};
    char text[32] = {};  // CS, without its padding
};

struct Presentation {
    ShownValue values[kShownCount];
};

int rowOfTag(uint16_t group, uint16_t element) noexcept {
    for (size_t i = 0; i < kShownCount; ++i)
        if (kShownAttributes[i].group == group && kShownAttributes[i].element == element) return int(i);
    return -1;
}

// Numbers as the splitter writes them: a DS value formatted, then read back.
void setWrittenNumbers(ShownValue& v, const double* numbers, int count) noexcept {
    char text[6 * 17];
    const size_t n = formatDecimals(text, sizeof text, numbers, count);
    v = ShownValue{};
    v.present = true;
    v.count = parseDecimals(reinterpret_cast<const uint8_t*>(text), uint32_t(n), v.numbers, count);
}

void setText(ShownValue& v, const char* text) noexcept {
    v = ShownValue{};
    v.present = true;
    copyText(v.text, sizeof v.text, text);
}

// The top level of a file up to Pixel Data; a later copy of an element replaces an earlier one, as in the
// image header.
void readPresentation(const uint8_t* data, size_t size, const ImageHeader& header, Presentation& out) noexcept {
    out = Presentation{};
    ElementReader reader;
    startWalk(reader, data, size);
    if (std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) == 0) reader.explicitVr = false;
    ElementRecord r;
    while (nextElement(reader, r) == 1) {
        if (r.group == 0x7FE0) break;
        if (r.valueLength == kUndefinedLength || r.valueLength > size - r.valueOffset) continue;
        const int row = rowOfTag(r.group, r.element);
        if (row < 0) continue;
        const ShownAttribute& a = kShownAttributes[row];
        ShownValue& v = out.values[row];
        const uint8_t* value = data + r.valueOffset;
        v = ShownValue{};
        v.present = true;
        switch (a.kind) {
        case ValueKind::us:
            if (r.valueLength >= 2) {
                v.count = 1;
                v.numbers[0] = loadU16(value);
            }
            break;
        case ValueKind::cs: {
            size_t b = 0, e = std::min<size_t>(r.valueLength, sizeof v.text - 1);
            while (e > 0 && (value[e - 1] == ' ' || value[e - 1] == 0)) --e;
            while (b < e && value[b] == ' ') ++b;
            std::memcpy(v.text, value + b, e - b);
            v.text[e - b] = '\0';
            break;
        }
        case ValueKind::ds: v.count = parseDecimals(value, r.valueLength, v.numbers, a.count); break;
        }
    }
}

bool sameValue(const ShownValue& a, const ShownValue& b) noexcept {
    if (a.present != b.present || a.count != b.count || std::strcmp(a.text, b.text) != 0) return false;
    for (int i = 0; i < a.count; ++i)
        if (a.numbers[i] != b.numbers[i] && !(std::isnan(a.numbers[i]) && std::isnan(b.numbers[i]))) return false;
    return true;
}

// A value as a line shows it; text from the file is shown with its controls masked.
std::string shownValue(const ShownAttribute& a, const ShownValue& v) {
    if (!v.present) return "无";
    if (a.kind == ValueKind::cs) {
        char shown[displayCapacity(sizeof v.text)];
        displayName(v.text, shown, sizeof shown);
        return std::string("\"") + shown + "\"";
    }
    if (v.count == 0) return "空";
    char text[6 * 17];
    formatDecimals(text, sizeof text, v.numbers, v.count);
    return text;
}

// Empty when the package image shows as its source does, else what differs first.
std::string presentationDifference(const Presentation& package, const Presentation& source) {
    for (size_t i = 0; i < kShownCount; ++i) {
        if (sameValue(package.values[i], source.values[i])) continue;
        const ShownAttribute& a = kShownAttributes[i];
        return std::string(a.name) + " 不同：包内 " + shownValue(a, package.values[i]) + "，来源 " +
               shownValue(a, source.values[i]);
    }
    return {};
}

// True when a package file shows its pixels as the source does; else false with what differs first in why.
bool shownAgrees(const uint8_t* data, size_t size, const ImageHeader& h, const Presentation& expected, char* why,
                 size_t cap) {
    Presentation shown;
    readPresentation(data, size, h, shown);
    const std::string difference = presentationDifference(shown, expected);
    if (difference.empty()) return true;
    return fail(why, cap, 0, "%s", difference.c_str()) != 0;
}

// What a split frame's file carries: the source's top level, with the frame's own position, orientation and
// rescale where its geometry has them.
void framePresentation(const Presentation& source, const FrameGeometry& g, Presentation& out) noexcept {
    out = source;
    if (g.hasPosition) setWrittenNumbers(out.values[kPositionRow], g.position, 3);
    if (g.hasOrientation) setWrittenNumbers(out.values[kOrientationRow], g.orientation, 6);
    if (g.hasIntercept) setWrittenNumbers(out.values[kInterceptRow], &g.intercept, 1);
    if (g.hasSlope) setWrittenNumbers(out.values[kSlopeRow], &g.slope, 1);
}

// ---- the comparison

enum class EntryState : uint8_t { waiting, agrees, differs };

struct Entry {
    std::string name;
    uint64_t size = 0;
    EntryState state = EntryState::waiting;
    std::string line;
};

// A source image the repair would write and the package lacks: the source's shown name and frame (0 for a
// single-frame file).
struct MissingImage {
    std::string source;
    uint32_t frame = 0;
};

struct VerifyState {
    const char* packagePath = nullptr;
    PackageReader package;  // the directory, read once; every worker's reader shares it
    bool keepColour = false;
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::vector<size_t>> byUid;
    std::mutex mutex;
    FileObserver companion;  // how the file handler finds this state from any worker's context
    // Under the mutex:
    std::vector<MissingImage> missing;
    // Sources that differed from every waiting entry of their UID, with those entries.
    std::vector<std::pair<MissingImage, std::vector<size_t>>> differed;
    int leftOutColour = 0;
    int leftOutSyntax = 0;
    int leftOutMultiFrame = 0;
    int notRepairable = 0;
    std::vector<PackageReader> idle;  // package readers not in use
};

// A package reader for one worker: an idle one, else a new one with a file handle of its own.
PackageReader takePackage(VerifyState& state) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.idle.empty()) {
            PackageReader reader = std::move(state.idle.back());
            state.idle.pop_back();
            return reader;
        }
    }
    PackageReader reader;
    reader.openAgain(state.package);
    return reader;
}

void givePackage(VerifyState& state, PackageReader reader) {
    if (!reader.isOpen()) return;
    std::lock_guard<std::mutex> lock(state.mutex);
    try {
        state.idle.push_back(std::move(reader));
    } catch (const std::bad_alloc&) {
        // Closed instead; the next worker opens its own.
    }
}

void noObservation(void*, const uint8_t*, size_t, const ImageHeader*, const char*) noexcept {}

enum class LeftOut : uint8_t { colour, syntax, multiFrame, notRepairable };

void count(VerifyState& state, LeftOut why) {
    std::lock_guard<std::mutex> lock(state.mutex);
    switch (why) {
    case LeftOut::colour: state.leftOutColour += 1; break;
    case LeftOut::syntax: state.leftOutSyntax += 1; break;
    case LeftOut::multiFrame: state.leftOutMultiFrame += 1; break;
    case LeftOut::notRepairable: state.notRepairable += 1; break;
    }
}

// The bytes a package entry's image holds: native pixels, or a JPEG 2000 codestream kept as it came.
struct ImageBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> owned;
};

// Pixel Data of a single-frame file: the native value, or its fragments joined. False with a reason.
bool pixelBytes(const uint8_t* data, size_t size, const ImageHeader& h, ImageBytes& out, char* err, size_t cap) {
    if (h.pixelDataStart == 0) return fail(err, cap, 0, Outcome::noPixelData) != 0;
    if (!h.encapsulated) {
        if (!has(size, h.pixelDataValueOffset, h.pixelDataLength))
            return fail(err, cap, 0, Outcome::pixelDataPastEnd) != 0;
        out.data = data + h.pixelDataValueOffset;
        out.size = h.pixelDataLength;
        return true;
    }
    FragmentList list;
    char reason[kMessageCapacity] = {};
    const bool listed = listFragments(data, size, h, list, reason, sizeof reason) == 0;
    const bool joined = listed && joinFragments(data, list, out.owned);
    if (!listed) return fail(err, cap, 0, Outcome::encapsulationFailed, reason) != 0;
    if (!joined) return fail(err, cap, 0, Outcome::outOfMemory) != 0;
    out.data = out.owned.data();
    out.size = out.owned.size();
    return true;
}

// Equal, or the package's value is the source's with the pad byte an odd length takes (PS3.5 7.1.1).
bool sameBytes(const ImageBytes& package, const ImageBytes& source, char* why, size_t cap) {
    const size_t n = std::min(package.size, source.size);
    const bool equalStart = n == 0 || std::memcmp(package.data, source.data, n) == 0;
    for (size_t i = 0; !equalStart && i < n; ++i)
        if (package.data[i] != source.data[i]) return fail(why, cap, 0, Outcome::differsFrom, i) != 0;
    if (package.size == source.size) return true;
    if (package.size == source.size + 1 && (source.size & 1) && package.data[source.size] == 0) return true;
    return fail(why, cap, 0, Outcome::lengthDiffers, package.size, source.size) != 0;
}

// Notes why an entry did not match a source; it counts only if no other source of its UID matches it.
void note(VerifyState& state, Entry& e, const std::string& line) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (e.state == EntryState::waiting && e.line.empty()) e.line = line;
}

// One source image as the repair would write it.
struct SourceImage {
    ImageBytes pixels;
    Presentation shown;
};

enum class Settled : uint8_t { agrees, differs, noEntry };

// Compares a native pixel value with the source as the entry is inflated, so that a large image is never held
// twice: the value starts at `offset` of the entry, `head` holds the entry's first bytes. The rule is
// sameBytes's; false with why.
bool streamedValueAgrees(EntryStream& in, const std::vector<uint8_t>& head, uint64_t offset, uint64_t length,
                         const ImageBytes& source, char* why, size_t cap) {
    if (!has(in.declared(), offset, length)) return fail(why, cap, 0, Outcome::pixelDataPastEnd) != 0;
    const uint64_t common = std::min<uint64_t>(length, source.size);
    uint64_t at = 0;  // bytes of the value seen
    int pad = -1;     // the byte after the source's last, when the value has one more
    // Takes the entry's bytes from position `pos` on, which follow those taken before; false at the first that
    // differs.
    const auto take = [&](const uint8_t* p, size_t n, uint64_t pos) {
        const uint64_t skip = pos < offset ? offset - pos : 0;
        if (skip >= n) return true;
        p += skip;
        n -= size_t(skip);
        if (n > length - at) n = size_t(length - at);
        if (at < common) {
            const size_t m = size_t(std::min<uint64_t>(n, common - at));
            if (std::memcmp(p, source.data + at, m) != 0) {
                size_t i = 0;
                while (p[i] == source.data[at + i]) ++i;
                return fail(why, cap, 0, Outcome::differsFrom, (unsigned long long)(at + i)) != 0;
            }
        }
        if (source.size >= at && source.size - at < n) pad = p[source.size - at];
        at += n;
        return true;
    };
    if (!take(head.data(), head.size(), 0)) return false;
    std::vector<uint8_t> chunk(kChunk * 16);
    while (at < length) {
        const uint64_t pos = in.done();
        const size_t n = in.read(chunk.data(), chunk.size());
        if (n == 0) break;
        if (!take(chunk.data(), n, pos)) return false;
    }
    if (at < length || !in.finish()) return fail(why, cap, 0, Outcome::packageEntryUnreadable) != 0;
    if (length == source.size) return true;
    if (length == source.size + 1 && (source.size & 1) && pad == 0) return true;
    return fail(why, cap, 0, Outcome::lengthDiffers, (unsigned long long)length, source.size) != 0;
}

// Whether the current package entry's image is the source's. A native value is compared while it is read;
// anything else (a kept JPEG 2000 codestream, small) is read whole first.
bool entryAgrees(PackageReader& reader, size_t index, const SourceImage& image, char* why, size_t cap) {
    const ImageBytes& source = image.pixels;
    EntryStream in(reader, index);
    if (!in.isOpen()) return false;
    const uint64_t declared = in.declared();
    std::vector<uint8_t> head;
    ImageHeader h{};
    bool located = false;
    // The header, read in steps that double so that a large one is parsed a few times, not once per step.
    while (head.size() < declared && head.size() < kMaxHeaderBytes) {
        const size_t old = head.size();
        head.resize(old + size_t(std::min<uint64_t>(std::max(kChunk, old), declared - old)));
        size_t n = 0, got = 0;
        while (old + n < head.size() && (got = in.read(head.data() + old + n, head.size() - old - n)) > 0) n += got;
        head.resize(old + n);
        if (n == 0) break;
        if (readImageHeader(head.data(), head.size(), h) == 0 && (!h.isDicom || h.pixelDataStart != 0)) {
            located = h.isDicom;
            break;
        }
    }
    // What decides how the pixels are shown is read from the header the entry begins with.
    if (located && !shownAgrees(head.data(), head.size(), h, image.shown, why, cap)) return false;
    if (located && !h.encapsulated)
        return streamedValueAgrees(in, head, h.pixelDataValueOffset, h.pixelDataLength, source, why, cap);
    while (head.size() < declared) {
        const size_t old = head.size();
        head.resize(size_t(declared));
        const size_t n = in.read(head.data() + old, head.size() - old);
        head.resize(old + n);
        if (n == 0) break;
    }
    ImageBytes package;
    return in.finish() && readImageHeader(head.data(), head.size(), h) == 0 &&
           pixelBytes(head.data(), head.size(), h, package, why, cap) && sameBytes(package, source, why, cap) &&
           shownAgrees(head.data(), head.size(), h, image.shown, why, cap);
}

// Package entries up to this size are read whole; larger ones are compared as they are inflated.
constexpr uint64_t kWholeEntryBytes = uint64_t{64} << 20;

// Compares one source image with the waiting package entries of its UID and marks the first that agrees. Files
// that share a UID (copies, or one image in several syntaxes) each find their own entry this way, in any order.
// noEntry when every entry of the UID is taken by another source. differs, with the entries it differed from
// in `noted`, when it found none of its own: if another source takes each of those later, it has none at all.
Settled settle(VerifyState& state, const std::vector<size_t>& candidates, const SourceImage& image,
               const char* sourceLabel, std::vector<size_t>& noted) {
    const ImageBytes& source = image.pixels;
    PackageReader reader = takePackage(state);
    noted.clear();
    for (size_t index : candidates) {
        Entry& e = state.entries[index];
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (e.state != EntryState::waiting) continue;
        }
        char why[kMessageCapacity];
        fail(why, sizeof why, 0, Outcome::packageEntryUnreadable);
        ImageHeader h;
        ImageBytes package;
        std::vector<uint8_t> bytes;
        // Slices are inflated whole at once, which is quickest; an entry too large to hold beside its source is
        // compared while it is inflated.
        const bool agrees =
            reader.isOpen() &&
            (e.size > kWholeEntryBytes ? entryAgrees(reader, index, image, why, sizeof why)
                                       : reader.readEntry(index, bytes, kWholeEntryBytes) &&
                                             readImageHeader(bytes.data(), bytes.size(), h) == 0 &&
                                             pixelBytes(bytes.data(), bytes.size(), h, package, why, sizeof why) &&
                                             sameBytes(package, source, why, sizeof why) &&
                                             shownAgrees(bytes.data(), bytes.size(), h, image.shown, why, sizeof why));
        if (agrees) {
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                if (e.state != EntryState::waiting) continue;
                e.state = EntryState::agrees;
            }
            givePackage(state, std::move(reader));
            return Settled::agrees;
        }
        note(state, e, e.name + "：与来源 " + sourceLabel + " 不一致（" + why + "）");
        noted.push_back(index);
    }
    givePackage(state, std::move(reader));
    return noted.empty() ? Settled::noEntry : Settled::differs;
}

// A source of these entries could not be decoded.
void sourceFailed(VerifyState& state, const std::vector<size_t>& candidates, const char* sourceLabel,
                  const char* reason) {
    for (size_t index : candidates) {
        Entry& e = state.entries[index];
        note(state, e, e.name + "：来源 " + sourceLabel + " 无法解码（" + reason + "）");
    }
}

const std::vector<size_t>* candidatesOf(VerifyState& state, const char* uid) {
    auto it = state.byUid.find(uid);
    return it == state.byUid.end() ? nullptr : &it->second;
}

// ---- whether the repair writes an image the package lacks

int discardingFlush(EntrySink& sink, char*, size_t) noexcept {
    sink.entries.clear();
    return 0;
}

// Runs the repair on one file without a package: true when it writes an image. An image verify expected but
// found no entry for is missing only if the repair writes it, so a file the repair itself refuses further on (a
// rewrite that fails) is never called missing. A frame file the splitter made is handed over (owned).
bool repairWrites(const VerifyState& state, const uint8_t* data, size_t size, OwnedBytes* owned, int depth) {
    auto scratch = std::make_unique<JobContext>();
    scratch->options.keep_color = state.keepColour ? 1 : 0;
    scratch->options.workers = 1;
    EntrySink sink;
    sink.flush = discardingFlush;
    scratch->sink = &sink;
    char err[kMessageCapacity] = {};
    const int rc = owned ? repairOwnedFile(*scratch, *owned, depth, err, sizeof err)
                         : repairFile(*scratch, data, size, depth, err, sizeof err);
    return rc > 0;
}

void noteMissing(VerifyState& state, const char* label, uint32_t frame) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.missing.push_back({label, frame});
}

void noteDiffered(VerifyState& state, const char* label, uint32_t frame, std::vector<size_t>& entries) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.differed.push_back({{label, frame}, std::move(entries)});
}

// ---- the sources

// What one source image's pixels become in the repair. 0 with the image; 1 left out by rule (counted); -1 the
// repair fails on it (the reason in err).
int sourceImage(VerifyState& state, const uint8_t* data, size_t size, const ImageHeader& h, SourceImage& out, char* err,
                size_t cap) {
    const char* ts = h.transferSyntaxUid;
    readPresentation(data, size, h, out.shown);
    if (isNativeLittleEndian(ts)) {
        if (h.pixelDataStart != 0 && h.pixelDataEnd <= size && nativePixelsTooShort(h))
            return fail(err, cap, -1, Outcome::pixelDataShort);
        return pixelBytes(data, size, h, out.pixels, err, cap) ? 0 : -1;
    }
    if (isJpeg2000(ts)) return pixelBytes(data, size, h, out.pixels, err, cap) ? 0 : -1;
    // Decoded as the repair decodes: three samples as colour, a palette image like grey.
    const bool threeSamples = !isGrayscale(h) && h.samplesPerPixel == 3;
    const int rc = decodeEncapsulatedFrame(data, size, h, out.pixels.owned, err, cap, threeSamples ? 3 : 1);
    if (rc == 1 || rc == kSeveralFrames) {
        count(state, rc == 1 ? LeftOut::syntax : LeftOut::multiFrame);
        return 1;
    }
    if (rc != 0) return -1;
    out.pixels.data = out.pixels.owned.data();
    out.pixels.size = out.pixels.owned.size();
    if (threeSamples) {
        setText(out.shown.values[kPhotometricRow], decodedPhotometric(h));
        ShownValue& planar = out.shown.values[kPlanarRow];
        planar = ShownValue{};
        planar.present = true;
        planar.count = 1;  // 0: samples interleaved per pixel
    }
    return 0;
}

// What checking one source frame holds beside the file: the joined codestream, and for a decoded syntax its pixels
// and the decoder's buffers. Native frames are read in place.
uint64_t sourceFrameWork(const ImageHeader& h, uint64_t frameBytes) noexcept {
    if (isNativeLittleEndian(h.transferSyntaxUid)) return 0;
    const DecodeMemory m = decodeMemory(h.transferSyntaxUid, h.rows, h.columns, 1, h.bitsAllocated);
    return addBytes(frameBytes, addBytes(m.output, m.decoder));
}

// 0 when decoding one source frame fits the budget; else -1 with the reason.
int decodingFits(const JobContext& context, const ImageHeader& h, char* reason, size_t cap) noexcept {
    if (isNativeLittleEndian(h.transferSyntaxUid) || isJpeg2000(h.transferSyntaxUid)) return 0;
    const DecodeMemory m = decodeMemory(h.transferSyntaxUid, h.rows, h.columns, 1, h.bitsAllocated);
    return failOverBudget(context, addBytes(m.output, m.decoder), reason, cap);
}

// One frame of a split: where it stands once checked.
enum class FrameOutcome : uint8_t { settled, noEntry, failed };

int checkSplit(const JobContext& context, VerifyState& state, const char* label, const uint8_t* data, size_t size,
               const ImageHeader& h, int depth) {
    MultiFrameInfo info;
    char reason[kMessageCapacity] = {};
    if (analyzeMultiFrame(data, size, h, info, reason, sizeof reason) != 0) {
        count(state, LeftOut::notRepairable);  // the repair's split fails before its first frame
        return 0;
    }
    Presentation top;
    readPresentation(data, size, h, top);
    const char* ts = h.transferSyntaxUid;
    const bool fits = decodingFits(context, h, reason, sizeof reason) == 0;
    std::vector<FrameOutcome> outcomes(info.numberOfFrames, FrameOutcome::settled);
    // Frames are checked on every processor, as the splitter makes them, each thread beyond the first with room
    // of its own in the budget.
    unsigned threads = 1;
    BudgetHold room;
    const uint64_t frameRoom = sourceFrameWork(h, size / info.numberOfFrames + 1);
    while (threads < platform::hardwareThreads() && room.tryTake(context.budget, frameRoom)) threads += 1;
    platform::runParallel(info.numberOfFrames, threads, [&](size_t index) {
        const uint32_t f = uint32_t(index);
        char uid[80];
        frameInstanceUid(h.sopInstanceUid, f, uid, sizeof uid);
        const std::vector<size_t>* candidates = candidatesOf(state, uid);
        const std::vector<size_t> none;
        try {
            const std::string frameLabel = std::string(label) + " 第 " + std::to_string(f + 1) + " 帧";
            if (!fits) {
                if (candidates) sourceFailed(state, *candidates, frameLabel.c_str(), reason);
                outcomes[index] = FrameOutcome::failed;
                return;
            }
            char why[kMessageCapacity] = {};
            SourceImage source;
            if (f < info.frames.size()) framePresentation(top, info.frames[f], source.shown);
            if (!info.encapsulated) {
                // The analysis checked that every native frame lies inside the file.
                source.pixels.data = data + h.pixelDataValueOffset + uint64_t(f) * info.frameSize;
                source.pixels.size = size_t(info.frameSize);
            } else {
                ImageBytes joined;
                if (!joinFragments(data, frameFragments(info.frameMap, f), joined.owned)) {
                    if (candidates)
                        sourceFailed(state, *candidates, frameLabel.c_str(), outcomeText(Outcome::outOfMemory).zh);
                    outcomes[index] = FrameOutcome::failed;
                    return;
                }
                if (isJpeg2000(ts)) {
                    source.pixels.owned = std::move(joined.owned);
                } else if (decodeFrame(ts, joined.owned.data(), joined.owned.size(), h.rows, h.columns, h.bitsAllocated,
                                       source.pixels.owned, why, sizeof why) != 0) {
                    if (candidates) sourceFailed(state, *candidates, frameLabel.c_str(), why);
                    outcomes[index] = FrameOutcome::failed;
                    return;
                }
                source.pixels.data = source.pixels.owned.data();
                source.pixels.size = source.pixels.owned.size();
            }
            std::vector<size_t> noted;
            const Settled settled = settle(state, candidates ? *candidates : none, source, frameLabel.c_str(), noted);
            if (settled == Settled::noEntry) outcomes[index] = FrameOutcome::noEntry;
            if (settled == Settled::differs) noteDiffered(state, label, f + 1, noted);
        } catch (const std::bad_alloc&) {
            // Nothing can be noted without memory: the frame's entries stay without a source, and are reported so.
        }
    });
    room.release();
    // The repair's split ends at the first frame that fails: the frames after it are never written.
    uint32_t end = info.numberOfFrames;
    for (uint32_t f = 0; f < info.numberOfFrames; ++f)
        if (outcomes[f] == FrameOutcome::failed) {
            end = f;
            break;
        }
    for (uint32_t f = 0; f < info.numberOfFrames; ++f) {
        if (outcomes[f] == FrameOutcome::settled) continue;
        char uid[80];
        frameInstanceUid(h.sopInstanceUid, f, uid, sizeof uid);
        if (outcomes[f] == FrameOutcome::failed && candidatesOf(state, uid)) continue;  // its entries say so
        OwnedBytes frameFile;
        char why[kMessageCapacity] = {};
        if (outcomes[f] == FrameOutcome::noEntry && f < end &&
            extractFrame(data, size, h, info, f, frameFile, why, sizeof why) == 0 &&
            repairWrites(state, nullptr, 0, &frameFile, depth + 1))
            noteMissing(state, label, f + 1);
        else
            count(state, LeftOut::notRepairable);
    }
    return 0;
}

// Decides a source as the repair decides it, then compares what the repair would write with its entry.
int checkFile(const JobContext& context, VerifyState& state, const char* label, const uint8_t* data, size_t size,
              int depth) {
    ImageHeader h;
    if (readImageHeader(data, size, h) < 0) h.isDicom = 0;
    char reason[kMessageCapacity] = {};
    switch (planRepair(h, state.keepColour, reason, sizeof reason)) {
    case RepairPlan::notDicom:
    case RepairPlan::mediaDirectory: return 0;
    case RepairPlan::inflate: {
        OwnedBytes inflated;
        if (depth > 0 || inflateDataSet(data, size, inflated, reason, sizeof reason) != 0) {
            count(state, LeftOut::notRepairable);
            return 0;
        }
        return checkFile(context, state, label, inflated.data.get(), size_t(inflated.length), depth + 1);
    }
    case RepairPlan::transcode: {
        // Read as the repair reads it: rewritten as Explicit VR Little Endian first.
        OwnedBytes converted;
        if (toExplicitLittle(data, size, converted, reason, sizeof reason) != 0) {
            count(state, LeftOut::notRepairable);
            return 0;
        }
        return checkFile(context, state, label, converted.data.get(), size_t(converted.length), depth + 1);
    }
    case RepairPlan::unsupportedSyntax: count(state, LeftOut::syntax); return 0;
    case RepairPlan::noSize: count(state, LeftOut::notRepairable); return 0;
    case RepairPlan::split: return checkSplit(context, state, label, data, size, h, depth);
    case RepairPlan::skipMultiFrame: count(state, LeftOut::multiFrame); return 0;
    case RepairPlan::skipColour: count(state, LeftOut::colour); return 0;
    case RepairPlan::write: break;
    }
    const std::vector<size_t>* candidates = candidatesOf(state, h.sopInstanceUid);
    SourceImage source;
    const int rc = decodingFits(context, h, reason, sizeof reason) != 0
                       ? -1
                       : sourceImage(state, data, size, h, source, reason, sizeof reason);
    if (rc > 0) return 0;
    if (rc < 0) {
        if (candidates)
            sourceFailed(state, *candidates, label, reason);
        else
            count(state, LeftOut::notRepairable);
        return 0;
    }
    const std::vector<size_t> none;
    std::vector<size_t> noted;
    const Settled settled = settle(state, candidates ? *candidates : none, source, label, noted);
    if (settled == Settled::differs) noteDiffered(state, label, 0, noted);
    if (settled != Settled::noEntry) return 0;
    if (repairWrites(state, data, size, nullptr, depth))
        noteMissing(state, label, 0);
    else
        count(state, LeftOut::notRepairable);
    return 0;
}

// The walk's file handler; the state rides on the context's observer, which every worker's context copies.
int checkSource(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap) {
    auto& state = *static_cast<VerifyState*>(context.observer->owner);
    try {
        return checkFile(context, state, context.fileName ? context.fileName : "", data, size, depth);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
}

// The check's work beside a source file's bytes, for the walk's budget: one frame's (see sourceFrameWork); the
// package's entry is compared as it is read.
uint64_t checkWork(const JobContext&, const uint8_t*, size_t size, const ImageHeader* read, int) {
    if (!read || !read->isDicom) return 0;
    const ImageHeader& h = *read;
    if (std::strcmp(h.transferSyntaxUid, kDeflatedUid) == 0) return size;  // the inflated copy, not known before
    return sourceFrameWork(h, h.numberOfFrames > 1 ? size / h.numberOfFrames + 1 : size);
}

// Lists the package's entries with their SOP Instance UIDs; tells a share package by its marks.
int indexPackage(VerifyState& state, VerifyReport& report, char* err, size_t cap) {
    PackageReader& reader = state.package;
    switch (reader.open(state.packagePath)) {
    case PackageOpen::ok: break;
    case PackageOpen::unreadable: return fail(err, cap, -1, Outcome::packageOpenFailed, state.packagePath);
    // An export given in the package's place (the arguments swapped) must not be read as a package.
    case PackageOpen::foreign: return fail(err, cap, -1, Outcome::notOurPackage, state.packagePath);
    }
    std::vector<uint8_t> head;
    for (size_t index = 0; index < reader.count(); ++index) {
        char name[32];
        caseEntryName(index + 1, name, sizeof name);
        Entry e;
        e.name = name;
        e.size = reader.entry(index).size;
        ImageHeader h{};
        if (!readHeader(reader, index, head) || readImageHeader(head.data(), head.size(), h) != 0 || !h.isDicom) {
            e.state = EntryState::differs;
            e.line = e.name + "：包内条目无法读取";
        } else {
            // A repair keeps the PatientIdentityRemoved of an export already anonymised; only in a file the repair
            // did not write does it mark a reduced copy.
            char version[32], removed[8];
            readTopLevelText(head.data(), head.size(), 0x0002, 0x0013, version, sizeof version);
            readTopLevelText(head.data(), head.size(), 0x0012, 0x0062, removed, sizeof removed);
            if (std::strcmp(version, kShareVersionName) == 0 ||
                (std::strcmp(version, kRepairVersionName) != 0 && std::strcmp(removed, "YES") == 0)) {
                report.share = true;
                return 0;
            }
            state.byUid[h.sopInstanceUid].push_back(state.entries.size());
        }
        state.entries.push_back(std::move(e));
    }
    return 0;
}

}  // namespace

int verifyPackage(const char* input_path, const char* package_path, VerifyReport& report, char* err, size_t cap,
                  int workers, bool keepColour) {
    report = VerifyReport{};
    try {
        auto state = std::make_unique<VerifyState>();
        state->packagePath = package_path;
        state->keepColour = keepColour;
        if (indexPackage(*state, report, err, cap) != 0) return -1;
        report.images = int(state->entries.size());
        if (report.share) return 0;

        state->companion.seen = noObservation;
        state->companion.owner = state.get();
        auto context = std::make_unique<JobContext>();
        context->options.workers = workers;
        context->options.keep_color = keepColour ? 1 : 0;
        context->handleFile = checkSource;
        context->estimateWork = checkWork;
        context->observer = &state->companion;
        const int walked = platform::isDirectory(input_path) ? walkFolder(*context, input_path, err, cap)
                                                             : walkArchive(*context, input_path, err, cap);
        if (walked != 0) return -1;

        for (Entry& e : state->entries) {
            if (e.state == EntryState::agrees) {
                report.checked += 1;
            } else if (e.line.empty()) {
                report.unmatched += 1;
                report.lines.push_back(e.name + "：输入中找不到它的来源");
            } else {
                report.checked += 1;
                report.differ += 1;
                report.lines.push_back(e.line);
            }
        }
        // A source whose entries all went to other sources of its UID has none of its own.
        for (auto& [source, noted] : state->differed)
            if (std::all_of(noted.begin(), noted.end(),
                            [&](size_t i) { return state->entries[i].state == EntryState::agrees; }))
                state->missing.push_back(source);
        // Sources are checked on several workers: their lines are put in one order, by name and frame.
        std::sort(state->missing.begin(), state->missing.end(), [](const MissingImage& a, const MissingImage& b) {
            return a.source != b.source ? a.source < b.source : a.frame < b.frame;
        });
        for (const MissingImage& m : state->missing) {
            const std::string frame = m.frame ? " 第 " + std::to_string(m.frame) + " 帧" : "";
            report.lines.push_back(m.source + frame + "：修复会写入这幅图像，包中却没有");
        }
        report.missing = int(state->missing.size());
        report.leftOutColour = state->leftOutColour;
        report.leftOutSyntax = state->leftOutSyntax;
        report.leftOutMultiFrame = state->leftOutMultiFrame;
        report.notRepairable = state->notRepairable;
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
}

int runVerifyCommand(const char* input_path, const char* package_path, FILE* out, bool keepColour) {
    std::fprintf(out, "核对中：%s ↔ %s\n", input_path, package_path);
    std::fflush(out);
    VerifyReport report;
    char err[512] = {};
    if (verifyPackage(input_path, package_path, report, err, sizeof err, 0, keepColour) != 0) {
        std::fprintf(out, "\n失败：%s\n", err[0] ? err : "未知错误");
        return 1;
    }
    if (report.share) {
        std::fprintf(out, "这是分享包：已降采样并去除身份信息，不能与原始数据逐像素核对\n");
        return 2;
    }
    for (const std::string& line : report.lines) std::fprintf(out, "%s\n", line.c_str());
    const bool agrees = report.differ == 0 && report.unmatched == 0 && report.missing == 0;
    if (agrees)
        std::fprintf(out, "共核对 %d 幅图像，全部一致\n", report.checked);
    else
        std::fprintf(out, "共核对 %d 幅图像，%d 幅不一致\n", report.checked, report.differ);
    if (report.unmatched) std::fprintf(out, "另有 %d 幅在输入中找不到来源\n", report.unmatched);
    if (report.missing) std::fprintf(out, "包中缺少 %d 幅修复会写入的图像\n", report.missing);
    // What the repair leaves out by its rules is no fault of the package.
    if (report.leftOutColour)
        std::fprintf(out, "按规则未写入：彩色图像 %d 幅（需要时两条命令都加 --keep-color）\n", report.leftOutColour);
    if (report.leftOutSyntax) std::fprintf(out, "按规则未写入：不支持的传输语法 %d 个文件\n", report.leftOutSyntax);
    if (report.leftOutMultiFrame)
        std::fprintf(out, "按规则未写入：不能拆分的多帧文件 %d 个\n", report.leftOutMultiFrame);
    if (report.notRepairable)
        std::fprintf(out, "修复同样无法写入：%d 幅来源图像无法解码或读取\n", report.notRepairable);
    return agrees ? 0 : 1;
}

}  // namespace talvo
