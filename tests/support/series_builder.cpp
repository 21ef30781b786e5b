// Generated CT series.
#include "support/series_builder.h"

#include <cstdio>

#include "support/codec_encoders.h"

namespace talvo::test {

namespace {

constexpr char kCtClass[] = "1.2.840.10008.5.1.4.1.1.2";

// Six significant digits keep the text within the 16 characters a DS value may have: 0.25 stays
// "0.25" and 1/3 becomes "0.333333".
std::string decimal(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// The data set from SOP class to BitsStored, for one slice or one multi-frame file.
DicomBuilder head(const SliceSpec& s, int frames, double sliceSpacing, uint16_t bitsAllocated) {
    // Elements go in ascending tag order, as DICOM requires, so callers append Pixel Data
    // (7FE0,0010) last.
    DicomBuilder b;
    b.preamble().meta(s.ts, kCtClass, s.sop);
    b.ui(0x0008, 0x0016, kCtClass).ui(0x0008, 0x0018, s.sop).text(0x0008, 0x0060, "CS", "CT");
    if (frames > 1) b.text(0x0018, 0x0088, "DS", decimal(sliceSpacing));
    b.ui(0x0020, 0x000D, "1.2.826.0.1.3680043.77").ui(0x0020, 0x000E, s.series);
    b.text(0x0020, 0x0013, "IS", std::to_string(int(s.seed)));
    if (s.position) b.text(0x0020, 0x0032, "DS", "-2\\-2\\" + decimal(s.z));
    // Rows along x and columns along y make the slice normal +z, so the third position value, s.z,
    // is the distance along it.
    b.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    if (frames > 1) b.text(0x0028, 0x0008, "IS", std::to_string(frames));
    b.us(0x0028, 0x0010, s.rows).us(0x0028, 0x0011, s.columns);
    b.text(0x0028, 0x0030, "DS", decimal(s.pixelSpacing) + "\\" + decimal(s.pixelSpacing));
    // 8 allocated bits go with 8 stored bits and 16 with 12; this must match the precision the
    // callers pass to makeSamples.
    b.us(0x0028, 0x0100, bitsAllocated).us(0x0028, 0x0101, bitsAllocated == 8 ? 8 : 12).us(0x0028, 0x0103, 0);
    return b;
}

}  // namespace

Bytes seriesSlice(const SliceSpec& s) {
    const bool baseline = s.ts == "1.2.840.10008.1.2.4.50";
    const int precision = baseline ? 8 : 12;
    const std::vector<uint16_t> samples = makeSamples(s.columns, s.rows, precision, s.seed);
    DicomBuilder b = head(s, 1, 0, baseline ? 8 : 16);
    // A syntax that none of these branches names yields a header without Pixel Data. Compressed
    // slices get an empty offset table and a single fragment holding the whole frame.
    if (s.ts == "1.2.840.10008.1.2.1") {
        b.pixelData(toNative(samples, 16), "OW");
    } else if (s.ts == "1.2.840.10008.1.2.4.70" || s.ts == "1.2.840.10008.1.2.4.57") {
        b.encapsulatedPixelData({}, {encodeJpegLossless(samples, s.columns, s.rows, 12, 1)});
    } else if (s.ts == "1.2.840.10008.1.2.4.80") {
        b.encapsulatedPixelData({}, {encodeJpegLs(samples, s.columns, s.rows, 12)});
    } else if (s.ts == "1.2.840.10008.1.2.5") {
        b.encapsulatedPixelData({}, {encodeRle(toNative(samples, 16), 16)});
    } else if (s.ts == "1.2.840.10008.1.2.4.90") {
        // Carried through, never decoded: any bytes behind the codestream's first markers do.
        Bytes stream = counting(size_t(s.rows) * s.columns / 2, uint8_t(s.seed));
        // The start-of-codestream and SIZ markers overwrite the first four bytes, so the slice
        // must be large enough to have them; 16 x 16 gives 128 bytes.
        stream[0] = 0xFF, stream[1] = 0x4F, stream[2] = 0xFF, stream[3] = 0x51;
        b.encapsulatedPixelData({}, {stream});
    } else if (baseline) {
        b.encapsulatedPixelData({}, {encodeJpegLossy(samples, s.columns, s.rows, 8, 90)});
    }
    return b.bytes();
}

std::vector<SeriesFile> makeSeries(int n, double spacing, const std::string& ts, const std::string& folder,
                                   const std::string& seriesUid) {
    std::vector<SeriesFile> files;
    for (int i = 0; i < n; ++i) {
        SliceSpec s;
        s.ts = ts;
        if (!seriesUid.empty()) s.series = seriesUid;
        // Set after s.series because it extends that UID. With the default folder and spacing 0.5,
        // i = 2 gives the suffix ".3", z = 1, seed 3 and the name DICOM/IM0003. The seed also
        // becomes the instance number in head().
        s.sop = s.series + "." + std::to_string(i + 1);
        s.z = i * spacing;
        s.seed = uint32_t(i + 1);
        char name[32];
        std::snprintf(name, sizeof name, "/IM%04d", i + 1);
        files.push_back({folder + name, seriesSlice(s)});
    }
    return files;
}

Bytes multiFrameSeries(int n, double spacing, const std::string& sop, uint16_t side) {
    SliceSpec s;
    s.sop = sop;
    s.rows = s.columns = side;
    DicomBuilder b = head(s, n, spacing, 16);
    Bytes pixels;
    // Frames lie back to back without padding, each side x side x 2 bytes, so 512 for side 16.
    // Each has its own seed, from 100 up.
    for (int f = 0; f < n; ++f) {
        const Bytes frame = toNative(makeSamples(side, side, 12, uint32_t(100 + f)), 16);
        pixels.insert(pixels.end(), frame.begin(), frame.end());
    }
    b.pixelData(pixels, "OW");
    return b.bytes();
}

}  // namespace talvo::test
