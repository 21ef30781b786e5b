// Local web service: the loopback listener with its access token, the request reader with its Host and token
// checks, the route table, the response writer, and the launcher that starts the service and opens the page.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/socket.h"
#include "server/http_request.h"

namespace talvo {

using Connection = platform::Socket;

inline constexpr size_t kTokenLength = 24;
inline constexpr size_t kRequestLimit = 16384;  // bytes of a request read: the head and what comes with it
// Connections whose head is still being read (or whose short answer is still being written) cost only a socket
// and a buffer of what arrived; past this many, the one idle the longest is dropped to make room.
inline constexpr size_t kWaitingLimit = 512;
// Checked requests handed to handler threads at once; past this many, 503 is answered.
inline constexpr size_t kHandlerLimit = 32;

// Process-wide; port and token are written before the accept thread starts and only read afterwards.
struct ServiceState {
    std::atomic<platform::Socket> listen_socket{platform::kInvalidSocket};
    int port = 0;
    std::atomic<int> serving{0};
    char token[kTokenLength + 1] = {};
};
ServiceState& serviceState() noexcept;

// Starts the service and opens the page; returns -1 when it cannot start, otherwise never.
int runLauncher(int port);

// Binds 127.0.0.1:port (0 = system-chosen), makes the token, removes the folders of ended instances, makes this
// instance's private folder, registers the exit clean-up and starts the accept thread. 0, or -1 with a message
// in err.
int startServer(int port, int& port_out, char* err, size_t cap);

// The service thread's body: one poll loop that accepts connections, gathers their request heads, checks
// them, answers refusals and the page itself, and hands each checked API request to a thread of its own.
void acceptLoop();

// A handler of an API route: the checked request, and the body bytes that arrived with the head. It runs on a
// thread of its own with a blocking connection, which is closed after it returns.
using RouteHandler = void (*)(Connection connection, const HttpRequest& request, std::string_view body);
struct ApiRoute {
    const char* method;
    const char* path;
    bool prefix;  // any path that begins with it
    RouteHandler handler;
};

// The response head; extra_headers are whole lines ended by CRLF (may be empty). 0, or -1 when a send failed.
int sendHeader(Connection connection, int status, const char* content_type, int64_t content_length,
               const char* extra_headers);
// 0, or -1 at the first send that fails.
int sendAll(Connection connection, const void* data, size_t length);
// A complete plain-text answer.
int sendText(Connection connection, int status, const char* text);

const char* reasonPhrase(int status) noexcept;

// TMPDIR when set and not empty, else TEMP, else "/tmp".
const char* tempDir() noexcept;

// Each receive (and send) on a connection waits at most this long, and the request head must have arrived
// within it (at most 10 s). Default 30 s; tests shorten it.
void setConnectionTimeout(int ms) noexcept;
int connectionTimeout() noexcept;
// How many waiting connections are kept before the longest idle is dropped; default kWaitingLimit.
void setWaitingLimit(size_t limit) noexcept;

// The Host value is "127.0.0.1:<port>" in any case, or "127.0.0.1" alone for port 80, which browsers omit.
bool hostAccepted(std::string_view host, int port) noexcept;

// The page address with its token, and the HTML file that forwards a browser to it, so that no command line
// ever holds the token.
void pageAddress(int port, const char* token, char* out, size_t cap) noexcept;
int writeRedirectFile(const char* path, const char* address) noexcept;

// Case-sensitive and in time independent of where the texts differ.
bool sameToken(const char* given, size_t length, const char* token) noexcept;

}  // namespace talvo
