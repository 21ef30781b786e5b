// Test-side builder of little-endian DICOM byte buffers: preamble, meta group, elements, sequences, items,
// encapsulated Pixel Data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo::test {

using Bytes = std::vector<uint8_t>;

// Builds a buffer front to back. Elements follow the current mode (explicit or implicit VR); group 0002 is
// always explicit and group 0xFFFE always item form. Sequences and items opened with a defined length get
// their length filled in when they are closed.
class DicomBuilder {
public:
    explicit DicomBuilder(bool explicitVr = true) : explicit_(explicitVr) {}

    // 128 zero bytes and "DICM".
    DicomBuilder& preamble();
    // Explicit group 0002: group length, version, SOP class and instance, the transfer syntax, implementation
    // class and version. Switches the mode to implicit when the syntax is "1.2.840.10008.1.2", else explicit.
    DicomBuilder& meta(const std::string& transferSyntax = "1.2.840.10008.1.2.1",
                       const std::string& sopClass = "1.2.840.10008.5.1.4.1.1.2",
                       const std::string& sopInstance = "1.2.3.4.5.6.7");
    DicomBuilder& setExplicit(bool explicitVr);
    bool isExplicit() const { return explicit_; }

    // One element with the value as given (no padding). Group 0002 is written explicit whatever the mode.
    DicomBuilder& element(uint16_t group, uint16_t element, const char* vr, const Bytes& value);
    // A UI value padded with NUL to even length.
    DicomBuilder& ui(uint16_t group, uint16_t element, const std::string& uid);
    // A text value padded with a space to even length.
    DicomBuilder& text(uint16_t group, uint16_t element, const char* vr, const std::string& value);
    DicomBuilder& us(uint16_t group, uint16_t element, uint16_t value);
    DicomBuilder& ul(uint16_t group, uint16_t element, uint32_t value);
    // Only a header with the given length (0xFFFFFFFF = undefined), in the current mode.
    DicomBuilder& header(uint16_t group, uint16_t element, const char* vr, uint32_t length);

    // A sequence element (VR SQ, or e.g. "UN") of undefined length, or of defined length filled in by endSequence.
    DicomBuilder& beginSequence(uint16_t group, uint16_t element, bool undefinedLength = true, const char* vr = "SQ");
    // Undefined: appends the sequence delimiter; defined: fills in the length.
    DicomBuilder& endSequence();
    DicomBuilder& beginItem(bool undefinedLength = true);
    // Undefined: appends the item delimiter; defined: fills in the length.
    DicomBuilder& endItem();
    DicomBuilder& itemDelimiter();
    DicomBuilder& sequenceDelimiter();
    // An item header with any length, content not included.
    DicomBuilder& itemHeader(uint32_t length);

    // Native Pixel Data (7FE0,0010).
    DicomBuilder& pixelData(const Bytes& pixels, const char* vr = "OW");
    // Encapsulated Pixel Data: undefined length, the Basic Offset Table item, one item per fragment and,
    // when closed, the sequence delimiter.
    DicomBuilder& encapsulatedPixelData(const std::vector<uint32_t>& offsetTable, const std::vector<Bytes>& fragments,
                                        bool closed = true, const char* vr = "OB");

    DicomBuilder& raw(const Bytes& bytes);
    DicomBuilder& u16(uint16_t v);
    DicomBuilder& u32(uint32_t v);

    const Bytes& bytes() const { return data_; }
    size_t size() const { return data_.size(); }

private:
    struct Open {
        size_t lengthAt;  // offset of the 32-bit length to fill in; SIZE_MAX when undefined
        size_t contentStart;
        bool sequence;
    };
    void tag(uint16_t group, uint16_t element);
    bool explicitFor(uint16_t group) const { return group == 0x0002 || (explicit_ && group != 0xFFFE); }

    Bytes data_;
    std::vector<Open> open_;
    bool explicit_;
};

// Bytes of a text, without terminator.
Bytes bytesOf(const std::string& text);
// n bytes counting up from `first`, wrapping at 256.
Bytes counting(size_t n, uint8_t first = 0);

}  // namespace talvo::test
