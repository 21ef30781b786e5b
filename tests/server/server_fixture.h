// The service under test: started once per test process on a system-chosen port with its temporary files in a
// fresh folder, a small HTTP client over real loopback sockets, and readers of the status JSON.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/socket.h"
#include "server/job_api.h"
#include "server/local_server.h"

#ifdef _WIN32
// The Windows C library names these differently; an empty value removes the variable there.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace talvo::test {

struct Service {
    int port = 0;
    std::string token;
    std::string dir;  // TMPDIR of the service
};

inline void removeServiceDir() {
    if (const char* dir = std::getenv("TALVO_TEST_SERVICE_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

inline const Service& service() {
    static Service s = [] {
        Service made;
        // A fresh folder: the process id keeps parallel test programs apart.
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::error_code ec;
        for (int n = 0; n < 100 && made.dir.empty(); ++n) {
            const std::filesystem::path dir =
                base / ("talvo-service-" + std::to_string(platform::processId()) + "-" + std::to_string(n));
            if (std::filesystem::create_directory(dir, ec)) made.dir = dir.string();
        }
        if (made.dir.empty()) return made;
        setenv("TMPDIR", made.dir.c_str(), 1);
        setenv("TALVO_TEST_SERVICE_DIR", made.dir.c_str(), 1);
        std::atexit(removeServiceDir);  // runs after the service's own exit clean-up
        char err[192] = {};
        int port = 0;
        if (startServer(0, port, err, sizeof err) != 0) {
            ADD_FAILURE() << "service did not start: " << err;
            return made;
        }
        made.port = port;
        made.token = serviceState().token;
        return made;
    }();
    return s;
}

using platform::Socket;

// A client connection to the service; kInvalidSocket when it cannot be made.
inline Socket connectTo(int port) {
    static const bool started = platform::startSockets();
    if (!started) return platform::kInvalidSocket;
    Socket fd = platform::openTcpSocket();
    if (fd == platform::kInvalidSocket) return fd;
    if (!platform::connectLoopback(fd, port)) {
        platform::closeSocket(fd);
        return platform::kInvalidSocket;
    }
    return fd;
}

inline bool sendString(Socket fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        long n = platform::sendSome(fd, data.data() + sent, data.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

struct Reply {
    bool answered = false;  // some bytes came back
    bool timedOut = false;  // the client gave up waiting
    int status = 0;
    std::string head;
    std::string body;
    std::string raw;
};

// Everything the service sends until it closes, waiting at most timeoutMs for each piece.
inline Reply readReply(Socket fd, int timeoutMs = 10000) {
    Reply r;
    char buf[65536];
    platform::setReceiveTimeout(fd, timeoutMs);
    for (;;) {
        const int64_t start = platform::steadyMilliseconds();
        long n = platform::receiveSome(fd, buf, sizeof buf);
        // A receive that fails after the whole wait has run out timed out; one that fails sooner was reset.
        if (n < 0 && platform::steadyMilliseconds() - start >= timeoutMs * 9 / 10) r.timedOut = true;
        if (n <= 0) break;
        r.raw.append(buf, static_cast<size_t>(n));
    }
    r.answered = !r.raw.empty();
    size_t end = r.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        r.head = r.raw.substr(0, end + 2);
        r.body = r.raw.substr(end + 4);
    }
    if (r.raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.raw.c_str() + 9);
    return r;
}

// One request on a fresh connection; the reply read to the end.
inline Reply exchange(const std::string& request, int port = service().port, int timeoutMs = 10000) {
    Socket fd = connectTo(port);
    if (fd == platform::kInvalidSocket) return {};
    Reply r;
    if (sendString(fd, request)) r = readReply(fd, timeoutMs);
    platform::closeSocket(fd);
    return r;
}

inline std::string hostLine(int port = service().port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
inline std::string withToken(const std::string& path) { return path + "?t=" + service().token; }
inline std::string get(const std::string& target, int port = service().port) {
    return "GET " + target + " HTTP/1.1\r\n" + hostLine(port) + "\r\n";
}
inline std::string post(const std::string& target, const std::string& body, int port = service().port) {
    return "POST " + target + " HTTP/1.1\r\n" + hostLine(port) + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}
inline std::string header(const Reply& r, const std::string& name) {
    std::string key = "\r\n" + name + ": ";
    size_t at = r.head.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return r.head.substr(at, r.head.find("\r\n", at) - at);
}

// A member of the flat status object: a string's raw (escaped) text, or a number's digits.
inline std::string member(const std::string& json, const std::string& key) {
    std::string k = "\"" + key + "\":";
    size_t at = json.find(k);
    if (at == std::string::npos) return "<missing>";
    at += k.size();
    if (json[at] == '"') {
        size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

inline std::string status(int port = service().port, const std::string& token = service().token) {
    return exchange(get("/api/status?t=" + token, port), port).body;
}

// Polls until the job has ended; the last status.
inline std::string waitForJob(int port = service().port, const std::string& token = service().token) {
    std::string s;
    for (int i = 0; i < 1200; ++i) {
        s = status(port, token);
        std::string state = member(s, "state");
        if (state != "running") return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job did not end: " << s;
    return s;
}

}  // namespace talvo::test
