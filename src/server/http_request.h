// The request reader's parser: the request line, the Host and Content-Length lines, and the query's parameters,
// taken from the bytes received so far, which may be anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvo {

inline constexpr size_t kMethodLimit = 7;
inline constexpr size_t kTargetLimit = 511;  // the target is cut to this, and so the path and the query

struct HttpRequest {
    char method[kMethodLimit + 1] = {};  // first word, cut to the limit
    char target[kTargetLimit + 1] = {};  // second word, cut to the limit; may hold NUL bytes
    size_t target_length = 0;
    size_t path_length = 0;                    // the target up to its first "?"
    bool has_query = false;                    // the target holds a "?"
    size_t head_end = std::string_view::npos;  // where "\r\n\r\n" first occurs; the body begins 4 bytes after
    // The first line of the head that begins with "Host:" in any case: its value after any spaces, up to CR or
    // LF. An offset and length into the text.
    bool has_host = false;
    size_t host_at = 0, host_length = 0;
    // Value of the head's first "Content-Length:" line: its leading digits (0 when none, held below overflow);
    // -1 when there is no such line.
    int64_t content_length = -1;

    std::string_view targetText() const noexcept { return std::string_view(target, target_length); }
    std::string_view path() const noexcept { return std::string_view(target, path_length); }
    std::string_view query() const noexcept {
        return has_query ? std::string_view(target + path_length + 1, target_length - path_length - 1)
                         : std::string_view();
    }
};

// Reads what it can from text; every part missing from it stays empty.
void parseRequest(std::string_view text, HttpRequest& out) noexcept;

// Takes the next "&"-separated parameter off the front of rest and splits it at its first "=" (a parameter
// without one has an empty value). False when rest is used up.
bool nextQueryParameter(std::string_view& rest, std::string_view& name, std::string_view& value) noexcept;

// The value of the first parameter with this name; false when there is none.
bool queryValue(std::string_view query, std::string_view name, std::string_view& value) noexcept;

}  // namespace talvo
