// Fuzz target for encapsulated Pixel Data and multi-frame analysis: header scan, fragment list, frame map, geometry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dicom/encapsulated.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"

namespace {

// Reading every value lets the sanitizers see output that was never written.
volatile uint64_t sink;

// Copies the bit pattern instead of converting the number, because converting a NaN or an
// out-of-range double to an integer is undefined.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A message must end inside its buffer, so its length can be at most cap - 1. Each buffer starts
// as an empty string, which lets this run even when the call wrote nothing.
void checkMessage(const char* err, size_t cap) {
    if (std::strlen(err) >= cap) __builtin_trap();
}

// Every fragment lies inside the buffer.
uint64_t consume(const std::vector<talvo::Fragment>& fragments, size_t size) {
    uint64_t sum = 0;
    for (const talvo::Fragment& f : fragments) {
        // Written as a subtraction because offset + length could wrap around. The first test keeps
        // size - offset from going below zero: with size 100 and offset 90, a length of 10 passes
        // and 11 traps.
        if (f.offset > size || f.length > size - f.offset) __builtin_trap();
        sum += f.offset ^ f.length;
    }
    return sum;
}

uint64_t consume(const talvo::FrameGeometry& g) {
    uint64_t sum = uint64_t(g.hasPosition + g.hasOrientation + g.hasPixelSpacing + g.hasThickness + g.hasSliceSpacing +
                            g.hasIntercept + g.hasSlope + g.windowFlags);
    for (double v : g.position) sum += bits(v);
    for (double v : g.orientation) sum += bits(v);
    for (double v : g.pixelSpacing) sum += bits(v);
    sum += bits(g.thickness) + bits(g.sliceSpacing) + bits(g.intercept) + bits(g.slope);
    sum += bits(g.windowCenter) + bits(g.windowWidth);
    // strnlen stops at the end of the array, so a missing terminator is caught by the trap rather
    // than by reading on.
    const size_t n = strnlen(g.rescaleType, sizeof g.rescaleType);
    if (n >= sizeof g.rescaleType) __builtin_trap();
    for (size_t i = 0; i < n; ++i) sum += uint8_t(g.rescaleType[i]);
    return sum;
}

// A successful map gives every frame a run of fragments inside the list.
uint64_t consume(const talvo::FrameMap& map, uint32_t frames, size_t size) {
    // The sizes are checked first because the loop below indexes both per-frame arrays up to
    // frames.
    if (map.fragmentCount != map.fragments.size() || map.firstFragment.size() != frames ||
        map.fragmentCountPerFrame.size() != frames)
        __builtin_trap();
    uint64_t sum = consume(map.fragments, size);
    for (uint32_t k = 0; k < frames; ++k) {
        const auto span = talvo::frameFragments(map, k);
        // A frame without fragments counts as a broken map, as does a span whose length disagrees
        // with the stored count.
        if (span.empty() || span.size() != map.fragmentCountPerFrame[k]) __builtin_trap();
        sum += map.firstFragment[k] + span.size();
    }
    return sum;
}

}  // namespace

// The input is one whole file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvo::ImageHeader h;
    if (talvo::readImageHeader(data, size, h) != 0 || !h.isDicom) return 0;
    uint64_t sum = h.numberOfFrames + h.pixelDataValueOffset + h.pixelDataLength + uint64_t(h.encapsulated);

    char err[160] = "";
    talvo::FragmentList list;
    if (talvo::listFragments(data, size, h, list, err, sizeof err) == 0) {
        // Success promises at least one fragment, so an empty list has to be reported as a
        // failure.
        if (list.fragmentCount == 0 || list.fragmentCount != list.fragments.size()) __builtin_trap();
        sum += consume(list.fragments, size) + list.offsetTableEntries;
        std::vector<uint8_t> joined;
        if (talvo::joinFragments(data, list, joined)) {
            // Summed in 64 bits, independently of the joining code, so a dropped or repeated
            // fragment shows up as a size mismatch.
            uint64_t total = 0;
            for (const talvo::Fragment& f : list.fragments) total += f.length;
            if (joined.size() != total) __builtin_trap();
            for (uint8_t b : joined) sum += b;
        }
    }
    checkMessage(err, sizeof err);

    // The buffer is reused, so it is cleared to keep the message of listFragments from being
    // checked again as that of mapFrames.
    err[0] = '\0';
    talvo::FrameMap map;
    // Runs whether or not the Pixel Data is encapsulated and uses the frame count the file claims.
    // Failure is an acceptable outcome; only a map reported as good is checked.
    if (talvo::mapFrames(data, size, h, h.numberOfFrames, map, err, sizeof err) == 0)
        sum += consume(map, h.numberOfFrames, size);
    checkMessage(err, sizeof err);

    char reason[192] = "";
    talvo::MultiFrameInfo info;
    if (talvo::analyzeMultiFrame(data, size, h, info, reason, sizeof reason) == 0) {
        if (info.numberOfFrames != h.numberOfFrames || info.frames.size() != info.numberOfFrames) __builtin_trap();
        for (const talvo::FrameGeometry& g : info.frames) sum += consume(g);
        sum += uint64_t(info.geometryFromFunctionalGroups);
        if (info.encapsulated) {
            sum += consume(info.frameMap, info.numberOfFrames, size);
        } else {
            // Every native frame lies inside the buffer.
            if (info.frameSize == 0 || h.pixelDataValueOffset > size ||
                info.numberOfFrames > (size - h.pixelDataValueOffset) / info.frameSize)
                __builtin_trap();
            // The division above has shown that the frames fit, so this cannot pass the end. With
            // size 1000, offset 200 and frames of 256 bytes, 800 / 256 allows 3 frames; the last
            // starts at 712 and its final byte is 967.
            const uint8_t* last = data + h.pixelDataValueOffset + (info.numberOfFrames - 1) * info.frameSize;
            // Touching the final byte lets a sanitizer confirm the bounds worked out above.
            sum += last[info.frameSize - 1];
        }
    }
    checkMessage(reason, sizeof reason);
    sink = sum;
    return 0;
}
