// Winsock 2.2 sockets.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <new>
#include <vector>

namespace talvo::platform {
namespace {

SOCKET sock(Socket s) noexcept { return static_cast<SOCKET>(s); }

bool setTimeout(Socket s, int option, int ms) noexcept {
    const DWORD value = ms > 0 ? static_cast<DWORD>(ms) : 0;
    return setsockopt(sock(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// 127.0.0.1 and the port; the port is checked by the caller.
sockaddr_in loopbackAddress(int port) noexcept {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

bool startSockets() noexcept {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Socket openTcpSocket() noexcept {
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

// Windows' SO_REUSEADDR would let another program bind the same port and take the connections; the
// exclusive option keeps the port ours (a restarted service binds again at once all the same).
bool setReuseAddress(Socket socket) noexcept {
    BOOL one = TRUE;
    return setsockopt(sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) ==
           0;
}

bool bindLoopback(Socket socket, int port) noexcept {
    if (port < 0 || port > 65535) return false;
    const sockaddr_in addr = loopbackAddress(port);
    return bind(sock(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool listenOn(Socket socket, int backlog) noexcept { return listen(sock(socket), backlog) == 0; }

int boundPort(Socket socket) noexcept {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (getsockname(sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

bool connectLoopback(Socket socket, int port) noexcept {
    if (port < 1 || port > 65535) return false;
    const sockaddr_in addr = loopbackAddress(port);
    return connect(sock(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

Socket acceptConnection(Socket listener) noexcept {
    for (;;) {
        SOCKET c = accept(sock(listener), nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
            return static_cast<Socket>(c);
        }
        if (WSAGetLastError() != WSAEINTR) return kInvalidSocket;
        // WSAEINTR also ends a blocked accept when the listener is closed: then the next call fails for good.
    }
}

int acceptWaiting(Socket listener, Socket& out) noexcept {
    out = kInvalidSocket;
    for (;;) {
        SOCKET c = accept(sock(listener), nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
            // Accepted sockets take the listener's mode; said once more so that it does not depend on that.
            u_long on = 1;
            ioctlsocket(c, FIONBIO, &on);
            out = static_cast<Socket>(c);
            return 1;
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR || error == WSAECONNRESET) continue;  // a peer that left before it was accepted
        return error == WSAEWOULDBLOCK ? 0 : -1;
    }
}

bool setNonBlocking(Socket socket, bool on) noexcept {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(sock(socket), FIONBIO, &mode) == 0;
}

int pollSockets(PollItem* items, size_t count, int ms) noexcept {
    // Kept from call to call: the service polls many times a second.
    thread_local std::vector<WSAPOLLFD> fds;
    try {
        fds.resize(count);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = sock(items[i].socket);
        // WSAPoll refuses flags it does not support, POLLPRI among them: only these two are asked for.
        fds[i].events =
            static_cast<SHORT>((items[i].wantRead ? POLLRDNORM : 0) | (items[i].wantWrite ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    const int n = WSAPoll(fds.data(), static_cast<ULONG>(count), ms);
    if (n == SOCKET_ERROR) return -1;
    for (size_t i = 0; i < count; ++i) {
        const SHORT r = fds[i].revents;
        items[i].readable = (r & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[i].writable = (r & (POLLWRNORM | POLLERR | POLLHUP)) != 0;
    }
    return n;
}

bool setReceiveTimeout(Socket socket, int ms) noexcept { return setTimeout(socket, SO_RCVTIMEO, ms); }
bool setSendTimeout(Socket socket, int ms) noexcept { return setTimeout(socket, SO_SNDTIMEO, ms); }

long receiveSome(Socket socket, void* buffer, size_t capacity) noexcept {
    const int want = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    const int n = recv(sock(socket), static_cast<char*>(buffer), want, 0);
    if (n != SOCKET_ERROR) return static_cast<long>(n);
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT ? kWouldBlock : -1;
}

long sendSome(Socket socket, const void* data, size_t length) noexcept {
    const int want = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    const int n = send(sock(socket), static_cast<const char*>(data), want, 0);
    if (n != SOCKET_ERROR) return static_cast<long>(n);
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void shutdownSending(Socket socket) noexcept { shutdown(sock(socket), SD_SEND); }
void shutdownBoth(Socket socket) noexcept { shutdown(sock(socket), SD_BOTH); }
void closeSocket(Socket socket) noexcept {
    if (socket != kInvalidSocket) closesocket(sock(socket));
}

}  // namespace talvo::platform
