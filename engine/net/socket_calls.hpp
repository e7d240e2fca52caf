// The socket calls on plain descriptors, each wrapped once, for the servers
// that drive their own descriptors: the HTTP server's loop and the password
// helper's Unix socket. Each answers what the call gave, or the system's
// error with the system's text alone (`error::system(number)`); a caller that
// names its step makes its own error from the number. A receive or a send
// interrupted by a signal is tried again; an accept or a connect is not (the
// caller decides whether to wait first).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// `type` as socket's, with SOCK_CLOEXEC and SOCK_NONBLOCK as wanted.
fallible<uniqueFd> openSocket(int family, int type, int protocol = 0);
[[nodiscard]] std::optional<error> bindSocket(int fd, const sockaddr* address, socklen_t length);
[[nodiscard]] std::optional<error> listenOn(int fd, int backlog);
// On a non-blocking socket a connection that goes on answers EINPROGRESS (a
// Unix socket's full backlog EAGAIN): wait for POLLOUT, then ask
// connectResult.
[[nodiscard]] std::optional<error> connectSocket(int fd, const sockaddr* address, socklen_t length);
// How a non-blocking connect ended (SO_ERROR): nothing when it connected.
[[nodiscard]] std::optional<error> connectResult(int fd);

// The next connection, `flags` as accept4's (SOCK_CLOEXEC, SOCK_NONBLOCK).
// A non-blocking listener with none waiting answers an empty descriptor:
// the loop that accepts meets that at the end of every turn, and an error
// would cost its text each time.
fallible<uniqueFd> acceptOn(int listener, int flags);

// Up to `n` bytes, 0 when the peer ended the stream; `flags` as recv's
// (MSG_DONTWAIT). None when a non-blocking receive finds nothing yet, for
// the same reason as acceptOn's empty descriptor.
fallible<std::optional<std::size_t>> receiveSome(int fd, void* buffer, std::size_t n, int flags = 0);
// As many bytes as the socket took; `flags` as send's (MSG_DONTWAIT). Never
// raises SIGPIPE: a peer that went away gives EPIPE.
fallible<std::size_t> sendSome(int fd, const void* buffer, std::size_t n, int flags = 0);
// `how` as shutdown's (SHUT_WR, SHUT_RDWR).
[[nodiscard]] std::optional<error> shutdownSocket(int fd, int how);

// The port of the socket's own address, and of its peer's (IPv4 or IPv6).
fallible<std::uint16_t> localPort(int fd);
fallible<std::uint16_t> peerPort(int fd);
// The user of the process at the other end of a Unix socket (SO_PEERCRED).
fallible<uid_t> peerUser(int fd);
// Sends small writes at once (TCP_NODELAY): an answer goes out as a few
// writes, and Nagle's rule would hold each behind the acknowledgement of the
// one before.
[[nodiscard]] std::optional<error> setNoDelay(int fd);

enum class socketWait { ready, stopped, timedOut };
// Waits until the socket has one of `events` (POLLIN, POLLOUT; a hang-up or
// an error counts as ready), until `stopFd` (-1: none) is readable, or until
// the deadline (none: no limit) passes. A stop seen with the socket ready
// still answers stopped.
fallible<socketWait> waitSocket(int fd, short events, std::optional<std::chrono::steady_clock::time_point> at,
                                int stopFd = -1);

}  // namespace corvidel
