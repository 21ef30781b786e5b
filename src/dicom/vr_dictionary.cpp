// The VR of a standard tag, from the table scripts/gen_vr_dictionary makes of PS3.6.
#include "dicom/vr_dictionary.h"

#include <algorithm>
#include <iterator>

namespace talvo {

namespace {

struct DictionaryEntry {
    uint32_t tag;
    uint8_t range;  // 0 the tag alone, 1 groups gg00-ggFF (the xx of 50xx, 60xx, 7Fxx), 2 elements ee00-eeFF
    char vr[3];     // or the pseudo VRs xs (US or SS), ox (OB or OW), px (Pixel Data)
};

constexpr DictionaryEntry kDictionary[] = {
#include "dicom/vr_dictionary_table.inc"
};

const DictionaryEntry* find(uint32_t tag) noexcept {
    const auto it = std::lower_bound(std::begin(kDictionary), std::end(kDictionary), tag,
                                     [](const DictionaryEntry& e, uint32_t t) { return e.tag < t; });
    return it != std::end(kDictionary) && it->tag == tag ? it : nullptr;
}

}  // namespace

bool dictionaryVr(uint32_t tag, const VrContext& context, char vr[2]) noexcept {
    const uint16_t group = uint16_t(tag >> 16);
    const uint16_t element = uint16_t(tag);
    const auto set = [vr](const char* v) {
        vr[0] = v[0];
        vr[1] = v[1];
        return true;
    };
    if (element == 0x0000) return set("UL");  // PS3.5 7.2: every group length
    // PS3.5 7.8.1: a private creator reserves a block of its group.
    if ((group & 1) && element >= 0x0010 && element <= 0x00FF) return set("LO");
    if (group & 1) return false;
    const DictionaryEntry* e = find(tag);
    if (!e) {
        // Repeating groups (PS3.5 7.6) are listed by their first group, the one element range by its first element.
        const DictionaryEntry* g = find(tag & 0xFF00FFFFu);
        const DictionaryEntry* r = find(tag & 0xFFFFFF00u);
        if (g && g->range == 1)
            e = g;
        else if (r && r->range == 2)
            e = r;
    }
    if (!e) return false;
    const char* v = e->vr;
    if (v[0] == 'x' && v[1] == 's') return set(context.pixelRepresentation == 1 ? "SS" : "US");
    if (v[0] == 'o' && v[1] == 'x') return set("OW");
    if (v[0] == 'p' && v[1] == 'x') return set(context.bitsAllocated > 8 ? "OW" : "OB");
    return set(v);
}

}  // namespace talvo
