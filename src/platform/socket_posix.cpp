// POSIX sockets.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace talvo::platform {
namespace {

// Wraps IPv4 stream sockets in calls that report failure by return value. A server calls
// openTcpSocket, setReuseAddress, bindLoopback and listenOn in that order, then accepts; a client
// opens a socket and calls connectLoopback. Both sides take their address from loopbackAddress, so
// the traffic stays on this machine. Between calls only the poll array is kept, one for each
// thread.
int fd(Socket s) noexcept { return static_cast<int>(s); }

// Zero or a negative ms leaves the timeval at zero, which these options take as waiting without
// limit.
bool setTimeout(Socket s, int option, int ms) noexcept {
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        // The remainder keeps the microseconds below a million: 1500 ms gives 1 s and 500000 us.
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return setsockopt(fd(s), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// 127.0.0.1 and the port; the port is checked by the caller.
sockaddr_in loopbackAddress(int port) noexcept {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

bool startSockets() noexcept { return true; }

Socket openTcpSocket() noexcept {
    // Close-on-exec is set as the socket is made, so a fork and exec on another thread cannot
    // inherit it in between.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kInvalidSocket : Socket{s};
}

bool setReuseAddress(Socket socket) noexcept {
    int one = 1;
    return setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool bindLoopback(Socket socket, int port) noexcept {
    // Port 0 is allowed: the system picks a free port, which boundPort then reports. The check
    // comes before the cast to 16 bits, which would turn 65536 into 0.
    if (port < 0 || port > 65535) return false;
    const sockaddr_in addr = loopbackAddress(port);
    return bind(fd(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool listenOn(Socket socket, int backlog) noexcept { return listen(fd(socket), backlog) == 0; }

int boundPort(Socket socket) noexcept {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

bool connectLoopback(Socket socket, int port) noexcept {
    if (port < 1 || port > 65535) return false;
    const sockaddr_in addr = loopbackAddress(port);
    return connect(fd(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

Socket acceptConnection(Socket listener) noexcept {
    for (;;) {
        int c = accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return Socket{c};
        if (errno != EINTR) return kInvalidSocket;
    }
}

int acceptWaiting(Socket listener, Socket& out) noexcept {
    out = kInvalidSocket;
    for (;;) {
        // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is
        // asked for here. The listener itself must be non-blocking too, or this call waits instead
        // of giving 0.
        int c = accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            out = Socket{c};
            return 1;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;  // a peer that left before it was accepted
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool setNonBlocking(Socket socket, bool on) noexcept {
    const int flags = fcntl(fd(socket), F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd(socket), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

int pollSockets(PollItem* items, size_t count, int ms) noexcept {
    // Kept from call to call: the service polls many times a second.
    thread_local std::vector<pollfd> fds;
    try {
        fds.resize(count);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = fd(items[i].socket);
        fds[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int n = poll(fds.data(), static_cast<nfds_t>(count), ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (size_t i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        // poll reports hang-ups and errors even when not asked for; counting them as readable lets
        // the next receive meet the end or the error.
        items[i].readable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[i].writable = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
    return n;
}

bool setReceiveTimeout(Socket socket, int ms) noexcept { return setTimeout(socket, SO_RCVTIMEO, ms); }
bool setSendTimeout(Socket socket, int ms) noexcept { return setTimeout(socket, SO_SNDTIMEO, ms); }

// 0 means the peer has finished sending; kWouldBlock also covers a receive timeout that ran out.
long receiveSome(Socket socket, void* buffer, size_t capacity) noexcept {
    for (;;) {
        ssize_t n = recv(fd(socket), buffer, capacity, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        if (errno != EINTR) return -1;
    }
}

long sendSome(Socket socket, const void* data, size_t length) noexcept {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default
        // end the process. The count returned may be less than length.
        ssize_t n = send(fd(socket), data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        if (errno != EINTR) return -1;
    }
}

void shutdownSending(Socket socket) noexcept { shutdown(fd(socket), SHUT_WR); }
void shutdownBoth(Socket socket) noexcept { shutdown(fd(socket), SHUT_RDWR); }
void closeSocket(Socket socket) noexcept {
    if (socket != kInvalidSocket) close(fd(socket));
}

}  // namespace talvo::platform
