// Tests of the header scan that follows a file's bytes as they arrive: it ends where readImageHeader finds Pixel
// Data, never reads again what it has walked past, and waits for exactly the bytes an element needs.
#include "dicom/header_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dicom/image_header.h"
#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

// A file whose header holds `count` private US elements of 10 bytes each before its Pixel Data.
Bytes manySmallElements(size_t count, const std::string& ts = "1.2.840.10008.1.2.1") {
    DicomBuilder d;
    d.preamble().meta(ts);
    d.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4);
    for (size_t i = 0; i < count; ++i) d.us(0x0029, uint16_t(0x1000 + i % 0xF000), uint16_t(i));
    d.pixelData(Bytes(32, 0x11));
    return d.bytes();
}

struct Fed {
    size_t completeAt = 0;  // bytes held when the scan said complete; 0 if it never did
    bool neededMoreBefore = true;
};

// Feeds the bytes `chunk` at a time, as a reader of a compressed entry does; with poison, every byte the walk
// has gone past is overwritten before more arrive.
Fed feed(Bytes bytes, size_t chunk, bool poison = false) {
    HeaderScan scan;
    Fed fed;
    for (size_t have = 0; have < bytes.size();) {
        have = std::min(bytes.size(), have + chunk);
        if (scanHeader(scan, bytes.data(), have, have == bytes.size()) == HeaderScanState::complete) {
            fed.completeAt = have;
            return fed;
        }
        if (poison && scan.started) std::memset(bytes.data(), 0xFF, size_t(scan.walk.offset));
    }
    return fed;
}

// The bytes held when a 64 KiB reader first holds the Pixel Data element's header.
size_t chunkEndHolding(uint64_t offset, uint64_t headerBytes, size_t chunk, size_t total) {
    const uint64_t need = offset + headerBytes;
    return std::min<size_t>(total, size_t((need + chunk - 1) / chunk * chunk));
}

TEST(HeaderScan, LargeHeaderCompletesWithTheChunkThatHoldsPixelData) {
    const Bytes bytes = manySmallElements(400000);  // 4 MB of header
    ImageHeader whole;
    ASSERT_EQ(readImageHeader(bytes.data(), bytes.size(), whole), 0);
    ASSERT_GT(whole.pixelDataStart, 0u);
    for (size_t chunk : {size_t(1) << 16, size_t(4093), size_t(1) << 20}) {
        SCOPED_TRACE(chunk);
        const Fed fed = feed(bytes, chunk);
        EXPECT_EQ(fed.completeAt, chunkEndHolding(whole.pixelDataStart, 12, chunk, bytes.size()));
        ImageHeader prefix;
        ASSERT_EQ(readImageHeader(bytes.data(), fed.completeAt, prefix), 0);
        EXPECT_EQ(prefix.pixelDataStart, whole.pixelDataStart);
        EXPECT_EQ(prefix.rows, 4u);
    }
}

// The proof that the walk is one pass: bytes it has walked past are destroyed before the next chunk, and it
// still ends at the same place. A scan that began again from the start would read garbage.
TEST(HeaderScan, BytesWalkedPastAreNeverReadAgain) {
    for (const char* ts : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}) {
        SCOPED_TRACE(ts);
        const Bytes bytes = manySmallElements(200000, ts);
        ImageHeader whole;
        ASSERT_EQ(readImageHeader(bytes.data(), bytes.size(), whole), 0);
        const Fed clean = feed(bytes, 1 << 16);
        const Fed poisoned = feed(bytes, 1 << 16, true);
        EXPECT_EQ(poisoned.completeAt, clean.completeAt);
        EXPECT_EQ(clean.completeAt, chunkEndHolding(whole.pixelDataStart, 12, 1 << 16, bytes.size()));
    }
}

TEST(HeaderScan, WaitsForWhatEachElementNeeds) {
    // A 300 KB value: the scan asks for its end, not for the next chunk.
    DicomBuilder d;
    d.preamble().meta();
    const size_t valueAt = d.size() + 12;
    d.element(0x0029, 0x1010, "OB", Bytes(300000, 0x20));
    d.pixelData(Bytes(16, 0));
    const Bytes& b = d.bytes();
    HeaderScan scan;
    EXPECT_EQ(scanHeader(scan, b.data(), 100, false), HeaderScanState::needMore);
    EXPECT_EQ(scan.needed, 132u);
    EXPECT_EQ(scanHeader(scan, b.data(), valueAt + 10, false), HeaderScanState::needMore);
    EXPECT_EQ(scan.needed, valueAt + 300000);  // the value's end
    EXPECT_EQ(scanHeader(scan, b.data(), valueAt + 299999, false), HeaderScanState::needMore);
    EXPECT_EQ(scanHeader(scan, b.data(), valueAt + 300000, false), HeaderScanState::needMore);
    EXPECT_EQ(scan.needed, valueAt + 300000 + 12);  // the next element's longest header
    EXPECT_EQ(scanHeader(scan, b.data(), valueAt + 300000 + 12, false), HeaderScanState::complete);
}

TEST(HeaderScan, UndefinedLengthSequenceAcrossChunksAndOtherEnds) {
    // A sequence of undefined length with 20,000 items: found whole however it is cut.
    DicomBuilder d;
    d.preamble().meta();
    d.beginSequence(0x0008, 0x1140);
    for (int i = 0; i < 20000; ++i) d.beginItem().ui(0x0008, 0x1155, "1.2.3." + std::to_string(i)).endItem();
    d.endSequence();
    d.us(0x0028, 0x0010, 2).pixelData(Bytes(8, 0));
    ImageHeader whole;
    ASSERT_EQ(readImageHeader(d.bytes().data(), d.size(), whole), 0);
    EXPECT_EQ(feed(d.bytes(), 1 << 12).completeAt, chunkEndHolding(whole.pixelDataStart, 12, 1 << 12, d.size()));

    // Not DICOM: decided by the first 132 bytes.
    const Bytes text(100000, 'a');
    EXPECT_EQ(feed(text, 1 << 16).completeAt, size_t(1) << 16);
    // No Pixel Data: complete only at the end.
    DicomBuilder noPixels;
    noPixels.preamble().meta().us(0x0028, 0x0010, 2);
    EXPECT_EQ(feed(noPixels.bytes(), 16).completeAt, noPixels.size());
    // A file shorter than a preamble.
    const Bytes tiny = {0x08, 0x00, 0x05, 0x00, 'C', 'S', 0x00, 0x00};
    EXPECT_EQ(feed(tiny, 64).completeAt, tiny.size());
}

}  // namespace
}  // namespace talvo
