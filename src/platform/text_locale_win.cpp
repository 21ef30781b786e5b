// Windows: the archive reader takes names that the ANSI code page cannot hold from their UTF-16 form, so
// the thread's locale need not change.
#include "platform/text_locale.h"

namespace talvo::platform {

Utf8TextScope::Utf8TextScope() noexcept {}

Utf8TextScope::~Utf8TextScope() {}

}  // namespace talvo::platform
