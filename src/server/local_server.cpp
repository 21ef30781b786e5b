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
#include <string_view>

#include "base/fail.h"
#include "platform/exit_hook.h"
#include "platform/files.h"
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

bool debugLog() noexcept { return std::getenv("TALVO_DEBUG") != nullptr; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next whitespace-separated word from pos, cut to limit characters.
std::string_view nextWord(std::string_view text, size_t& pos, size_t limit) noexcept {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) ++pos;
    std::string_view word = text.substr(start, pos - start);
    return word.substr(0, limit);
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

// Host line: the first line of the received text, body bytes included, that begins with "Host:" in any case.
bool hostAccepted(std::string_view text, int port) noexcept {
    char expected[32];
    std::snprintf(expected, sizeof expected, "127.0.0.1:%d", port);
    size_t line = 0;
    while (line < text.size()) {
        std::string_view rest = text.substr(line);
        if (rest.size() >= 5 && sameIgnoringCase(rest.substr(0, 5), "host:")) {
            size_t v = 5;
            while (v < rest.size() && rest[v] == ' ') ++v;
            size_t end = v;
            while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
            return sameIgnoringCase(rest.substr(v, end - v), expected);
        }
        size_t next = rest.find("\r\n");
        if (next == std::string_view::npos) break;
        line += next + 2;
    }
    return false;
}

// One parameter of the query must be exactly "t=" and the token.
bool tokenAccepted(std::string_view target, const char* token) noexcept {
    size_t q = target.find('?');
    if (q == std::string_view::npos || q + 1 >= target.size()) return false;
    std::string_view query = target.substr(q + 1);
    bool found = false;
    while (true) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        // Every parameter is looked at, so the time taken does not tell where the token stood.
        if (param.size() == 2 + kTokenLength && param.substr(0, 2) == "t=" &&
            sameToken(param.data() + 2, param.size() - 2, token))
            found = true;
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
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

const char* reasonPhrase(int status) noexcept {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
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
    platform::setReceiveTimeout(connection, timeout);
    platform::setSendTimeout(connection, timeout);

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kRequestLimit + 1]);
    if (!buffer) {
        platform::closeSocket(connection);
        return;
    }
    char* buf = buffer.get();
    size_t received = 0;
    buf[0] = '\0';
    size_t headEnd = std::string_view::npos;
    while (received < kRequestLimit) {
        long n = platform::receiveSome(connection, buf + received, kRequestLimit - received);
        if (n <= 0) break;
        size_t from = received > 3 ? received - 3 : 0;
        received += static_cast<size_t>(n);
        buf[received] = '\0';
        headEnd = std::string_view(buf, received).find("\r\n\r\n", from);
        if (headEnd != std::string_view::npos) break;
    }
    if (received == 0) {
        platform::closeSocket(connection);
        return;
    }
    const std::string_view text(buf, received);
    headEnd = text.find("\r\n\r\n");

    size_t pos = 0;
    char method[kMethodLimit + 1];
    char target[kTargetLimit + 1];
    std::string_view word = nextWord(text, pos, kMethodLimit);
    std::memcpy(method, word.data(), word.size());
    method[word.size()] = '\0';
    word = nextWord(text, pos, kTargetLimit);
    std::memcpy(target, word.data(), word.size());
    target[word.size()] = '\0';
    const std::string_view targetView(target);
    const std::string_view path = targetView.substr(0, targetView.find('?'));

    // Only the path is logged: the query holds the token.
    const bool debug = debugLog();
    if (debug) std::fprintf(stderr, "[server] %s %.*s\n", method, static_cast<int>(path.size()), path.data());

    const ServiceState& state = serviceState();
    if (!hostAccepted(text, state.port)) {
        sendText(connection, 403, "forbidden: bad host");
    } else if (targetView.starts_with("/api/") && !tokenAccepted(targetView, state.token)) {
        sendText(connection, 403, "forbidden: bad token");
    } else {
        if (debug) std::fprintf(stderr, "[server] %s %.*s\n", method, static_cast<int>(path.size()), path.data());
        const std::string_view m(method);
        if (m == "GET" && (path == "/" || path == "/index.html")) {
            if (sendHeader(connection, 200, "text/html; charset=utf-8", static_cast<int64_t>(kUiHtmlSize), "") == 0)
                sendAll(connection, kUiHtml, kUiHtmlSize);
        } else if (m == "GET" && path == "/favicon.ico") {
            sendHeader(connection, 204, "image/x-icon", 0, "");
        } else if (m == "GET" && path == "/api/status") {
            handleStatus(connection);
        } else if (m == "GET" && path == "/api/result") {
            handleResult(connection);
        } else if (m == "POST" && path.starts_with("/api/start")) {
            if (headEnd == std::string_view::npos)
                sendText(connection, 400, "bad request");
            else
                handleStart(connection, target, buf, received, headEnd + 4, received - (headEnd + 4));
        } else {
            sendText(connection, 404, "not found");
        }
    }
    buffer.reset();
    closeConnection(connection);
}

void acceptLoop() {
    ServiceState& state = serviceState();
    while (state.serving.load()) {
        Connection c = platform::acceptConnection(state.listen_socket.load());
        if (c == platform::kInvalidSocket) {
            if (!state.serving.load()) break;
            platform::sleepMilliseconds(10);  // e.g. out of descriptors: do not spin
            continue;
        }
        handleRequest(c);
    }
}

int startServer(int port, int& port_out, char* err, size_t cap) {
    ServiceState& state = serviceState();
    if (!platform::startSockets()) return fail(err, cap, -1, "Winsock 初始化失败");
    if (!makeToken(state.token)) return fail(err, cap, -1, "无法生成访问令牌");
    // The service's files hold patients' images in a shared temporary folder: the package too, which the job
    // runner creates, must not be readable by other users.
    platform::keepNewFilesPrivate();
    prepareJobFiles(tempDir());
    removeTempFiles(tempDir(), TempFiles::endedRuns);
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
    std::snprintf(address, sizeof address, "http://127.0.0.1:%d/?t=%s", bound, serviceState().token);
    std::printf("\n本地网页版已启动：%s\n（关掉这个窗口即停止服务）\n", address);
    std::fflush(stdout);
    platform::openWithDesktop(address);
    for (;;) platform::sleepMilliseconds(1000);
}

}  // namespace talvo
