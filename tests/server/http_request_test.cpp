// The request parser alone: request line, Host and Content-Length lines, and the query's parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http_request.h"
#include "server/local_server.h"

namespace talvo {
namespace {

// Parses request texts held in memory, with no socket. Rows of whole requests go through
// parseRequest into a fresh HttpRequest, whose fields and accessors must then match the row.
// Another test takes a query apart with nextQueryParameter and looks up single names with
// queryValue, and the last one gives hostAccepted pairs of host text and port. No state passes
// from one test or row to the next, so a row can be added or moved freely.
TEST(HttpRequest, RequestLineHeadersAndBody) {
    struct Case {
        const char* name;
        std::string text;
        const char* method;
        std::string target;
        std::string path;
        const char* query;
        bool hasQuery;
        bool headEnded;
        const char* host;  // null: no Host line
        // -1 means that the head has no Content-Length line; a line without digits gives 0, so the
        // two cases stay apart.
        int64_t length;
    } cases[] = {
        {"plain GET", "GET /api/status?t=x HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", "GET", "/api/status?t=x",
         "/api/status", "t=x", true, true, "127.0.0.1:80", -1},
        {"host name in any case, spaces skipped", "GET / HTTP/1.1\r\nhOsT:   a b\r\nContent-Length: 12x\r\n\r\n", "GET",
         "/", "/", "", false, true, "a b", 12},
        {"first of two Host lines", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "GET", "/", "/", "", false,
         true, "one", -1},
        // Body bytes are the client's data: no header line is taken from them.
        {"Host and length lines in the body are not the head's",
         "POST /x HTTP/1.1\r\n\r\nHost: late\r\nContent-Length: 5\r\n", "POST", "/x", "/x", "", false, true, nullptr,
         -1},
        {"head lines before the body count", "POST /x HTTP/1.1\r\nContent-Length: 4\r\nHost: h\r\n\r\nHost: b", "POST",
         "/x", "/x", "", false, true, "h", 4},
        {"X-Host is no Host line", "GET / HTTP/1.1\r\nX-Host: a\r\n\r\n", "GET", "/", "/", "", false, true, nullptr,
         -1},
        {"empty query", "GET /a? HTTP/1.1\r\n\r\n", "GET", "/a?", "/a", "", true, true, nullptr, -1},
        {"second ? belongs to the query", "GET /a?b?c HTTP/1.1\r\n\r\n", "GET", "/a?b?c", "/a", "b?c", true, true,
         nullptr, -1},
        {"long method cut", "OPTIONSXYZ / HTTP/1.1\r\n\r\n", "OPTIONS", "/", "/", "", false, true, nullptr, -1},
        {"target cut at 511", "GET /" + std::string(600, 'a') + "?t=x HTTP/1.1\r\n\r\n", "GET",
         "/" + std::string(510, 'a'), "/" + std::string(510, 'a'), "", false, true, nullptr, -1},
        {"head not ended", "GET / HTTP/1.1\r\nHost: a", "GET", "/", "/", "", false, false, "a", -1},
        {"nothing but spaces", "   \r\n  ", "", "", "", "", false, false, nullptr, -1},
        {"empty", "", "", "", "", "", false, false, nullptr, -1},
        {"length without digits", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "POST", "/", "/", "", false, true,
         nullptr, 0},
        {"negative length reads as 0", "POST / HTTP/1.1\r\ncontent-length:-5\r\n\r\n", "POST", "/", "/", "", false,
         true, nullptr, 0},
        {"huge length is held", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "POST", "/", "/",
         "", false, true, nullptr, INT64_MAX},
        {"NUL bytes inside", std::string("GET /a\0b HTTP/1.1\r\nX: \0\r\n\r\n", 27), "GET", std::string("/a\0b", 4),
         std::string("/a\0b", 4), "", false, true, nullptr, -1},
        {"NUL byte before the query", std::string("GET /a\0?t=x HTTP/1.1\r\n\r\n", 24), "GET",
         std::string("/a\0?t=x", 7), std::string("/a\0", 3), "t=x", true, true, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        parseRequest(c.text, r);
        EXPECT_STREQ(r.method, c.method);
        EXPECT_EQ(r.targetText(), c.target);
        // The target must end in a NUL directly after its text. In the cut row the text is "/" and
        // 510 letters, so the NUL sits at index 511.
        EXPECT_EQ(r.target[c.target.size()], '\0');
        EXPECT_EQ(r.path(), c.path);
        EXPECT_EQ(r.query(), c.query);
        EXPECT_EQ(r.has_query, c.hasQuery);
        // head_end is the offset where the blank line's sequence starts, not where the body does:
        // for "GET /a? HTTP/1.1" it is 16, and the body would begin at 20.
        EXPECT_EQ(r.head_end, c.headEnded ? c.text.find("\r\n\r\n") : std::string::npos);
        EXPECT_EQ(r.has_host, c.host != nullptr);
        if (c.host) {
            // The host is kept as a position in the request text, so that text has to outlive its
            // use. With "Host: one" after a 14-byte request line, host_at is 22 and host_length 3.
            EXPECT_EQ(std::string(c.text.substr(r.host_at, r.host_length)), c.host);
        }
        EXPECT_EQ(r.content_length, c.length);
    }
}

TEST(HttpRequest, QueryParametersAreWholeNamesAndValues) {
    // Each piece is a trap: a second "=" that belongs to the value, an empty value, an empty piece
    // between "&&", a name without "=", and a name that comes twice.
    const std::string query = "name=mode=share&size=&t=abc&&flag&t=second&mode=repair";
    std::vector<std::pair<std::string, std::string>> all;
    // The loop uses up rest, a view into query; the pairs are copied into strings, so they don't
    // depend on the views afterwards.
    std::string_view rest = query, name, value;
    while (nextQueryParameter(rest, name, value)) all.emplace_back(name, value);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"name", "mode=share"}, {"size", ""},    {"t", "abc"},      {"", ""},
        {"flag", ""},           {"t", "second"}, {"mode", "repair"}};
    EXPECT_EQ(all, expected);

    std::string_view v;
    ASSERT_TRUE(queryValue(query, "t", v));
    EXPECT_EQ(v, "abc");  // the first one
    ASSERT_TRUE(queryValue(query, "mode", v));
    EXPECT_EQ(v, "repair");  // not the text inside the name's value
    // A name with an empty value is found and returns true, unlike the missing "stride" below.
    ASSERT_TRUE(queryValue(query, "size", v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(queryValue(query, "stride", v));
    EXPECT_FALSE(queryValue("", "t", v));
}

TEST(HttpRequest, HostWithoutPortOnlyForPort80) {
    struct Case {
        const char* host;
        int port;
        bool accepted;
    } cases[] = {
        {"127.0.0.1:80", 80, true},   {"127.0.0.1", 80, true},       {"127.0.0.1:8080", 8080, true},
        {"127.0.0.1", 8080, false},   {"127.0.0.1:80", 8080, false}, {"localhost", 80, false},
        {"127.0.0.1:080", 80, false}, {"127.0.0.1.", 80, false},     {"", 80, false},
        {"127.0.0.1 ", 80, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hostAccepted(c.host, c.port), c.accepted) << c.host << " " << c.port;
}

}  // namespace
}  // namespace talvo
