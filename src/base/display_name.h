// Makes a file or entry name fit to be shown: in detail lines, on the console and in the status JSON.
// Every place that shows a name from an archive or a folder passes it through here first.
#pragma once

#include <cstddef>

namespace talvo {

// Writes the shown form of raw[0, len) into out, cut to cap on a character boundary and always terminated
// when cap > 0; returns the length written.
// - Valid UTF-8 passes through; so does UTF-8 whose last character was cut by a length-limited copy (the
//   cut character is dropped).
// - Otherwise the bytes are taken as GBK (code page 936: ZIP names from Chinese Windows without the UTF-8
//   flag), when they are GBK throughout.
// - Otherwise every byte that is not part of valid UTF-8 becomes U+FFFD.
// - Finally every control character (U+0000-U+001F, U+007F, U+0080-U+009F) and every invisible format or
//   direction character (see hiddenCharacterLength) becomes "?", so that a name can neither start a new report
//   line, send terminal escapes, nor hide or reorder text.
// The result is always valid UTF-8.
size_t displayName(const char* raw, size_t len, char* out, size_t cap) noexcept;
// The same for a terminated text; null gives "".
size_t displayName(const char* raw, char* out, size_t cap) noexcept;

// The shown form of a path's base name: the whole path is decoded first (a GBK byte may look like '\'), then
// the text after its last "/" or "\" is kept.
size_t displayBaseName(const char* path, char* out, size_t cap) noexcept;

// Room that always holds the shown form of a name of len bytes: a byte can grow to three (U+FFFD, or GBK 0x80
// as U+20AC), plus the terminator.
constexpr size_t displayCapacity(size_t len) noexcept { return len * 3 + 1; }

}  // namespace talvo
