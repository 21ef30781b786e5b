// The service under test: started once per test process on a system-chosen port with its temporary files in a
// fresh folder, a small HTTP client over real loopback sockets, and readers of the status JSON.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "server/job_api.h"
#include "server/local_server.h"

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
        std::string pattern = (std::filesystem::temp_directory_path() / "talvo-service-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return made;
        made.dir = pattern;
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

inline int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendString(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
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
inline Reply readReply(int fd, int timeoutMs = 10000) {
    Reply r;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready == 0) {
            r.timedOut = true;
            break;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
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
    int fd = connectTo(port);
    if (fd < 0) return {};
    Reply r;
    if (sendString(fd, request)) r = readReply(fd, timeoutMs);
    close(fd);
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
