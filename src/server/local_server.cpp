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
#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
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
// Many connections may arrive at once; a full queue would make each later one wait a second for its retry.
constexpr int kBacklog = 1024;

std::atomic<int> connectionTimeoutMs{30000};
constexpr int kHeadTimeLimitMs = 10000;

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
int connectionTimeout() noexcept { return connectionTimeoutMs.load(); }

namespace {

// 0 sets no bound on a receive or send, but the loop's own waits are always bounded.
int headTimeMs() noexcept {
    const int t = connectionTimeout();
    return t > 0 ? std::min(t, kHeadTimeLimitMs) : kHeadTimeLimitMs;
}
int answerTimeMs() noexcept {
    const int t = connectionTimeout();
    return t > 0 ? t : 30000;
}

}  // namespace

bool sameToken(const char* given, size_t length, const char* token) noexcept {
    if (!given || !token || length != kTokenLength || std::strlen(token) != kTokenLength) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < kTokenLength; ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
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
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 503: return "Service Unavailable";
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
    int n =
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %" PRId64
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n%s\r\n",
                      status, reasonPhrase(status), content_type, content_length, extra_headers ? extra_headers : "");
    if (n < 0) return -1;
    return sendAll(connection, head, std::min(static_cast<size_t>(n), sizeof head - 1));
}

int sendText(Connection connection, int status, const char* text) {
    size_t length = std::strlen(text);
    if (sendHeader(connection, status, "text/plain; charset=utf-8", static_cast<int64_t>(length), "") != 0) return -1;
    return sendAll(connection, text, length);
}

namespace {

// The API routes, behind the Host and token checks. The page, the icon and every refusal are answered by the
// loop itself, so only a client that holds the token can take a thread.
const ApiRoute kApiRoutes[] = {
    {"GET", "/api/status", false, [](Connection c, const HttpRequest&, std::string_view) { handleStatus(c); }},
    {"GET", "/api/result", false, [](Connection c, const HttpRequest&, std::string_view) { handleResult(c); }},
    {"GET", "/api/preview", false,
     [](Connection c, const HttpRequest& r, std::string_view) { handlePreview(c, r.query()); }},
    {"POST", "/api/start", true,
     [](Connection c, const HttpRequest& r, std::string_view body) { handleStart(c, r, body.data(), body.size()); }},
};

const ApiRoute* findRoute(std::string_view method, std::string_view path) noexcept {
    for (const ApiRoute& route : kApiRoutes)
        if (method == route.method && (route.prefix ? path.starts_with(route.path) : path == route.path)) return &route;
    return nullptr;
}

std::atomic<size_t> waitingLimit{kWaitingLimit};
constexpr int kAcceptBatch = 32;
std::atomic<int> activeHandlers{0};

// A connection the loop holds: its head being gathered, then maybe a short answer being written and the rest
// of the request drained before closing.
struct Waiting {
    enum class Phase { head, answer, drain } phase = Phase::head;
    platform::Socket socket = platform::kInvalidSocket;
    std::string text;      // the request as received, at most kRequestLimit bytes
    int64_t deadline = 0;  // steady ms: the head, the answer, the drain must be done by then
    // The round of the loop that last accepted or read from it, and the order it was accepted in: the connection
    // active longest ago goes first, and of those active in one round, the one that came first. Reads within a
    // round happen in no useful order, so they do not order the connections.
    uint64_t lastActive = 0;
    uint64_t accepted = 0;
    std::string head;  // the answer's head, then its body from static memory
    const char* body = nullptr;
    size_t bodyLength = 0, sent = 0;
};

// What the loop does with a received request.
struct Decision {
    const ApiRoute* route = nullptr;  // hand over to a thread
    int status = 0;                   // or answer this
    const char* type = "text/plain; charset=utf-8";
    const char* body = "";
    size_t bodyLength = 0;
};

Decision answerText(int status, const char* text) noexcept {
    Decision d;
    d.status = status;
    d.body = text;
    d.bodyLength = std::strlen(text);
    return d;
}

Decision decide(std::string_view text, const HttpRequest& r) noexcept {
    const std::string_view path = r.path();
    // Only the path is logged: the query holds the token.
    if (debugLog()) std::fprintf(stderr, "[server] %s %.*s\n", r.method, static_cast<int>(path.size()), path.data());
    const ServiceState& state = serviceState();
    const std::string_view m(r.method);
    if (!r.has_host || !hostAccepted(text.substr(r.host_at, r.host_length), state.port))
        return answerText(403, "forbidden: bad host");
    if (r.targetText().starts_with("/api/") && !tokenAccepted(r.query(), state.token))
        return answerText(403, "forbidden: bad token");
    if (m == "GET" && (path == "/" || path == "/index.html")) {
        Decision d;
        d.status = 200;
        d.type = "text/html; charset=utf-8";
        d.body = reinterpret_cast<const char*>(kUiHtml);
        d.bodyLength = kUiHtmlSize;
        return d;
    }
    if (m == "GET" && path == "/favicon.ico") {
        Decision d;
        d.status = 204;
        d.type = "image/x-icon";
        return d;
    }
    if (const ApiRoute* route = findRoute(m, path)) {
        // A head that never ended is no request to act on.
        if (r.head_end == std::string_view::npos) return answerText(400, "bad request");
        Decision d;
        d.route = route;
        return d;
    }
    return answerText(404, "not found");
}

void startAnswer(Waiting& w, const Decision& d, int64_t now) {
    char head[512];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                          "Connection: close\r\n\r\n",
                          d.status, reasonPhrase(d.status), d.type, d.bodyLength);
    w.head.assign(head, n > 0 ? std::min(static_cast<size_t>(n), sizeof head - 1) : 0);
    w.body = d.body;
    w.bodyLength = d.bodyLength;
    w.sent = 0;
    w.phase = Waiting::Phase::answer;
    w.deadline = now + answerTimeMs();
    w.text.clear();
    w.text.shrink_to_fit();
}

// Runs one checked API request on a thread of its own with a blocking connection.
bool handOver(Waiting& w, const ApiRoute& route, const HttpRequest& request) {
    platform::setNonBlocking(w.socket, false);
    const int timeout = connectionTimeout();
    platform::setSendTimeout(w.socket, timeout);
    platform::setReceiveTimeout(w.socket, timeout);
    ++activeHandlers;
    try {
        auto task = [socket = w.socket, text = std::move(w.text), request, handler = route.handler] {
            const size_t bodyAt = request.head_end + 4;
            handler(socket, request, std::string_view(text).substr(std::min(bodyAt, text.size())));
            closeConnection(socket);
            --activeHandlers;
        };
        if (platform::startDetachedTask(std::move(task))) return true;
    } catch (const std::bad_alloc&) {}
    --activeHandlers;
    platform::setNonBlocking(w.socket, true);
    return false;
}

class ServiceLoop {
public:
    void run();

private:
    std::vector<Waiting> waiting_;
    std::vector<platform::PollItem> items_;
    uint64_t round_ = 0;     // the loop's rounds so far
    uint64_t accepted_ = 0;  // connections accepted so far
    int64_t listenerPausedUntil_ = 0;

    void acceptAll(platform::Socket listener, int64_t now);
    void dropLongestIdle();
    // Each returns false when the connection is finished with (closed or handed over).
    bool receiveHead(Waiting& w, int64_t now);
    bool finishHead(Waiting& w, int64_t now);
    bool sendAnswer(Waiting& w, int64_t now);
    bool drain(Waiting& w, int64_t now);
};

void ServiceLoop::dropLongestIdle() {
    if (waiting_.empty()) return;
    auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
        return a.lastActive != b.lastActive ? a.lastActive < b.lastActive : a.accepted < b.accepted;
    });
    platform::closeSocket(oldest->socket);
    *oldest = std::move(waiting_.back());
    waiting_.pop_back();
}

void ServiceLoop::acceptAll(platform::Socket listener, int64_t now) {
    const int headTime = headTimeMs();
    // A few at a time: the connections already held are read before more come in, so a crowd that reconnects
    // as fast as it is dropped cannot push a complete request out before it is read.
    for (int i = 0; i < kAcceptBatch; ++i) {
        platform::Socket c = platform::kInvalidSocket;
        const int got = platform::acceptWaiting(listener, c);
        if (got == 0) return;
        if (got < 0) {
            // Out of descriptors, say: the longest idle makes room, and the listener rests a moment so that the
            // loop does not spin on it.
            dropLongestIdle();
            listenerPausedUntil_ = now + 50;
            return;
        }
        // New connections are never refused for want of room: the one idle the longest goes instead.
        while (!waiting_.empty() && waiting_.size() >= std::max<size_t>(waitingLimit.load(), 1)) dropLongestIdle();
        try {
            Waiting w;
            w.socket = c;
            w.deadline = now + headTime;
            w.lastActive = round_;
            w.accepted = ++accepted_;
            waiting_.push_back(std::move(w));
        } catch (const std::bad_alloc&) {
            platform::closeSocket(c);
            return;
        }
    }
}

bool ServiceLoop::receiveHead(Waiting& w, int64_t now) {
    char chunk[4096];
    const size_t room = kRequestLimit - w.text.size();
    const long n = platform::receiveSome(w.socket, chunk, std::min(room, sizeof chunk));
    if (n == platform::kWouldBlock) return true;
    if (n <= 0) {
        // The peer ended (or failed) its side: what arrived is all there is.
        if (w.text.empty()) {
            platform::closeSocket(w.socket);
            return false;
        }
        return finishHead(w, now);
    }
    const size_t from = w.text.size() > 3 ? w.text.size() - 3 : 0;
    try {
        w.text.append(chunk, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        platform::closeSocket(w.socket);
        return false;
    }
    w.lastActive = round_;
    if (w.text.size() >= kRequestLimit || w.text.find("\r\n\r\n", from) != std::string::npos) return finishHead(w, now);
    return true;
}

bool ServiceLoop::finishHead(Waiting& w, int64_t now) {
    HttpRequest request;
    parseRequest(w.text, request);
    Decision d = decide(w.text, request);
    if (d.route) {
        if (activeHandlers.load() < static_cast<int>(kHandlerLimit) && handOver(w, *d.route, request)) return false;
        d = answerText(503, "busy");
    }
    startAnswer(w, d, now);
    return sendAnswer(w, now);
}

bool ServiceLoop::sendAnswer(Waiting& w, int64_t now) {
    while (w.sent < w.head.size() + w.bodyLength) {
        const bool inHead = w.sent < w.head.size();
        const char* from = inHead ? w.head.data() + w.sent : w.body + (w.sent - w.head.size());
        const size_t left = inHead ? w.head.size() - w.sent : w.head.size() + w.bodyLength - w.sent;
        const long n = platform::sendSome(w.socket, from, left);
        if (n == platform::kWouldBlock) return true;
        if (n <= 0) {
            platform::closeSocket(w.socket);
            return false;
        }
        w.sent += static_cast<size_t>(n);
    }
    // Answered: stop sending, then read and drop what the client still sends for a short while, so that closing
    // does not reset the connection before the client has read the answer.
    platform::shutdownSending(w.socket);
    w.phase = Waiting::Phase::drain;
    w.deadline = now + 1000;
    w.head.clear();
    w.head.shrink_to_fit();
    return true;
}

bool ServiceLoop::drain(Waiting& w, int64_t) {
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
        const long n = platform::receiveSome(w.socket, sink, sizeof sink);
        if (n == platform::kWouldBlock) return true;
        if (n <= 0) break;
    }
    platform::closeSocket(w.socket);
    return false;
}

void ServiceLoop::run() {
    ServiceState& state = serviceState();
    while (state.serving.load()) {
        const platform::Socket listener = state.listen_socket.load();
        if (listener == platform::kInvalidSocket) break;
        int64_t now = platform::steadyMilliseconds();

        // A head that has not arrived in time is taken as it stands; an answer or drain that has not ended ends.
        for (size_t i = 0; i < waiting_.size();) {
            Waiting& w = waiting_[i];
            bool keep = true;
            if (now >= w.deadline) {
                if (w.phase == Waiting::Phase::head && !w.text.empty()) {
                    keep = finishHead(w, now);
                } else {
                    platform::closeSocket(w.socket);
                    keep = false;
                }
            }
            if (keep) {
                ++i;
            } else {
                waiting_[i] = std::move(waiting_.back());
                waiting_.pop_back();
            }
        }

        int wait = 250;  // wakes now and then to see whether the service still runs
        for (const Waiting& w : waiting_) wait = static_cast<int>(std::clamp<int64_t>(w.deadline - now, 0, wait));
        // The listener rests for a moment after an accept failed: it is left out of the poll.
        const size_t base = now >= listenerPausedUntil_ ? 1 : 0;
        if (!base) wait = std::min<int>(wait, static_cast<int>(listenerPausedUntil_ - now));
        try {
            items_.resize(waiting_.size() + base);
        } catch (const std::bad_alloc&) {
            platform::sleepMilliseconds(10);
            continue;
        }
        if (base) items_[0] = platform::PollItem{listener, true, false, false, false};
        for (size_t i = 0; i < waiting_.size(); ++i) {
            const bool answering = waiting_[i].phase == Waiting::Phase::answer;
            items_[i + base] = platform::PollItem{waiting_[i].socket, !answering, answering, false, false};
        }
        if (items_.empty()) {
            platform::sleepMilliseconds(std::max(wait, 1));
            continue;
        }
        if (platform::pollSockets(items_.data(), items_.size(), wait) < 0) {
            platform::sleepMilliseconds(10);
            continue;
        }
        if (!state.serving.load()) break;
        now = platform::steadyMilliseconds();
        ++round_;

        // The connections first, then the listener: those that were waiting go before those just come.
        const size_t polled = waiting_.size();
        for (size_t i = polled; i-- > 0;) {
            const platform::PollItem& item = items_[i + base];
            if (!item.readable && !item.writable) continue;
            Waiting& w = waiting_[i];
            bool keep = true;
            switch (w.phase) {
            case Waiting::Phase::head: keep = receiveHead(w, now); break;
            case Waiting::Phase::answer: keep = sendAnswer(w, now); break;
            case Waiting::Phase::drain: keep = drain(w, now); break;
            }
            if (!keep) {
                waiting_[i] = std::move(waiting_.back());
                waiting_.pop_back();
            }
        }
        if (base && items_[0].readable) acceptAll(listener, now);
    }
    for (Waiting& w : waiting_) platform::closeSocket(w.socket);
    waiting_.clear();
}

}  // namespace

void setWaitingLimit(size_t limit) noexcept { waitingLimit = limit ? limit : kWaitingLimit; }

void acceptLoop() {
    ServiceLoop loop;
    loop.run();
}

int startServer(int port, int& port_out, char* err, size_t cap) {
    ServiceState& state = serviceState();
    if (!platform::startSockets()) return fail(err, cap, -1, Outcome::winsockFailed);
    if (!makeToken(state.token)) return fail(err, cap, -1, Outcome::tokenFailed);
    // The service's files hold patients' images: the package too, which the job runner creates, must not be
    // readable by other users.
    platform::keepNewFilesPrivate();
    removeEndedInstances(tempDir());
    if (makeInstanceFolder(tempDir()) != 0) return fail(err, cap, -1, Outcome::tempFolderFailed);
    platform::registerExitCleanup(cleanupAtExit);

    platform::Socket s = platform::openTcpSocket();
    if (s == platform::kInvalidSocket) return fail(err, cap, -1, Outcome::socketFailed);
    platform::setReuseAddress(s);
    if (!platform::bindLoopback(s, port)) {
        platform::closeSocket(s);
        return fail(err, cap, -1, Outcome::portBindFailed);
    }
    if (!platform::listenOn(s, kBacklog) || !platform::setNonBlocking(s, true)) {
        platform::closeSocket(s);
        return fail(err, cap, -1, Outcome::listenFailed);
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
        return fail(err, cap, -1, Outcome::threadFailed);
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
