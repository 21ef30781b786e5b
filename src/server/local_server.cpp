// Local web service: listener, request reader, checks, routes, response writer and launcher.
#include "server/local_server.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/fail.h"
#include "platform/exit_hook.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/threads.h"
#include "server/job_api.h"
#include "server/ui_html.h"

namespace talvo {
namespace {

constexpr char kTokenAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kBacklog = 8;

std::atomic<int> connectionTimeoutMs{30000};
constexpr int kHeadTimeLimitMs = 10000;
std::atomic<int> openConnections{0};

bool debugLog() noexcept { return std::getenv("TALVO_DEBUG") != nullptr; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// 24 characters drawn uniformly from the 62 of the alphabet: bytes of 248 and above are drawn again, so the
// remainder by 62 favours no character.
bool makeToken(char* token) noexcept {
    size_t have = 0;
    uint8_t bytes[64];
    while (have < kTokenLength) {
        if (!platform::secureRandomBytes(bytes, sizeof bytes)) return false;
        for (size_t i = 0; i < sizeof bytes && have < kTokenLength; ++i)
            if (bytes[i] < 248) token[have++] = kTokenAlphabet[bytes[i] % 62];
    }
    token[kTokenLength] = '\0';
    return true;
}

// One parameter of the query must be exactly "t=" and the token.
bool tokenAccepted(std::string_view query, const char* token) noexcept {
    bool found = false;
    std::string_view name, value;
    // Every parameter is looked at, so the time taken does not tell where the token stood.
    while (nextQueryParameter(query, name, value))
        if (name == "t" && sameToken(value.data(), value.size(), token)) found = true;
    return found;
}

// After the answer: stop sending, then read and drop what the client still sends (an upload refused before
// its body was read) for a short while, so closing does not reset the connection before the client has read
// the answer.
void closeConnection(Connection connection) noexcept {
    platform::shutdownSending(connection);
    platform::setReceiveTimeout(connection, 200);
    char sink[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline)
        if (platform::receiveSome(connection, sink, sizeof sink) <= 0) break;
    platform::closeSocket(connection);
}

}  // namespace

ServiceState& serviceState() noexcept {
    static ServiceState state;
    return state;
}

void setConnectionTimeout(int ms) noexcept { connectionTimeoutMs = ms > 0 ? ms : 0; }

bool sameToken(const char* given, size_t length, const char* token) noexcept {
    if (!given || !token || length != kTokenLength || std::strlen(token) != kTokenLength) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < kTokenLength; ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

const char* tempDir() noexcept {
    const char* dir = platform::environmentValue("TMPDIR");
    if (dir && *dir) return dir;
    dir = platform::environmentValue("TEMP");
    if (dir && *dir) return dir;
    return "/tmp";
}

bool hostAccepted(std::string_view host, int port) noexcept {
    char expected[32];
    std::snprintf(expected, sizeof expected, "127.0.0.1:%d", port);
    return sameIgnoringCase(host, expected) || (port == 80 && host == "127.0.0.1");
}

void pageAddress(int port, const char* token, char* out, size_t cap) noexcept {
    if (cap) std::snprintf(out, cap, "http://127.0.0.1:%d/?t=%s", port, token);
}

// Forwards at once, by script and by refresh; no referrer goes to the page.
int writeRedirectFile(const char* path, const char* address) noexcept {
    platform::FilePtr file(platform::createPrivateFile(path));
    if (!file) return -1;
    const int n = std::fprintf(file.get(),
                               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                               "<meta name=\"referrer\" content=\"no-referrer\">"
                               "<meta http-equiv=\"refresh\" content=\"0;url=%s\">"
                               "<title>TALVO</title></head>\n<body><script>window.location.replace(\"%s\");</script>"
                               "<p><a href=\"%s\">%s</a></p></body></html>\n",
                               address, address, address, address);
    const bool flushed = std::fflush(file.get()) == 0;
    return n > 0 && flushed && std::fclose(file.release()) == 0 ? 0 : -1;
}

const char* reasonPhrase(int status) noexcept {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
    }
}

int sendAll(Connection connection, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        long n = platform::sendSome(connection, p, length);
        if (n <= 0) return -1;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int sendHeader(Connection connection, int status, const char* content_type, int64_t content_length,
               const char* extra_headers) {
    char head[512];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %" PRId64
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n%s\r\n",
                          status, reasonPhrase(status), content_type, content_length,
                          extra_headers ? extra_headers : "");
    if (n < 0) return -1;
    return sendAll(connection, head, std::min(static_cast<size_t>(n), sizeof head - 1));
}

int sendText(Connection connection, int status, const char* text) {
    size_t length = std::strlen(text);
    if (sendHeader(connection, status, "text/plain; charset=utf-8", static_cast<int64_t>(length), "") != 0)
        return -1;
    return sendAll(connection, text, length);
}

void handleRequest(Connection connection) {
    const int timeout = connectionTimeoutMs.load();
    platform::setSendTimeout(connection, timeout);

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kRequestLimit + 1]);
    auto request = std::unique_ptr<HttpRequest>(new (std::nothrow) HttpRequest);
    if (!buffer || !request) {
        platform::closeSocket(connection);
        return;
    }
    char* buf = buffer.get();
    size_t received = 0;
    buf[0] = '\0';
    // The whole head must arrive in time: a peer that drips a byte now and then is let go.
    const int64_t deadline = platform::steadyMilliseconds() + std::min(timeout, kHeadTimeLimitMs);
    while (received < kRequestLimit) {
        const int64_t left = deadline - platform::steadyMilliseconds();
        if (left <= 0) break;
        platform::setReceiveTimeout(connection, static_cast<int>(std::min<int64_t>(left, timeout)));
        long n = platform::receiveSome(connection, buf + received, kRequestLimit - received);
        if (n <= 0) break;
        size_t from = received > 3 ? received - 3 : 0;
        received += static_cast<size_t>(n);
        buf[received] = '\0';
        if (std::string_view(buf, received).find("\r\n\r\n", from) != std::string_view::npos) break;
    }
    platform::setReceiveTimeout(connection, timeout);
    if (received == 0) {
        platform::closeSocket(connection);
        return;
    }
    const std::string_view text(buf, received);
    HttpRequest& r = *request;
    parseRequest(text, r);
    const std::string_view path = r.path();

    // Only the path is logged: the query holds the token.
    if (debugLog()) std::fprintf(stderr, "[server] %s %.*s\n", r.method, static_cast<int>(path.size()), path.data());

    const ServiceState& state = serviceState();
    const std::string_view m(r.method);
    if (!r.has_host || !hostAccepted(text.substr(r.host_at, r.host_length), state.port)) {
        sendText(connection, 403, "forbidden: bad host");
    } else if (r.targetText().starts_with("/api/") && !tokenAccepted(r.query(), state.token)) {
        sendText(connection, 403, "forbidden: bad token");
    } else if (m == "GET" && (path == "/" || path == "/index.html")) {
        if (sendHeader(connection, 200, "text/html; charset=utf-8", static_cast<int64_t>(kUiHtmlSize), "") == 0)
            sendAll(connection, kUiHtml, kUiHtmlSize);
    } else if (m == "GET" && path == "/favicon.ico") {
        sendHeader(connection, 204, "image/x-icon", 0, "");
    } else if (m == "GET" && path == "/api/status") {
        handleStatus(connection);
    } else if (m == "GET" && path == "/api/result") {
        handleResult(connection);
    } else if (m == "GET" && path == "/api/preview") {
        handlePreview(connection, r.query());
    } else if (m == "POST" && path.starts_with("/api/start")) {
        if (r.head_end == std::string_view::npos)
            sendText(connection, 400, "bad request");
        else
            handleStart(connection, r, buf + r.head_end + 4, received - (r.head_end + 4));
    } else {
        sendText(connection, 404, "not found");
    }
    request.reset();
    buffer.reset();
    closeConnection(connection);
}

void acceptLoop() {
    ServiceState& state = serviceState();
    while (state.serving.load()) {
        // At the limit, further connections wait in the listener's queue until a place is free.
        if (openConnections.load() >= static_cast<int>(kConnectionLimit)) {
            platform::sleepMilliseconds(5);
            continue;
        }
        Connection c = platform::acceptConnection(state.listen_socket.load());
        if (c == platform::kInvalidSocket) {
            if (!state.serving.load()) break;
            platform::sleepMilliseconds(10);  // e.g. out of descriptors: do not spin
            continue;
        }
        ++openConnections;
        auto serve = [c] {
            handleRequest(c);
            --openConnections;
        };
        if (!platform::startDetachedTask(serve)) serve();  // no thread to be had: served here, in turn
    }
}

int startServer(int port, int& port_out, char* err, size_t cap) {
    ServiceState& state = serviceState();
    if (!platform::startSockets()) return fail(err, cap, -1, "Winsock 初始化失败");
    if (!makeToken(state.token)) return fail(err, cap, -1, "无法生成访问令牌");
    // The service's files hold patients' images: the package too, which the job runner creates, must not be
    // readable by other users.
    platform::keepNewFilesPrivate();
    removeEndedInstances(tempDir());
    if (makeInstanceFolder(tempDir()) != 0) return fail(err, cap, -1, "无法创建临时文件夹");
    platform::registerExitCleanup(cleanupAtExit);

    platform::Socket s = platform::openTcpSocket();
    if (s == platform::kInvalidSocket) return fail(err, cap, -1, "无法创建监听套接字");
    platform::setReuseAddress(s);
    if (!platform::bindLoopback(s, port)) {
        platform::closeSocket(s);
        return fail(err, cap, -1, "端口被占用或无法绑定");
    }
    if (!platform::listenOn(s, kBacklog)) {
        platform::closeSocket(s);
        return fail(err, cap, -1, "无法监听端口");
    }
    state.port = platform::boundPort(s);
    port_out = state.port;
    if (std::getenv("TALVO_DEBUG")) std::fprintf(stderr, "[server] listening on %d\n", state.port);

    state.listen_socket = s;
    state.serving = 1;
    if (!platform::startDetachedThread(acceptLoop)) {
        state.serving = 0;
        state.listen_socket = platform::kInvalidSocket;
        platform::closeSocket(s);
        return fail(err, cap, -1, "无法创建服务线程");
    }
    return 0;
}

int runLauncher(int port) {
    char err[192] = {};
    int bound = 0;
    if (startServer(port, bound, err, sizeof err) != 0) {
        std::fprintf(stderr, "启动失败：%s\n", err);
        return -1;
    }
    char address[192];
    pageAddress(bound, serviceState().token, address, sizeof address);
    std::printf("\n本地网页版已启动：%s\n（关掉这个窗口即停止服务）\n", address);
    std::fflush(stdout);
    // The browser is handed a private file that forwards to the address: a command line would show the
    // token to every user of the machine.
    const std::string redirect = std::string(instanceFolder()) + platform::kPathSeparator + kRedirectFileName;
    if (writeRedirectFile(redirect.c_str(), address) == 0) platform::openWithDesktop(redirect.c_str());
    for (;;) platform::sleepMilliseconds(1000);
}

}  // namespace talvo
