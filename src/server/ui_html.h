// The embedded page, generated at build time from ui/index.html by scripts/embed_ui.
#pragma once

#include <cstddef>

namespace talvo {

extern const unsigned char kUiHtml[];  // kUiHtmlSize bytes of UTF-8, then a NUL
extern const size_t kUiHtmlSize;

}  // namespace talvo
