// Top-level text values by tag.
#include "dicom/element_text.h"

#include <cstring>

#include "dicom/element_reader.h"
#include "dicom/tag.h"

namespace talvo {

bool readTopLevelText(const uint8_t* data, size_t size, uint16_t group, uint16_t element, char* out,
                      size_t cap) noexcept {
    if (!out || !cap) return false;
    out[0] = '\0';
    if (!data) return false;
    const uint32_t wanted = elementTag(group, element);
    ElementReader reader;
    startWalk(reader, data, size);
    ElementRecord r;
    while (nextElement(reader, r) == 1) {
        const uint32_t at = elementTag(r.group, r.element);
        // Top-level elements ascend (PS3.5 7.1); past the tag or at Pixel Data there is nothing more to find.
        if (r.group == 0x7FE0 || (r.group != 0x0002 && at > wanted)) return false;
        if (at != wanted) continue;
        if (r.valueLength == kUndefinedLength || !has(size, r.valueOffset, r.valueLength)) return false;
        size_t n = r.valueLength;
        const uint8_t* v = data + r.valueOffset;
        while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\0')) --n;
        if (n >= cap) n = cap - 1;
        std::memcpy(out, v, n);
        out[n] = '\0';
        return true;
    }
    return false;
}

}  // namespace talvo
