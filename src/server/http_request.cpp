// Request parsing in one place, bounded by the received text and the fixed limits of its fields.
#include "server/http_request.h"

#include <cstring>

namespace talvo {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool startsIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

// The next whitespace-separated word from pos, copied into out (capacity limit + 1) cut to limit characters.
size_t nextWord(std::string_view text, size_t& pos, char* out, size_t limit) noexcept {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) ++pos;
    size_t length = pos - start;
    if (length > limit) length = limit;
    if (length) std::memcpy(out, text.data() + start, length);  // an empty view may have no data pointer
    out[length] = '\0';
    return length;
}

}  // namespace

void parseRequest(std::string_view text, HttpRequest& out) noexcept {
    out = HttpRequest{};
    size_t pos = 0;
    nextWord(text, pos, out.method, kMethodLimit);
    const size_t targetLength = nextWord(text, pos, out.target, kTargetLimit);
    out.target_length = targetLength;
    const std::string_view target(out.target, targetLength);
    const size_t question = target.find('?');
    out.has_query = question != std::string_view::npos;
    out.path_length = out.has_query ? question : targetLength;
    out.head_end = text.find("\r\n\r\n");

    // Header lines: each begins at the start of the text or after CRLF, and they end with the head. Body bytes
    // are the client's data, whatever lines they hold; a head not yet ended is all head.
    const std::string_view head = out.head_end == std::string_view::npos ? text : text.substr(0, out.head_end + 2);
    bool needHost = true, needLength = true;
    size_t line = 0;
    while (line < head.size() && (needHost || needLength)) {
        const std::string_view rest = head.substr(line);
        if (needHost && startsIgnoringCase(rest, "host:")) {
            needHost = false;
            size_t v = 5;
            while (v < rest.size() && rest[v] == ' ') ++v;
            size_t end = v;
            while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
            out.has_host = true;
            out.host_at = line + v;
            out.host_length = end - v;
        } else if (needLength && startsIgnoringCase(rest, "content-length:")) {
            needLength = false;
            size_t p = 15;
            while (p < rest.size() && rest[p] == ' ') ++p;
            int64_t value = 0;
            for (; p < rest.size() && rest[p] >= '0' && rest[p] <= '9'; ++p) {
                if (value > (INT64_MAX - 9) / 10) {
                    value = INT64_MAX;  // no upload is that long: held, not wrapped
                    break;
                }
                value = value * 10 + (rest[p] - '0');
            }
            out.content_length = value;
        }
        const size_t next = rest.find("\r\n");
        if (next == std::string_view::npos) break;
        line += next + 2;
    }
}

bool nextQueryParameter(std::string_view& rest, std::string_view& name, std::string_view& value) noexcept {
    if (rest.empty()) return false;
    const size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = param.find('=');
    name = param.substr(0, eq);
    value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    return true;
}

bool queryValue(std::string_view query, std::string_view name, std::string_view& value) noexcept {
    std::string_view n, v;
    while (nextQueryParameter(query, n, v))
        if (n == name) {
            value = v;
            return true;
        }
    return false;
}

}  // namespace talvo
