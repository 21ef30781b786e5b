// The VR of a standard tag (PS3.6), for reading an Implicit VR data set as explicit.
#pragma once

#include <cstdint>

namespace talvo {

// What a choice of VR in PS3.6 is settled by: the image's own pixel description.
struct VrContext {
    int pixelRepresentation = 0;  // (0028,0103): 1 makes "US or SS" SS
    int bitsAllocated = 16;       // (0028,0100): above 8 makes Pixel Data OW, else OB
};

// The two VR characters PS3.6 gives the tag; group lengths are UL and private creators LO. False for a tag the
// dictionary does not list (private data, tags newer than the table): its VR is not known.
bool dictionaryVr(uint32_t tag, const VrContext& context, char vr[2]) noexcept;

}  // namespace talvo
