/*
 * Turns socket system calls into results that carry either the answer or the errno of the failure.
 * Calls that only succeed or fail go through socketFailure, and both port queries share portOf.
 * The functions keep no state and leave the descriptors they are given open; only openSocket and
 * acceptOn create one, handed over as an owning uniqueFd. For a non-blocking connect the order is
 * connectSocket, waitSocket for POLLOUT, then connectResult.
 */
#include "net/socket_calls.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

namespace corvidel {

namespace {

// The error of the call that just failed.
error socketError() { return error::system(errno); }

// Must take the call's result directly: any call in between could overwrite errno.
std::optional<error> socketFailure(int rc) {
  if (rc != 0) return socketError();
  return std::nullopt;
}

bool wouldBlock(int number) { return number == EAGAIN || number == EWOULDBLOCK; }

// The port is stored in network byte order: 8080 (0x1F90) would read as 36895 on a little-endian
// machine without ntohs. A Unix socket has no port and gives EAFNOSUPPORT.
fallible<std::uint16_t> portOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return socketError();
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return error::system(EAFNOSUPPORT);
}

// poll() takes milliseconds; a deadline in the past means "do not wait".
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> at) {
  if (!at) return -1;
  // Rounded up, so 0.4 ms left waits 1 ms; rounding down to 0 would make waitSocket spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // Keeps the value inside int; waitSocket polls again if the deadline lies beyond this cap.
  if (left > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left);
}

}  // namespace

fallible<uniqueFd> openSocket(int family, int type, int protocol) {
  uniqueFd fd(::socket(family, type, protocol));
  if (!fd) return socketError();
  return fd;
}

std::optional<error> bindSocket(int fd, const sockaddr* address, socklen_t length) {
  return socketFailure(::bind(fd, address, length));
}

std::optional<error> listenOn(int fd, int backlog) { return socketFailure(::listen(fd, backlog)); }

std::optional<error> connectSocket(int fd, const sockaddr* address, socklen_t length) {
  return socketFailure(::connect(fd, address, length));
}

std::optional<error> connectResult(int fd) {
  int soError = 0;
  socklen_t len = sizeof soError;
  // Reading SO_ERROR also clears it, so the outcome can be fetched only once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return socketError();
  if (soError != 0) return error::system(soError);
  return std::nullopt;
}

fallible<uniqueFd> acceptOn(int listener, int flags) {
  const int fd = ::accept4(listener, nullptr, nullptr, flags);
  if (fd >= 0) return uniqueFd(fd);
  if (wouldBlock(errno)) return uniqueFd();
  return socketError();
}

fallible<std::optional<std::size_t>> receiveSome(int fd, void* buffer, std::size_t n, int flags) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, n, flags);
    if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    if (wouldBlock(errno)) return std::optional<std::size_t>();
    if (errno != EINTR) return socketError();
  }
}

fallible<std::size_t> sendSome(int fd, const void* buffer, std::size_t n, int flags) {
  for (;;) {
    const ssize_t sent = ::send(fd, buffer, n, flags | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // Unlike receiveSome, a full non-blocking socket comes back as an EAGAIN error.
    if (errno != EINTR) return socketError();
  }
}

std::optional<error> shutdownSocket(int fd, int how) { return socketFailure(::shutdown(fd, how)); }

fallible<std::uint16_t> localPort(int fd) { return portOf(fd, false); }
fallible<std::uint16_t> peerPort(int fd) { return portOf(fd, true); }

fallible<uid_t> peerUser(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return socketError();
  return peer.uid;
}

std::optional<error> setNoDelay(int fd) {
  const int one = 1;
  return socketFailure(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
}

fallible<socketWait> waitSocket(int fd, short events, std::optional<std::chrono::steady_clock::time_point> at,
                                int stopFd) {
  for (;;) {
    // Rebuilt every turn, with the timeout computed afresh, so signals do not stretch the wait.
    // Without a stop descriptor only the first entry is polled.
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, pollTimeout(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return socketError();
    }
    if (stopFd >= 0 && fds[1].revents) return socketWait::stopped;
    // Checked before the clock, so a socket that is ready is reported even when the deadline has
    // already passed.
    if (fds[0].revents) return socketWait::ready;
    if (at && std::chrono::steady_clock::now() >= *at) return socketWait::timedOut;
  }
}

}  // namespace corvidel
