// POSIX thread locale: uselocale with a UTF-8 character type made once for the process.
#include "platform/text_locale.h"

#include <locale.h>

#include <initializer_list>

namespace talvo::platform {
namespace {

// Made on first use and kept for the life of the process; null when the system has no UTF-8 locale.
locale_t utf8Locale() noexcept {
    static const locale_t made = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            const locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
            if (l) return l;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return made;
}

}  // namespace

Utf8TextScope::Utf8TextScope() noexcept {
    const locale_t utf8 = utf8Locale();
    if (utf8) previous_ = static_cast<void*>(uselocale(utf8));
}

Utf8TextScope::~Utf8TextScope() {
    if (previous_) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace talvo::platform
