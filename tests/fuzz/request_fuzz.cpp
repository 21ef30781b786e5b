// Fuzz target for the service's request parser: any bytes a local client may send as a request head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "server/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;  // the service reads no more than this
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    talvo::HttpRequest r;
    talvo::parseRequest(text, r);

    // Every part lies within its field or within the text.
    if (std::strlen(r.method) > talvo::kMethodLimit || r.target_length > talvo::kTargetLimit ||
        r.target[r.target_length] != '\0')
        std::abort();
    const std::string_view target = r.targetText();
    if (r.path_length > r.target_length || target.find('?') != (r.has_query ? r.path_length : target.npos) ||
        r.path().size() + (r.has_query ? 1 + r.query().size() : 0) != r.target_length)
        std::abort();
    if (r.has_host && (r.host_at > size || r.host_length > size - r.host_at)) std::abort();
    if (r.head_end != std::string_view::npos && (r.head_end > size || 4 > size - r.head_end)) std::abort();
    if (r.content_length < -1) std::abort();

    std::string_view rest = r.query(), name, value;
    size_t seen = 0;
    while (talvo::nextQueryParameter(rest, name, value)) {
        if (name.size() + value.size() > r.query().size()) std::abort();
        if (++seen > talvo::kTargetLimit + 1) std::abort();  // each step takes at least one character
    }
    talvo::queryValue(r.query(), "t", value);
    talvo::queryValue(r.query(), "mode", value);
    return 0;
}
