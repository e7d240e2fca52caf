// TCP connections and listeners with deadlines and cancellation.
//
// Every descriptor is non-blocking; a read, a write, a dial or an accept waits
// in poll() for the socket, the connection's deadline and the cancel
// descriptor of the context it watches. A watched context that ends closes
// the connection for good (later calls fail at once), which is how a page
// that gives up a request stops a server that went silent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"

struct addrinfo;

namespace corvidel {

using netClock = std::chrono::steady_clock;
using netDeadline = std::optional<netClock::time_point>;  // none: no deadline

// An IP address and port as the socket layer reports it.
struct netAddress {
  std::string ip;  // numeric, without brackets or zone ("127.0.0.1", "::1")
  std::uint16_t port = 0;
  bool v6 = false;
  bool v4Mapped = false;  // an IPv4 address written as IPv6 (::ffff:a.b.c.d)

  // "ip:port", or "[ip]:port" for IPv6.
  std::string text() const;
};

// "host:port", or "[host]:port" when the host holds a colon.
std::string joinHostPort(std::string_view host, std::uint16_t port);
// True for a numeric IPv4 or IPv6 address (an IPv6 zone is allowed).
bool isIPAddress(std::string_view host);

// A byte stream with deadlines: a TCP connection or a TLS session over one.
class netStream {
 public:
  virtual ~netStream() = default;
  // Reads at most n bytes; 0 means the peer ended the stream.
  virtual fallible<std::size_t> read(char* buffer, std::size_t n) = 0;
  // Writes every byte or fails.
  [[nodiscard]] virtual std::optional<error> write(std::string_view bytes) = 0;
  virtual void setReadDeadline(netDeadline at) = 0;
  virtual void setWriteDeadline(netDeadline at) = 0;
  void setDeadline(netDeadline at) {
    setReadDeadline(at);
    setWriteDeadline(at);
  }
  // While a context is watched, its end closes the stream. Null stops watching.
  virtual void watch(const context* ctx) = 0;
  // Closes at once, without any goodbye of the protocol above TCP.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

class tcpConn final : public netStream {
 public:
  explicit tcpConn(uniqueFd fd) : fd_(std::move(fd)) {}
  ~tcpConn() override = default;

  fallible<std::size_t> read(char* buffer, std::size_t n) override;
  [[nodiscard]] std::optional<error> write(std::string_view bytes) override;
  void setReadDeadline(netDeadline at) override { readDeadline_ = at; }
  void setWriteDeadline(netDeadline at) override { writeDeadline_ = at; }
  void watch(const context* ctx) override { watched_ = ctx ? std::optional<context>(*ctx) : std::nullopt; }
  void close() override { fd_.reset(); }
  bool closed() const override { return !fd_; }

  // Waits until the socket is ready for POLLIN or POLLOUT, under the read or
  // the write deadline and the watched context. The TLS layer waits here.
  [[nodiscard]] std::optional<error> waitReady(short events);

  // Sends FIN: the peer reads the end of the stream; reading goes on.
  [[nodiscard]] std::optional<error> shutdownWrite();
  fallible<netAddress> peer() const;
  fallible<netAddress> local() const;
  int fd() const { return fd_.get(); }

 private:
  uniqueFd fd_;
  netDeadline readDeadline_;
  netDeadline writeDeadline_;
  std::optional<context> watched_;
};

// Called with the local port of a dialling socket after it is bound and
// before it connects, so a peer that checks who dialled can be told.
using dialObserver = std::function<void(std::uint16_t localPort)>;

// A name lookup as getaddrinfo(3) makes it; tests put a slow one in its place.
using hostLookup = std::function<int(const char* name, const char* service, const addrinfo* hints,
                                     addrinfo** out)>;

// Resolves the host and connects to the first address that answers. The
// lookup of a name (through the system resolver, or `lookup`) is bounded by
// the same time-out and ends with the context: a resolver that does not
// answer holds neither the caller nor its cancel.
fallible<std::unique_ptr<tcpConn>> dialTCP(const context& ctx, std::string_view host,
                                            std::uint16_t port, netClock::duration timeout,
                                            const dialObserver& bound = {}, const hostLookup& lookup = {});

// A listening socket on one loopback address.
class tcpListener {
 public:
  // Listens on the address ("127.0.0.1", "::1") and a port the system picks
  // when port is 0.
  static fallible<tcpListener> listen(const std::string& ip, std::uint16_t port = 0);

  // Waits for one connection until the deadline or the context's end.
  fallible<std::unique_ptr<tcpConn>> accept(const context& ctx, netDeadline at);
  netAddress address() const { return address_; }
  void close() { fd_.reset(); }
  bool open() const { return bool(fd_); }

 private:
  uniqueFd fd_;
  netAddress address_;
};

// The time that ends first: now + timeout, or the context's own deadline.
// A context that has already ended gives now.
netClock::time_point deadlineWithin(const context& ctx, netClock::duration timeout);

// A line reader over a stream with a fixed buffer.
class bufReader {
 public:
  bufReader(netStream& s, std::size_t bufferSize) : s_(&s), buffer_(bufferSize) {}

  enum class status { line, tooLong, failed };
  // Reads up to and including the next LF into `line` (the LF kept). More
  // than `limit` bytes without a LF give tooLong and leave the stream where
  // it stopped. A read error, or the end of the stream, give failed with the
  // error in `err` (endOfStream at a line start, else unexpectedEnd); with
  // `lastLineOK` a last line without LF is still a line.
  status readLine(std::string& line, std::size_t limit, error& err, bool lastLineOK = false);
  // Bytes buffered but not yet taken.
  std::size_t buffered() const { return end_ - start_; }
  // Overwrites every byte in the buffer but those not yet taken (a line that
  // held a password).
  void wipeTaken();

 private:
  netStream* s_;
  std::vector<char> buffer_;
  std::size_t start_ = 0, end_ = 0;
};

// Whether a listener takes connections on the Unix socket at `path`: one
// plain connect, closed at once. It never waits: a listener whose queue is
// full (it stopped accepting) still listens. False only for a refusal or no
// file; none when it cannot be told (a path too long for a socket address,
// no socket to try with, any other failure).
std::optional<bool> unixSocketAccepts(const std::string& path);

}  // namespace corvidel
