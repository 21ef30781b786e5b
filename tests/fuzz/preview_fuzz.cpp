// Fuzz target for the page's previews, read back from a package as the service reads them: either a small data
// set whose image attributes, display values and pixel bytes come from the input, written as our package, or the
// input itself taken for the package file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "job/job.h"
#include "package/output_zip.h"
#include "preview/package_preview.h"

namespace {

volatile uint8_t sink;

const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/talvo-fuzz-preview-" + std::to_string(getpid()) + ".zip";
    }();
    return path;
}

// The previews of the package at the scratch path, share and repair alike, with every PNG byte read.
void preview() {
    auto report = std::make_unique<talvo::JobReport>();
    report->series_total = 1;
    report->series_table[0].middleImage = talvo::instanceKey("1.2.3.45");
    uint8_t sum = 0;
    for (talvo::JobMode mode : {talvo::JobMode::share, talvo::JobMode::repair})
        for (const talvo::PackagePreview& p : talvo::makePackagePreviews(scratchPath().c_str(), mode, *report))
            for (uint8_t b : p.image.png) sum = uint8_t(sum + b);
    sink = sum;
}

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

// Byte 0 bit 7 set: the rest is the package file. Otherwise bytes 0-1: Rows and Columns (1..32); byte 2: bit 0 16-bit, bit 1 signed, bits 2-3 photometric, bit 4 three
// samples, bit 5 planar, bits 6-7 BitsStored less 0..3; bytes 3-6: lengths of the window centre, width, slope and
// BurnedInAnnotation texts taken from what follows; the rest is Pixel Data (whatever its length).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && (data[0] & 0x80)) {
        FILE* f = fopen(scratchPath().c_str(), "wb");
        if (!f) return 0;
        const bool written = fwrite(data + 1, 1, size - 1, f) == size - 1;
        if (fclose(f) == 0 && written) preview();
        return 0;
    }
    if (size < 7) return 0;
    const uint16_t rows = uint16_t(data[0] % 32 + 1), columns = uint16_t(data[1] % 32 + 1);
    const bool wide = data[2] & 1, colour = data[2] & 16;
    static const char* const kinds[] = {"MONOCHROME2", "MONOCHROME1", "RGB", "YBR_FULL"};
    std::vector<uint8_t> file(128, 0);
    file.insert(file.end(), {'D', 'I', 'C', 'M'});
    element(file, 0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1", 20));
    element(file, 0x0008, 0x0018, "UI", "1.2.3.45");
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

    talvo::OutputZip zip;
    char err[192];
    if (!talvo::openOutputZip(zip, scratchPath().c_str())) return 0;
    const bool added = talvo::addCase(zip, file.data(), file.size(), err, sizeof err) == 0;
    const bool finished = talvo::finalizeOutputZip(zip);
    talvo::endOutputZip(zip);
    if (added && finished) preview();
    return 0;
}
