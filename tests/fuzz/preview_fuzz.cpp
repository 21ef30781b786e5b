// Fuzz target for the page's previews: a small data set whose image attributes, display values and pixel bytes
// come from the input, rendered to a PNG.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "preview/preview_image.h"

namespace {

volatile uint8_t sink;

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// One explicit VR element with a short length.
void element(std::vector<uint8_t>& out, uint16_t group, uint16_t element, const char* vr, const std::string& value) {
    put16(out, group);
    put16(out, element);
    out.push_back(uint8_t(vr[0]));
    out.push_back(uint8_t(vr[1]));
    put16(out, uint16_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

std::string us(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

}  // namespace

// Bytes 0-1: Rows and Columns (1..32); byte 2: bit 0 16-bit, bit 1 signed, bits 2-3 photometric, bit 4 three
// samples, bit 5 planar, bits 6-7 BitsStored less 0..3; bytes 3-6: lengths of the window centre, width, slope and
// BurnedInAnnotation texts taken from what follows; the rest is Pixel Data (whatever its length).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const uint16_t rows = uint16_t(data[0] % 32 + 1), columns = uint16_t(data[1] % 32 + 1);
    const bool wide = data[2] & 1, colour = data[2] & 16;
    static const char* const kinds[] = {"MONOCHROME2", "MONOCHROME1", "RGB", "YBR_FULL"};
    std::vector<uint8_t> file(128, 0);
    file.insert(file.end(), {'D', 'I', 'C', 'M'});
    element(file, 0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1", 20));
    element(file, 0x0028, 0x0002, "US", us(colour ? 3 : 1));
    element(file, 0x0028, 0x0004, "CS", kinds[(data[2] >> 2) & 3]);
    element(file, 0x0028, 0x0006, "US", us(data[2] >> 5 & 1));
    element(file, 0x0028, 0x0010, "US", us(rows));
    element(file, 0x0028, 0x0011, "US", us(columns));
    element(file, 0x0028, 0x0100, "US", us(wide ? 16 : 8));
    element(file, 0x0028, 0x0101, "US", us(uint16_t((wide ? 16 : 8) - (data[2] >> 6))));
    element(file, 0x0028, 0x0103, "US", us(data[2] >> 1 & 1));
    size_t pos = 7;
    const uint16_t tags[] = {0x1050, 0x1051, 0x1053, 0x0301};
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        const size_t n = data[3 + i] % 17 < size - pos ? data[3 + i] % 17 : size - pos;
        texts[i].assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    element(file, 0x0028, 0x0301, "CS", texts[3]);
    for (int i = 0; i < 3; ++i) element(file, 0x0028, tags[i], "DS", texts[i]);
    put16(file, 0x7FE0);
    put16(file, 0x0010);
    file.insert(file.end(), {'O', 'B', 0, 0});
    const uint32_t length = uint32_t(size - pos);
    for (int i = 0; i < 4; ++i) file.push_back(uint8_t(length >> (8 * i)));
    file.insert(file.end(), data + pos, data + size);

    talvo::PreviewImage p;
    if (talvo::renderPreview(file, p)) {
        uint8_t sum = 0;
        for (uint8_t b : p.png) sum = uint8_t(sum + b);
        sink = sum;
    }
    return 0;
}
