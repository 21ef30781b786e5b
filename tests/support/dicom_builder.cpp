// Test-side builder of little-endian DICOM byte buffers: preamble, meta group, elements, sequences, items,
// encapsulated Pixel Data.
#include "support/dicom_builder.h"

namespace talvo::test {

namespace {

// Chooses the explicit VR header form: a VR in this table gets two reserved bytes and a 32-bit
// length, any other a 16-bit length. Two characters of vr are compared, so it must have at least
// two.
bool longVr(const char* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

void putU16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void putU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Overwrites four bytes already in the buffer, low byte first; at + 3 must lie inside it. The
// closing methods use it to patch a length first written as 0.
void setU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes counting(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

DicomBuilder& DicomBuilder::preamble() {
    data_.insert(data_.end(), 128, 0);
    data_.insert(data_.end(), {'D', 'I', 'C', 'M'});
    return *this;
}

DicomBuilder& DicomBuilder::meta(const std::string& transferSyntax, const std::string& sopClass,
                                 const std::string& sopInstance) {
    // Group 0002 is built in a builder of its own because its length element comes first yet
    // counts the bytes after it. Once the elements are finished, group.size() is that count and
    // raw() appends them unchanged.
    DicomBuilder group(true);
    group.element(0x0002, 0x0001, "OB", {0x00, 0x01});
    group.ui(0x0002, 0x0002, sopClass);
    group.ui(0x0002, 0x0003, sopInstance);
    group.ui(0x0002, 0x0010, transferSyntax);
    group.ui(0x0002, 0x0012, "1.2.3.4");
    group.text(0x0002, 0x0013, "SH", "BUILDER");
    ul(0x0002, 0x0000, uint32_t(group.size()));
    raw(group.bytes());
    // This governs the data set that follows; explicitFor() keeps group 0002 explicit in either
    // mode.
    explicit_ = transferSyntax != "1.2.840.10008.1.2";
    return *this;
}

DicomBuilder& DicomBuilder::setExplicit(bool explicitVr) {
    explicit_ = explicitVr;
    return *this;
}

void DicomBuilder::tag(uint16_t group, uint16_t element) {
    putU16(data_, group);
    putU16(data_, element);
}

// Writes 8 bytes in implicit mode (tag, 32-bit length), 12 for an explicit long VR and 8 for an
// explicit short one, where length must fit 16 bits. In the first two forms the length is the last
// four bytes, which beginSequence relies on.
DicomBuilder& DicomBuilder::header(uint16_t group, uint16_t element, const char* vr, uint32_t length) {
    tag(group, element);
    if (!explicitFor(group)) {
        putU32(data_, length);
    } else if (longVr(vr)) {
        data_.insert(data_.end(), {uint8_t(vr[0]), uint8_t(vr[1]), 0, 0});
        putU32(data_, length);
    } else {
        data_.insert(data_.end(), {uint8_t(vr[0]), uint8_t(vr[1])});
        putU16(data_, uint16_t(length));
    }
    return *this;
}

DicomBuilder& DicomBuilder::element(uint16_t group, uint16_t element, const char* vr, const Bytes& value) {
    header(group, element, vr, uint32_t(value.size()));
    return raw(value);
}

DicomBuilder& DicomBuilder::ui(uint16_t group, uint16_t element, const std::string& uid) {
    Bytes v = bytesOf(uid);
    if (v.size() % 2) v.push_back(0);
    // The this-> is required: the parameter named element hides the method.
    return this->element(group, element, "UI", v);
}

DicomBuilder& DicomBuilder::text(uint16_t group, uint16_t element, const char* vr, const std::string& value) {
    Bytes v = bytesOf(value);
    if (v.size() % 2) v.push_back(' ');
    return this->element(group, element, vr, v);
}

DicomBuilder& DicomBuilder::us(uint16_t group, uint16_t element, uint16_t value) {
    return this->element(group, element, "US", {uint8_t(value), uint8_t(value >> 8)});
}

DicomBuilder& DicomBuilder::ul(uint16_t group, uint16_t element, uint32_t value) {
    Bytes v;
    putU32(v, value);
    return this->element(group, element, "UL", v);
}

DicomBuilder& DicomBuilder::beginSequence(uint16_t group, uint16_t element, bool undefinedLength, const char* vr) {
    header(group, element, vr, undefinedLength ? 0xFFFFFFFFu : 0);
    // The length field is the four bytes just written, so vr must be one with a 32-bit length. An
    // explicit SQ of defined length at offset 0 gets lengthAt 8 and contentStart 12; after one
    // 16-byte item the buffer holds 28 bytes and endSequence stores 28 - 12 = 16.
    open_.push_back({undefinedLength ? SIZE_MAX : data_.size() - 4, data_.size(), true});
    return *this;
}

DicomBuilder& DicomBuilder::endSequence() {
    // Takes the innermost open entry, so sequences and items must be closed in the reverse order
    // of opening, and one must be open: back() on an empty vector is undefined.
    const Open o = open_.back();
    open_.pop_back();
    if (o.lengthAt == SIZE_MAX)
        sequenceDelimiter();
    else
        setU32(data_, o.lengthAt, uint32_t(data_.size() - o.contentStart));
    return *this;
}

DicomBuilder& DicomBuilder::beginItem(bool undefinedLength) {
    itemHeader(undefinedLength ? 0xFFFFFFFFu : 0);
    open_.push_back({undefinedLength ? SIZE_MAX : data_.size() - 4, data_.size(), false});
    return *this;
}

DicomBuilder& DicomBuilder::endItem() {
    const Open o = open_.back();
    open_.pop_back();
    if (o.lengthAt == SIZE_MAX)
        itemDelimiter();
    else
        setU32(data_, o.lengthAt, uint32_t(data_.size() - o.contentStart));
    return *this;
}

DicomBuilder& DicomBuilder::itemHeader(uint32_t length) {
    tag(0xFFFE, 0xE000);
    putU32(data_, length);
    return *this;
}

DicomBuilder& DicomBuilder::itemDelimiter() {
    tag(0xFFFE, 0xE00D);
    putU32(data_, 0);
    return *this;
}

DicomBuilder& DicomBuilder::sequenceDelimiter() {
    tag(0xFFFE, 0xE0DD);
    putU32(data_, 0);
    return *this;
}

DicomBuilder& DicomBuilder::pixelData(const Bytes& pixels, const char* vr) {
    return element(0x7FE0, 0x0010, vr, pixels);
}

// The offsets are written as given, not computed from the fragments, and an empty table gives a
// zero-length item. Fragments are not padded. The element is not entered in open_, so it takes no
// endSequence.
DicomBuilder& DicomBuilder::encapsulatedPixelData(const std::vector<uint32_t>& offsetTable,
                                                  const std::vector<Bytes>& fragments, bool closed, const char* vr) {
    header(0x7FE0, 0x0010, vr, 0xFFFFFFFFu);
    itemHeader(uint32_t(offsetTable.size() * 4));
    for (uint32_t o : offsetTable) putU32(data_, o);
    for (const Bytes& f : fragments) {
        itemHeader(uint32_t(f.size()));
        raw(f);
    }
    if (closed) sequenceDelimiter();
    return *this;
}

DicomBuilder& DicomBuilder::raw(const Bytes& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

DicomBuilder& DicomBuilder::u16(uint16_t v) {
    putU16(data_, v);
    return *this;
}

DicomBuilder& DicomBuilder::u32(uint32_t v) {
    putU32(data_, v);
    return *this;
}

}  // namespace talvo::test
