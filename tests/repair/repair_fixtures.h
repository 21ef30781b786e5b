// Image files of every handled kind for the repair tests, a package to run repairFile into, and a reader of
// what came out.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "job/job.h"
#include "repair/repair_file.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo::test {

inline constexpr char kExplicitTs[] = "1.2.840.10008.1.2.1";
inline constexpr char kImplicitTs[] = "1.2.840.10008.1.2";
inline constexpr char kDeflatedTs[] = "1.2.840.10008.1.2.1.99";
inline constexpr char kBigEndianTs[] = "1.2.840.10008.1.2.2";
inline constexpr char kJpegBaselineTs[] = "1.2.840.10008.1.2.4.50";
inline constexpr char kJpegExtendedTs[] = "1.2.840.10008.1.2.4.51";
inline constexpr char kJpegLossless57Ts[] = "1.2.840.10008.1.2.4.57";
inline constexpr char kJpegLossless70Ts[] = "1.2.840.10008.1.2.4.70";
inline constexpr char kJpegLsTs[] = "1.2.840.10008.1.2.4.80";
inline constexpr char kJpegLsNearTs[] = "1.2.840.10008.1.2.4.81";
inline constexpr char kJ2kTs[] = "1.2.840.10008.1.2.4.90";
inline constexpr char kRleTs[] = "1.2.840.10008.1.2.5";
inline constexpr char kCtClass[] = "1.2.840.10008.5.1.4.1.1.2";

// What the image header of a fixture says. A zero rows or columns leaves the element out; frames 0 leaves
// NumberOfFrames out.
struct ImageFields {
    std::string ts = kExplicitTs;
    uint16_t rows = 8;
    uint16_t columns = 8;
    uint16_t bitsAllocated = 16;
    std::string photometric = "MONOCHROME2";
    uint16_t samplesPerPixel = 1;
    int frames = 0;
    std::string sopInstance = "1.2.3.4.5.6.7";
};

// The data set up to Pixel Data, with a referenced-image sequence of undefined length that the rewrite must
// turn into a defined one. With meta, the preamble and group 0002 come first and set the data set's VR mode.
inline DicomBuilder imageStart(const ImageFields& s, bool withMeta = true) {
    DicomBuilder b;
    if (withMeta) b.preamble().meta(s.ts, kCtClass, s.sopInstance);
    b.ui(0x0008, 0x0016, kCtClass).ui(0x0008, 0x0018, s.sopInstance);
    b.beginSequence(0x0008, 0x1140).beginItem();
    b.ui(0x0008, 0x1150, kCtClass).ui(0x0008, 0x1155, "1.2.3.4.9");
    b.endItem().endSequence();
    b.us(0x0028, 0x0002, s.samplesPerPixel).text(0x0028, 0x0004, "CS", s.photometric);
    if (s.frames) b.text(0x0028, 0x0008, "IS", std::to_string(s.frames));
    if (s.rows) b.us(0x0028, 0x0010, s.rows);
    if (s.columns) b.us(0x0028, 0x0011, s.columns);
    b.us(0x0028, 0x0100, s.bitsAllocated).us(0x0028, 0x0101, s.bitsAllocated).us(0x0028, 0x0103, 0);
    return b;
}

inline Bytes nativeImage(const ImageFields& s, const Bytes& pixels) {
    DicomBuilder b = imageStart(s);
    b.pixelData(pixels, s.bitsAllocated > 8 ? "OW" : "OB");
    return b.bytes();
}

inline Bytes encapsulatedImage(const ImageFields& s, const std::vector<Bytes>& fragments,
                               const std::vector<uint32_t>& offsetTable = {}) {
    DicomBuilder b = imageStart(s);
    b.encapsulatedPixelData(offsetTable, fragments);
    return b.bytes();
}

// A stream cut into `parts` fragments of about equal size (even lengths but for the last).
inline std::vector<Bytes> splitInto(const Bytes& stream, size_t parts) {
    std::vector<Bytes> out;
    size_t step = (stream.size() / parts + 1) & ~size_t{1};
    for (size_t p = 0; p < stream.size(); p += step)
        out.emplace_back(stream.begin() + long(p), stream.begin() + long(std::min(stream.size(), p + step)));
    return out;
}

// Deflates bytes in raw form (windowBits -15, the DICOM form) or as a zlib stream (15).
inline Bytes deflateBytes(const Bytes& in, int windowBits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, uLong(in.size())));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A native image stored as Deflated Explicit VR Little Endian: the meta group in clear, the data set deflated.
inline Bytes deflatedImage(const ImageFields& s, const Bytes& pixels, int windowBits = -15) {
    DicomBuilder head;
    head.preamble().meta(kDeflatedTs, kCtClass, s.sopInstance);
    DicomBuilder body = imageStart(s, false);
    body.pixelData(pixels, s.bitsAllocated > 8 ? "OW" : "OB");
    Bytes file = head.bytes();
    const Bytes packed = deflateBytes(body.bytes(), windowBits);
    file.insert(file.end(), packed.begin(), packed.end());
    return file;
}

// A real Explicit VR Big Endian file (PS3.5 A.3): the meta group little endian, every later tag, length and
// 16-bit value byte-swapped.
inline Bytes bigEndianImage(const ImageFields& s, const Bytes& nativeLittle) {
    DicomBuilder b;
    b.preamble().meta(kBigEndianTs, kCtClass, s.sopInstance);
    auto element = [&b](uint16_t group, uint16_t elem, const char* vr, Bytes value) {
        if (value.size() % 2) value.push_back(vr[0] == 'U' && vr[1] == 'I' ? 0 : ' ');
        Bytes h{uint8_t(group >> 8), uint8_t(group), uint8_t(elem >> 8), uint8_t(elem), uint8_t(vr[0]), uint8_t(vr[1])};
        const uint32_t n = uint32_t(value.size());
        if (std::strcmp(vr, "OW") == 0)
            h.insert(h.end(), {0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        else
            h.insert(h.end(), {uint8_t(n >> 8), uint8_t(n)});
        b.raw(h).raw(value);
    };
    auto us = [](uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; };
    element(0x0008, 0x0016, "UI", bytesOf(kCtClass));
    element(0x0008, 0x0018, "UI", bytesOf(s.sopInstance));
    element(0x0028, 0x0002, "US", us(s.samplesPerPixel));
    element(0x0028, 0x0004, "CS", bytesOf(s.photometric));
    if (s.frames) element(0x0028, 0x0008, "IS", bytesOf(std::to_string(s.frames)));
    element(0x0028, 0x0010, "US", us(s.rows));
    element(0x0028, 0x0011, "US", us(s.columns));
    element(0x0028, 0x0100, "US", us(16));
    Bytes swapped = nativeLittle;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    element(0x7FE0, 0x0010, "OW", swapped);
    return b.bytes();
}

// Pretend JPEG 2000 codestream bytes: never decoded, only carried through.
inline Bytes fakeJ2kCodestream(size_t n) {
    Bytes b = counting(n, 7);
    b[0] = 0xFF;
    b[1] = 0x4F;
    b[2] = 0xFF;
    b[3] = 0x51;
    return b;
}

// What a written file holds, read back with the system's own header scan.
struct Output {
    ImageHeader header{};
    std::string pixelVr;
    Bytes pixelValue;              // the stored Pixel Data value (items included when encapsulated)
    bool undefinedLengths = true;  // some top-level element before Pixel Data still has undefined length
    std::string versionName;       // (0002,0013)
};

inline Output readOutput(const Bytes& file) {
    Output out;
    EXPECT_EQ(readImageHeader(file.data(), file.size(), out.header), 0);
    const ImageHeader& h = out.header;
    EXPECT_TRUE(h.isDicom && h.complete) << h.errorText;
    if (!h.pixelDataStart || h.pixelDataEnd > file.size()) return out;
    out.pixelVr.assign(reinterpret_cast<const char*>(&file[h.pixelDataStart + 4]), 2);
    out.pixelValue.assign(file.begin() + long(h.pixelDataValueOffset), file.begin() + long(h.pixelDataEnd));
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord r;
    out.undefinedLengths = false;
    while (nextElement(reader, r) == 1 && r.start < h.pixelDataStart) {
        if (r.valueLength == kUndefinedLength) out.undefinedLengths = true;
        if (r.group == 0x0002 && r.element == 0x0013)
            out.versionName.assign(reinterpret_cast<const char*>(&file[r.valueOffset]), r.valueLength);
    }
    return out;
}

// One package that repairFile writes into, with the run's report; read back once finished.
class RepairRun {
public:
    explicit RepairRun(bool keepColor = false) : context_(std::make_unique<JobContext>()) {
        context_->options.keepColor = keepColor ? 1 : 0;
        context_->handleFile = repairFile;
        EXPECT_TRUE(openOutputZip(context_->zip, dir_.file("out.zip").c_str()));
    }
    ~RepairRun() { endOutputZip(context_->zip); }

    // repairFile with a 192-byte message buffer, as the walker calls it.
    int run(const Bytes& file, int depth = 0) {
        char err[192];
        std::memset(err, 'x', sizeof err);
        err[0] = '\0';
        const int rc = repairFile(*context_, file.data(), file.size(), depth, err, sizeof err);
        message = rc < 0 ? std::string(err) : std::string();
        return rc;
    }

    // The same on a malloc'd copy handed over as the walk hands its entries: the handler may reuse or take it.
    // `left` gets what the buffer holds afterwards, or stays empty when the handler took it.
    int runDisposable(const Bytes& file, Bytes* left = nullptr) {
        BytePtr owned(static_cast<uint8_t*>(std::malloc(file.size() ? file.size() : 1)));
        if (!file.empty()) std::memcpy(owned.get(), file.data(), file.size());
        char err[192];
        err[0] = '\0';
        context_->disposableInput = &owned;
        const int rc = repairFile(*context_, owned.get(), file.size(), 0, err, sizeof err);
        context_->disposableInput = nullptr;
        message = rc < 0 ? std::string(err) : std::string();
        if (left && owned) left->assign(owned.get(), owned.get() + file.size());
        return rc;
    }

    std::vector<ZipEntry> finish() {
        EXPECT_TRUE(finalizeOutputZip(context_->zip));
        endOutputZip(context_->zip);
        std::vector<ZipEntry> entries;
        EXPECT_TRUE(readZip(dir_.file("out.zip"), entries));
        return entries;
    }

    JobContext& context() { return *context_; }
    const JobReport& report() const { return context_->report; }
    std::string notes() const { return context_->report.notes; }

    std::string message;

private:
    TempDir dir_;
    std::unique_ptr<JobContext> context_;
};

}  // namespace talvo::test
