// Storage SOP class UIDs the jobs choose between or test for.
#pragma once

namespace talvo::sop_class {

inline constexpr char kCtImage[] = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr char kEnhancedCtImage[] = "1.2.840.10008.5.1.4.1.1.2.1";
inline constexpr char kLegacyEnhancedCtImage[] = "1.2.840.10008.5.1.4.1.1.2.2";
inline constexpr char kMrImage[] = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr char kEnhancedMrImage[] = "1.2.840.10008.5.1.4.1.1.4.1";
inline constexpr char kLegacyEnhancedMrImage[] = "1.2.840.10008.5.1.4.1.1.4.4";
inline constexpr char kUsImage[] = "1.2.840.10008.5.1.4.1.1.6.1";
inline constexpr char kUsImageRetired[] = "1.2.840.10008.5.1.4.1.1.6";
inline constexpr char kUsMultiFrameImage[] = "1.2.840.10008.5.1.4.1.1.3.1";
inline constexpr char kUsMultiFrameImageRetired[] = "1.2.840.10008.5.1.4.1.1.3";
inline constexpr char kSecondaryCaptureImage[] = "1.2.840.10008.5.1.4.1.1.7";
// The four multi-frame secondary capture classes (single bit, grey byte, grey word, true colour) share this stem.
inline constexpr char kMultiFrameSecondaryCaptureStem[] = "1.2.840.10008.5.1.4.1.1.7.";
inline constexpr char kXaImage[] = "1.2.840.10008.5.1.4.1.1.12.1";
inline constexpr char kRfImage[] = "1.2.840.10008.5.1.4.1.1.12.2";
inline constexpr char kNmImage[] = "1.2.840.10008.5.1.4.1.1.20";
// A DICOMDIR: an index of the media rather than an image.
inline constexpr char kMediaStorageDirectory[] = "1.2.840.10008.1.3.10";

}  // namespace talvo::sop_class
