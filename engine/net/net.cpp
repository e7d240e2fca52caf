/*
 * Opens TCP connections by host name or address, accepts them on a listener, moves bytes over them
 * under deadlines and contexts, splits input into lines, and probes Unix sockets. dialTCP fixes
 * one deadline, gets addresses from lookUp and hands them in turn to connectOne until one
 * connects. The TCP sockets are non-blocking: an operation is tried first, and when the kernel
 * would block, waitFd waits for readiness, the deadline or the context's end. A tcpConn whose
 * watched context has ended closes itself, so later reads and writes report a closed connection,
 * while a mere timeout leaves it open.
 */
#include "net/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/wipe.hpp"
#include "net/socket_calls.hpp"

namespace corvidel {

namespace {

// Waits for `events` on fd, the deadline, or the context's end.
// Returns nothing when the socket is ready.
[[nodiscard]] std::optional<error> waitFd(int fd, short events, netDeadline at, const context* ctx,
                            std::string_view what) {
  for (;;) {
    // Tested before the wait, so an ended context wins over a socket that is ready too.
    if (ctx && ctx->done()) return *ctx->err();
    auto waited = waitSocket(fd, events, at, ctx ? ctx->cancelFd() : -1);
    if (!waited) return error::system(waited.failure().number(), std::string(what));
    if (*waited == socketWait::ready) return std::nullopt;
    if (*waited == socketWait::timedOut) return error::system(ETIMEDOUT, std::string(what) + ": i/o timeout");
    // Stopped: the loop head reports the end.
  }
}

// A family other than the two handled here gives an empty ip and port 0. An IPv4-mapped IPv6
// address keeps v6 set and its IPv6 text; v4Mapped tells it apart.
netAddress addressOf(const sockaddr_storage& ss) {
  netAddress a;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    a.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    a.v6 = true;
    a.v4Mapped = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    a.port = ntohs(in6.sin6_port);
  }
  a.ip = text;
  return a;
}

fallible<netAddress> socketName(int fd, bool peer) {
  if (fd < 0) return error::text("use of closed network connection");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return error::system(errno, peer ? "getpeername" : "getsockname");
  return addressOf(ss);
}

// Without a "%" the position is npos and substr returns the whole host; "fe80::1%eth0" gives
// "fe80::1".
std::string withoutZone(std::string_view host) {
  auto pct = host.find('%');
  return std::string(host.substr(0, pct));
}

// One connection attempt to one resolved address.
fallible<uniqueFd> connectOne(const addrinfo& ai, netDeadline at, const context& ctx,
                               const dialObserver& bound, const std::string& target) {
  // Non-blocking, so that connect returns at once and the waiting is left to waitFd, which obeys
  // the deadline and the context. The descriptor is closed on each early return by its owner.
  uniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return error::system(errno, "dial tcp " + target + ": socket");
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Binding to the wildcard address with port 0 makes the kernel pick the local port now, so the
  // observer learns it before the connection starts. This happens once per attempt: a host with
  // several addresses may report several ports in one dial.
  if (bound) {
    sockaddr_storage any{};
    socklen_t len = 0;
    if (ai.ai_family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(any);
      in6.sin6_family = AF_INET6;
      len = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(any);
      in.sin_family = AF_INET;
      len = sizeof in;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0)
      return error::system(errno, "dial tcp " + target + ": bind");
    auto local = socketName(fd.get(), false);
    if (!local) return local.failure();
    bound(local->port);
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    // After EINTR the connection goes on in the background just as after EINPROGRESS; a second
    // connect call would fail with EALREADY, so both cases wait.
    if (errno != EINPROGRESS && errno != EINTR)
      return error::system(errno, "dial tcp " + target + ": connect");
    if (auto e = waitFd(fd.get(), POLLOUT, at, &ctx, "dial tcp " + target)) return *e;
    // Writable means that the attempt is over, not that it succeeded: SO_ERROR holds the outcome,
    // 0 for a connection.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) return error::system(soError, "dial tcp " + target + ": connect");
  }
  return fd;
}

}  // namespace

std::string netAddress::text() const { return joinHostPort(ip, port); }

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 address, whose own colons would run into the port: "::1" with port 21
  // gives "[::1]:21".
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

bool isIPAddress(std::string_view host) {
  std::string plain = withoutZone(host);
  in_addr v4{};
  in6_addr v6{};
  // A zone belongs to IPv6 alone, so an IPv4 text that lost one in withoutZone is refused by the
  // differing sizes.
  if (::inet_pton(AF_INET, plain.c_str(), &v4) == 1) return plain.size() == host.size();
  return ::inet_pton(AF_INET6, plain.c_str(), &v6) == 1;
}

// The earlier of the timeout and the context's own deadline: a timeout of 30 s under a context
// with 10 s left gives 10 s. An ended context gives the present moment, which leaves no time to
// wait.
netClock::time_point deadlineWithin(const context& ctx, netClock::duration timeout) {
  auto now = netClock::now();
  if (ctx.done()) return now;
  auto at = now + timeout;
  if (auto d = ctx.deadline(); d && *d < at) at = *d;
  return at;
}

namespace {

// One lookup, run on a thread of its own so that the caller can stop
// waiting for it: the thread frees the answer nobody waits for any more.
struct lookupState {
  // Guards the fields below once the lookup thread runs.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set by a caller that gives up; from then on the thread must free its list itself.
  bool abandoned = false;
  int rc = 0;
  // The errno of the lookup, which carries the reason when rc is EAI_SYSTEM.
  int systemError = 0;
  addrinfo* list = nullptr;
};

using addressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The list is released with freeaddrinfo on both paths, so a lookup passed in must build one that
// freeaddrinfo can release.
fallible<addressList> lookUp(const context& ctx, netClock::time_point at, const std::string& name,
                             const std::string& service, const addrinfo& hints, const hostLookup& lookup,
                             const std::string& target) {
  hostLookup run = lookup ? lookup : hostLookup([](const char* n, const char* s, const addrinfo* h, addrinfo** out) {
    return ::getaddrinfo(n, s, h, out);
  });
  // Shared by the caller, the thread and the wake-up hook, because the detached thread may outlive
  // this call. For the same reason the thread captures copies of the name, service and hints.
  auto state = std::make_shared<lookupState>();
  if ((hints.ai_flags & AI_NUMERICHOST) && !lookup) {
    // An address in its numeric form is read, not looked up: nothing to wait for.
    state->rc = run(name.c_str(), service.c_str(), &hints, &state->list);
    state->systemError = errno;
    state->done = true;
  }
  if (!state->done) try {
    std::thread([state, run, name, service, hints] {
      addrinfo* list = nullptr;
      int rc = run(name.c_str(), service.c_str(), &hints, &list);
      // Saved before the lock and freeaddrinfo, either of which may change errno.
      int saved = errno;
      std::lock_guard lock(state->mu);
      if (state->abandoned) {
        if (list) ::freeaddrinfo(list);
        return;
      }
      state->rc = rc;
      state->systemError = saved;
      state->list = list;
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return error::system(e.code().value(), "dial tcp " + target + ": lookup");
  }
  // Taking the mutex before notifying keeps the signal from falling between the waiter's test and
  // its sleep, where it would be lost. The hook is declared before the lock, so on return the
  // mutex is released before the hook goes.
  auto wake = ctx.onDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, at, [&] { return state->done || ctx.done(); });
  // An answer that arrived together with the deadline or the context's end is still used.
  // Otherwise abandoned is set under the mutex, so exactly one side ends up owning the list.
  if (!state->done) {
    state->abandoned = true;
    if (ctx.done()) return error::wrap("dial tcp " + target, *ctx.err());
    return error::system(ETIMEDOUT, "dial tcp " + target + ": lookup " + name + ": i/o timeout");
  }
  if (state->rc != 0) {
    if (state->rc == EAI_SYSTEM) return error::system(state->systemError, "dial tcp " + target + ": lookup");
    return error::text("dial tcp " + target + ": lookup " + name + ": " + ::gai_strerror(state->rc));
  }
  return addressList(state->list, ::freeaddrinfo);
}

}  // namespace

// One deadline covers the lookup and all attempts: with 30 s, a lookup of 12 s leaves 18 s, and a
// first address that does not answer can use up the rest. When no attempt succeeds, the failure of
// the last one is returned.
fallible<std::unique_ptr<tcpConn>> dialTCP(const context& ctx, std::string_view host,
                                            std::uint16_t port, netClock::duration timeout,
                                            const dialObserver& bound, const hostLookup& lookup) {
  const std::string target = joinHostPort(host, port);
  if (ctx.done()) return error::wrap("dial tcp " + target, *ctx.err());
  auto at = deadlineWithin(ctx, timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  // Replaces AI_ADDRCONFIG instead of adding to it, so a numeric address is accepted even if this
  // computer has no address of its family configured.
  if (isIPAddress(host)) hints.ai_flags = AI_NUMERICHOST;
  hints.ai_flags |= AI_NUMERICSERV;
  const std::string name(host);
  const std::string service = std::to_string(port);
  auto owned = lookUp(ctx, at, name, service, hints, lookup, target);
  if (!owned) return owned.failure();
  const addrinfo* list = owned->get();

  error last = error::text("dial tcp " + target + ": no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ctx.done()) return error::wrap("dial tcp " + target, *ctx.err());
    if (netClock::now() >= at) return error::system(ETIMEDOUT, "dial tcp " + target + ": i/o timeout");
    auto fd = connectOne(*ai, at, ctx, bound, target);
    if (fd) return std::make_unique<tcpConn>(std::move(*fd));
    last = fd.failure();
  }
  return last;
}

// Returns 0 when the peer has ended its stream. The receive comes before the wait, so bytes
// already here are delivered even after the read deadline has passed.
fallible<std::size_t> tcpConn::read(char* buffer, std::size_t n) {
  for (;;) {
    if (!fd_) return error::text("read: use of closed network connection");
    if (watched_ && watched_->done()) {
      close();
      return *watched_->err();
    }
    ssize_t got = ::recv(fd_.get(), buffer, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return error::system(errno, "read");
    if (auto e = waitReady(POLLIN)) return *e;
  }
}

// Success means that the kernel took all the bytes. An error may follow a partial send, and how
// much went out is not reported.
std::optional<error> tcpConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!fd_) return error::text("write: use of closed network connection");
    if (watched_ && watched_->done()) {
      close();
      return *watched_->err();
    }
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // The kernel may take fewer bytes than offered: 4000 sent of 10000 leaves 6000 for the next
      // round.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return error::closedPipe("write");
    if (errno != EAGAIN && errno != EWOULDBLOCK) return error::system(errno, "write");
    if (auto e = waitReady(POLLOUT)) return e;
  }
  return std::nullopt;
}

std::optional<error> tcpConn::waitReady(short events) {
  if (!fd_) return error::text("use of closed network connection");
  const bool reading = events & POLLIN;
  auto e = waitFd(fd_.get(), events, reading ? readDeadline_ : writeDeadline_,
                  watched_ ? &*watched_ : nullptr, reading ? "read" : "write");
  // An ended context closes the connection for good; after a timeout the caller may set a new
  // deadline and go on.
  if (e && watched_ && watched_->done()) close();
  return e;
}

// Ends the sending direction alone: the peer reads an end of stream, while read can still receive
// its answer.
std::optional<error> tcpConn::shutdownWrite() {
  if (!fd_) return error::text("shutdown: use of closed network connection");
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return error::system(errno, "shutdown");
  return std::nullopt;
}

fallible<netAddress> tcpConn::peer() const { return socketName(fd_.get(), true); }
fallible<netAddress> tcpConn::local() const { return socketName(fd_.get(), false); }

// Takes a numeric address, not a host name; a colon selects IPv6. Port 0 lets the kernel choose,
// which is why the stored address is read back from the socket.
fallible<tcpListener> tcpListener::listen(const std::string& ip, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) != 1)
      return error::text("listen tcp: invalid address " + ip);
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &in.sin_addr) != 1)
      return error::text("listen tcp: invalid address " + ip);
    len = sizeof in;
  }
  uniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return error::system(errno, "listen tcp: socket");
  if (family == AF_INET6) {
    // Keeps the IPv6 socket from also taking IPv4 connections on its port.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return error::system(errno, "listen tcp " + joinHostPort(ip, port) + ": bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return error::system(errno, "listen tcp: listen");
  auto address = socketName(fd.get(), false);
  if (!address) return address.failure();
  tcpListener l;
  l.fd_ = std::move(fd);
  l.address_ = *address;
  return l;
}

fallible<std::unique_ptr<tcpConn>> tcpListener::accept(const context& ctx, netDeadline at) {
  for (;;) {
    if (!fd_) return error::text("accept: use of closed network connection");
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<tcpConn>(uniqueFd(fd));
    }
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return error::system(errno, "accept");
    if (auto e = waitFd(fd_.get(), POLLIN, at, &ctx, "accept")) return *e;
  }
}

// The line keeps its "\n", which counts towards the limit: with a limit of 10, nine characters and
// the "\n" fit, one more gives tooLong. A line longer than the buffer is gathered over several
// reads. err is set for status::failed alone.
bufReader::status bufReader::readLine(std::string& line, std::size_t limit, error& err,
                                      bool lastLineOK) {
  line.clear();
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const std::size_t avail = end_ - start_;
    const void* lf = avail ? std::memchr(begin, '\n', avail) : nullptr;
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
    // Tested before anything is appended or taken, so line does not grow past the limit.
    if (line.size() + take > limit) return status::tooLong;
    line.append(begin, take);
    start_ += take;
    if (lf) return status::line;
    start_ = end_ = 0;
    auto n = s_->read(buffer_.data(), buffer_.size());
    if (!n) {
      err = n.failure();
      return status::failed;
    }
    if (*n == 0) {
      // With lastLineOK, text before the end of the stream counts as a line though it lacks its
      // "\n". Without it such text is an unexpected end, and a stream that stops between lines is
      // a plain one.
      if (lastLineOK && !line.empty()) return status::line;
      err = line.empty() ? error::endOfStream() : error::unexpectedEnd();
      return status::failed;
    }
    end_ = *n;
  }
}

// Bytes from start_ up to end_ are not yet read and must stay: with start_ 20 and end_ 50 in a
// buffer of 100, bytes 0 to 19 and 50 to 99 are wiped.
void bufReader::wipeTaken() {
  // Before start_ lie the bytes taken from this fill; past end_ lie those of
  // earlier fills that a shorter read did not overwrite (a line that came in
  // two reads leaves its first part there).
  wipe(buffer_.data(), start_);
  wipe(buffer_.data() + end_, buffer_.size() - end_);
}

// True when something listens at the path, false when nothing does, and no value when the question
// could not be settled. The probing connection is closed on return.
std::optional<bool> unixSocketAccepts(const std::string& path) {
  sockaddr_un a{};
  // A path that fills sun_path completely is refused too, since it would leave no room for the
  // closing zero byte.
  if (path.size() >= sizeof a.sun_path) return std::nullopt;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // Non-blocking: a blocking connect to a listener that stopped accepting
  // (an ssh master stopped by a signal) waits for ever once its queue fills.
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  // For a Unix socket this means a full queue, so a listener exists.
  if (errno == EAGAIN) return true;
  // A socket file without a listener refuses the connection; ENOENT means there is no such path.
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  return std::nullopt;
}

}  // namespace corvidel
