// TCP sockets of the host platform: a loopback listener, accepting, receiving and sending.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::platform {

using Socket = intptr_t;
inline constexpr Socket kInvalidSocket = -1;

// Starts the platform's socket library; false when it cannot be started.
bool startSockets() noexcept;

// A new IPv4 TCP socket, not inherited by started programs; kInvalidSocket on failure.
Socket openTcpSocket() noexcept;
// SO_REUSEADDR, so a restarted service can bind its port again at once.
bool setReuseAddress(Socket socket) noexcept;
// Binds to 127.0.0.1 and port (0 lets the system choose).
bool bindLoopback(Socket socket, int port) noexcept;
bool listenOn(Socket socket, int backlog) noexcept;
// The port the socket is bound to; -1 when it cannot be read.
int boundPort(Socket socket) noexcept;
// Connects to 127.0.0.1 and port: the client side, for the tests and tools that talk to the service.
bool connectLoopback(Socket socket, int port) noexcept;

// The next connection; kInvalidSocket on failure, also when the listener was shut down.
Socket acceptConnection(Socket listener) noexcept;
// On a non-blocking listener: 1 with a new non-blocking connection in out, 0 when none is waiting, -1 on an
// error (such as running out of descriptors).
int acceptWaiting(Socket listener, Socket& out) noexcept;

// Switches between blocking and non-blocking mode.
bool setNonBlocking(Socket socket, bool on) noexcept;

// One socket of a poll: what to wait for, and what was found.
struct PollItem {
    Socket socket = kInvalidSocket;
    bool wantRead = false, wantWrite = false;
    bool readable = false, writable = false;  // readable also for an end, an error or a reset
};
// Waits at most ms milliseconds until one of the items is ready (poll; WSAPoll on Windows). The count of ready
// items, 0 when the time ran out, -1 on an error.
int pollSockets(PollItem* items, size_t count, int ms) noexcept;

// Bounds every later receive, or send, on the socket to about ms milliseconds (0 = no bound).
bool setReceiveTimeout(Socket socket, int ms) noexcept;
bool setSendTimeout(Socket socket, int ms) noexcept;

// What a receive or send on a non-blocking socket returns when it would have had to wait.
inline constexpr long kWouldBlock = -2;

// Bytes received (> 0), 0 when the peer closed, kWouldBlock when nothing is there yet (also after a receive
// time-out), -1 on an error.
long receiveSome(Socket socket, void* buffer, size_t capacity) noexcept;
// Bytes sent (> 0), kWouldBlock when no room is free yet, or 0 / -1 when nothing could be sent; never raises a
// signal for a closed peer.
long sendSome(Socket socket, const void* data, size_t length) noexcept;

// Ends sending, so the peer sees the end of the answer while unread request bytes are still drained.
void shutdownSending(Socket socket) noexcept;
// Ends both directions; wakes a thread blocked in acceptConnection on a listener.
void shutdownBoth(Socket socket) noexcept;
void closeSocket(Socket socket) noexcept;

}  // namespace talvo::platform
