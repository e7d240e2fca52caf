#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <map>
#include <unordered_map>
#include <strings.h>

#include "net/socket_calls.hpp"
#include "net/socket_watch.hpp"
#include "system/socket_owner.hpp"
#include "system/wake_event.hpp"

namespace corvidel {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::beast::error_code;

namespace {

// How long and how much a closing connection keeps reading what its peer
// still sends, so the peer sees the last answer instead of a reset.
constexpr std::chrono::milliseconds drainTime{2000};
constexpr std::size_t drainLimit = 64 * 1024 * 1024;

// A blocking socket as a Beast stream. Reads honour a deadline (the header
// and idle rules); writes block for as long as the peer takes.
class fdStream {
 public:
  using executor_type = net::any_io_executor;

  explicit fdStream(int fd) : fd_(fd) {}

  void setDeadline(std::optional<std::chrono::steady_clock::time_point> at) { deadline_ = at; }
  // Each read may wait this long for its next bytes (none: no limit).
  void setGap(std::optional<std::chrono::milliseconds> gap) { gap_ = gap; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    if (it == net::buffer_sequence_end(buffers)) return 0;
    net::mutable_buffer b = *it;
    if (b.size() == 0) return 0;
    if (gap_) deadline_ = std::chrono::steady_clock::now() + *gap_;
    for (;;) {
      // Less than a millisecond left is no time left.
      if (deadline_ && *deadline_ - std::chrono::steady_clock::now() < std::chrono::milliseconds(1)) {
        ec = boost::beast::error::timeout;
        return 0;
      }
      auto ready = waitSocket(fd_, POLLIN, deadline_);
      if (!ready) return failed(ready.failure(), ec);
      if (*ready != socketWait::ready) continue;  // the deadline check above ends the loop
      auto n = receiveSome(fd_, b.data(), b.size());
      if (!n) return failed(n.failure(), ec);
      if (!*n) continue;
      if (**n == 0) {
        ec = net::error::eof;
        return 0;
      }
      return **n;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      const char* p = static_cast<const char*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        // A page that went away gives EPIPE, never SIGPIPE.
        auto n = sendSome(fd_, p, left);
        if (!n) {
          failed(n.failure(), ec);
          return total;
        }
        p += *n;
        left -= *n;
        total += *n;
      }
    }
    return total;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits for the first byte of the next request; false on time-out or close.
  bool waitReadable(std::chrono::milliseconds timeout) {
    auto ready = waitSocket(fd_, POLLIN, std::chrono::steady_clock::now() + timeout);
    return ready && *ready == socketWait::ready;
  }

 private:
  // Beast's form of a system error.
  static std::size_t failed(const error& e, error_code& ec) {
    ec = error_code(e.number(), boost::system::system_category());
    return 0;
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> gap_;
};

// A port the socket cannot tell is 0, which no peer has.
std::uint16_t portOr0(const fallible<std::uint16_t>& port) { return port ? *port : 0; }

// A malformed request gets a plain 400 and the connection closes.
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";

// Answers a connection the server will not serve (over the limit, or no
// thread for it) without waiting for it, then closes it.
void refuse(uniqueFd socket) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  (void)sendSome(socket.get(), busy.data(), busy.size(), MSG_DONTWAIT);
  (void)shutdownSocket(socket.get(), SHUT_RDWR);
}


}  // namespace


std::optional<std::string> httpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string httpRequest::queryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    auto value = percentDecode(pair.substr(eq + 1), true);
    return value ? *value : std::string{};
  }
  return {};
}

void httpAnswer::set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* httpAnswer::find(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

// One thread watches every connection whose handler is running and cancels
// the request's context when the peer closes its side.
class httpServer::hangupWatch {
 public:
  hangupWatch() {
    // Without a watch or a wake event (no descriptors left) requests are
    // still served; only a page that goes away is not noticed.
    if (auto watch = socketWatch::open()) watch_ = std::move(*watch);
    if (auto wake = wakeEvent::open()) wake_ = std::move(*wake);
    (void)watch_.add(wake_.fd(), EPOLLIN);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~hangupWatch() {
    thread_.request_stop();
    (void)wake_.signal();
    thread_.join();
  }

  void add(int fd, const context& ctx) {
    {
      std::lock_guard lock(mu_);
      watched_.insert_or_assign(fd, ctx);
    }
    (void)watch_.add(fd, EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT);
  }

  // Must be called before the descriptor is closed.
  void remove(int fd) {
    (void)watch_.remove(fd);
    std::lock_guard lock(mu_);
    watched_.erase(fd);
  }

 private:
  // The wake descriptor ends the wait once a stop is requested.
  void run(const std::stop_token& stop) {
    int ready[32];
    while (!stop.stop_requested()) {
      auto n = watch_.wait(ready, -1);
      if (!n) return;
      for (std::size_t i = 0; i < *n; ++i) {
        const int fd = ready[i];
        if (fd == wake_.fd()) continue;
        std::optional<context> ctx;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(fd);
          if (it != watched_.end()) ctx = it->second;
        }
        if (ctx) ctx->cancel();
      }
    }
  }

  socketWatch watch_;
  wakeEvent wake_;
  std::mutex mu_;
  std::map<int, context> watched_;
  std::jthread thread_;
};

struct httpServer::connection {
  uniqueFd socket;
  std::string head;  // the bytes read before the thread started
  std::jthread thread;
  std::atomic<bool> finished{false};
};

fallible<std::unique_ptr<httpServer>> httpServer::listenLoopback(httpLimits limits) {
  auto failed = [](const error& e) { return error::system(e.number(), "listen tcp 127.0.0.1:0"); };
  // Non-blocking: the loop of waiting heads accepts until none is left.
  auto fd = openSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!fd) return failed(fd.failure());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (auto e = bindSocket(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)) return failed(*e);
  if (auto e = listenOn(fd->get(), SOMAXCONN)) return failed(*e);
  auto port = localPort(fd->get());
  if (!port) return failed(port.failure());
  std::unique_ptr<httpServer> server(new httpServer);
  server->listener_ = std::move(*fd);
  server->port_ = *port;
  server->limits_ = limits;
  return server;
}

httpServer::~httpServer() { stop(); }

std::string httpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The connections that have not sent their first request head yet, in one
// loop with the listener: each is read as its bytes come, within the header
// time and the head limit, and only a connection with a whole head gets a
// thread and counts against the connection limit.
class httpServer::headWait {
 public:
  explicit headWait(httpServer& server) : server_(server) {}

  std::optional<error> run() {
    auto opened = socketWatch::open();
    if (!opened) return error::system(opened.failure().number(), "start the request head wait");
    watch_ = std::move(*opened);
    const int listener = server_.listener_.get();
    if (auto e = watch(listener)) return error::system(e->number(), "start the request head wait");
    int ready[socketWatchBatch];
    for (;;) {
      if (stopping()) return std::nullopt;
      auto n = watch_.wait(ready, timeout());
      if (!n) return error::system(n.failure().number(), "wait for connections");
      dropLate();
      for (std::size_t i = 0; i < *n; ++i) {
        const int fd = ready[i];
        if (fd != listener) {
          readHead(fd);
        } else if (auto e = acceptAll(listener)) {
          return stopping() ? std::nullopt : e;
        }
      }
    }
  }

 private:
  struct waiting {
    uniqueFd socket;
    std::string head;
    std::chrono::steady_clock::time_point until;
  };

  bool stopping() {
    std::lock_guard lock(server_.mu_);
    return server_.stopping_;
  }

  std::optional<error> watch(int fd) { return watch_.add(fd, EPOLLIN | EPOLLRDHUP); }

  // Until the oldest head is due, and at most half a second so a stop is
  // seen even if nothing wakes the wait.
  int timeout() const {
    constexpr int most = 500;
    if (queue_.empty()) return most;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.front().until -
                                                                      std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, most));
  }

  std::optional<error> acceptAll(int listener) {
    // A flood of connections waits for the next turn: the heads that came
    // meanwhile are read first.
    constexpr int perTurn = 64;
    for (int turn = 0; turn < perTurn; ++turn) {
      auto accepted = acceptOn(listener, SOCK_CLOEXEC);
      if (!accepted) {
        const int number = accepted.failure().number();
        if (number == EINTR || number == ECONNABORTED) return std::nullopt;
        if (number == EMFILE || number == ENFILE) {
          // Out of descriptors: the waiting heads give theirs back in time.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return std::nullopt;
        }
        return error::system(number, "accept");
      }
      if (!*accepted) return std::nullopt;  // none left this turn
      uniqueFd socket = std::move(*accepted);
      const int fd = socket.get();
      if (!ownConnection(fd)) continue;  // closed before it counts anywhere
      (void)setNoDelay(fd);
      if (queue_.size() >= server_.limits_.waitingHeads) drop(queue_.begin());
      if (watch(fd)) continue;  // never watched: closed at once
      queue_.push_back({std::move(socket), {}, std::chrono::steady_clock::now() + server_.limits_.header});
      byFd_[fd] = std::prev(queue_.end());
    }
    return std::nullopt;
  }

  // Whether the peer is a process of this engine's own user: the engine's
  // door is loopback, which every local user can reach.
  bool ownConnection(int fd) const {
    auto owner = loopbackPeerOwner(server_.port_, portOr0(peerPort(fd)));
    return owner && *owner == ::geteuid();
  }

  void readHead(int fd) {
    auto found = byFd_.find(fd);
    if (found == byFd_.end()) return;
    auto it = found->second;
    char chunk[16384];
    for (;;) {
      auto got = receiveSome(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got && !*got) return;  // the rest is still on its way
      if (!got || **got == 0) {
        drop(it);  // closed (or broken) before its head was whole
        return;
      }
      std::string& head = it->head;
      const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
      head.append(chunk, **got);
      // A head past its limit goes on too: the connection's own read refuses
      // it with a 400 and reads what the peer still sends before closing.
      const bool whole = head.find("\r\n\r\n", from) != std::string::npos;
      if (!whole && head.size() <= httpHeadLimit) continue;
      (void)watch_.remove(fd);
      uniqueFd socket = std::move(it->socket);
      std::string bytes = std::move(head);
      byFd_.erase(found);
      queue_.erase(it);
      server_.admit(std::move(socket), std::move(bytes));
      return;
    }
  }

  void dropLate() {
    const auto now = std::chrono::steady_clock::now();
    while (!queue_.empty() && queue_.front().until <= now) drop(queue_.begin());
  }

  void drop(std::list<waiting>::iterator it) {
    const int fd = it->socket.get();
    (void)watch_.remove(fd);
    byFd_.erase(fd);
    queue_.erase(it);
  }

  httpServer& server_;
  socketWatch watch_;
  std::list<waiting> queue_;  // oldest first: all wait the same time
  std::unordered_map<int, std::list<waiting>::iterator> byFd_;
};

std::optional<error> httpServer::serve(httpHandler handler) {
  handler_ = std::move(handler);
  try {
    hangups_ = std::make_unique<hangupWatch>();
  } catch (const std::system_error& e) {
    return error::system(e.code().value(), "start the connection watch");
  }
  headWait heads(*this);
  return heads.run();
}

void httpServer::admit(uniqueFd socket, std::string head) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  reap(false);
  if (connections_.size() >= limits_.connections) {
    refuse(std::move(socket));
    return;
  }
  auto c = std::make_shared<connection>();
  c->socket = std::move(socket);
  c->head = std::move(head);
  try {
    c->thread = std::jthread([this, c] {
      runConnection(c);
      c->finished = true;
    });
  } catch (const std::system_error&) {
    // No thread for it now: refused like one over the limit, and the engine goes on.
    refuse(std::move(c->socket));
    return;
  }
  connections_.push_back(c);
}

void httpServer::reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || (*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void httpServer::stop() {
  std::list<std::shared_ptr<connection>> all;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (listener_) (void)shutdownSocket(listener_.get(), SHUT_RDWR);
    for (auto& c : connections_)
      if (c->socket) (void)shutdownSocket(c->socket.get(), SHUT_RDWR);
    all.swap(connections_);
  }
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
  hangups_.reset();
}

void httpServer::runConnection(const std::shared_ptr<connection>& c) {
  const int fd = c->socket.get();
  const std::uint16_t ourPort = portOr0(localPort(fd)), theirPort = portOr0(peerPort(fd));
  fdStream stream(fd);
  boost::beast::flat_buffer buffer;
  // The first head was read while the connection waited with the others.
  buffer.commit(net::buffer_copy(buffer.prepare(c->head.size()), net::buffer(c->head)));
  c->head.clear();
  c->head.shrink_to_fit();
  bool first = true;
  for (;;) {
    // The header clock starts when the connection opens (first request) or
    // when the first byte of the next request arrives within the idle time.
    if (!first && buffer.size() == 0) {
      if (!stream.waitReadable(limits_.idle)) break;
    }
    first = false;
    stream.setDeadline(std::chrono::steady_clock::now() + limits_.header);

    http::request_parser<http::string_body> parser;
    parser.header_limit(httpHeadLimit);
    // The body limit is the handler's to set once it reads the body.
    parser.body_limit(boost::none);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec != net::error::eof && ec != boost::beast::error::timeout && ec != http::error::end_of_stream) {
        error_code ignored;
        stream.write_some(net::buffer(badRequest.data(), badRequest.size()), ignored);
      }
      break;
    }
    stream.setDeadline(std::nullopt);

    auto& h = parser.get();
    httpRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    req.version = h.version();
    for (const auto& field : h) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      std::string_view t = req.target;
      std::size_t q = t.find('?');
      auto decoded = percentDecode(t.substr(0, q), false);
      req.path = decoded ? *decoded : std::string(t.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    }
    req.ctx = context().withCancel();
    req.localPort = ourPort;
    req.peerPort = theirPort;

    bool hasBody = parser.content_length().value_or(0) > 0 || parser.chunked();
    bool bodyDone = !hasBody;
    bool bodyBroken = false;
    req.readBody = [&](std::size_t limit, std::string& out) -> bodyRead {
      if (bodyDone) {
        out = parser.get().body();
        return bodyRead::ok;
      }
      if (auto expect = req.header("Expect"); expect && ::strcasecmp(expect->c_str(), "100-continue") == 0) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ignored;
        stream.write_some(net::buffer(cont.data(), cont.size()), ignored);
      }
      // A length announced in the header is checked here, a chunked body as
      // it arrives, so an oversized body is never held in memory.
      if (auto announced = parser.content_length(); announced && *announced > limit) {
        bodyBroken = true;
        return bodyRead::tooLarge;
      }
      parser.body_limit(limit);
      error_code bec;
      stream.setGap(limits_.bodyGap);
      http::read(stream, buffer, parser, bec);
      stream.setGap(std::nullopt);
      stream.setDeadline(std::nullopt);
      if (bec == http::error::body_limit) {
        bodyBroken = true;
        return bodyRead::tooLarge;
      }
      if (bec) {
        bodyBroken = true;
        return bodyRead::failed;
      }
      bodyDone = true;
      out = std::move(parser.get().body());
      return bodyRead::ok;
    };

    hangups_->add(fd, req.ctx);
    httpAnswer answer = handler_(req);
    hangups_->remove(fd);
    req.ctx.cancel();  // the request is over: release anything still tied to it

    // An answer given before the body was read leaves the rest of the body on
    // the connection, so the connection cannot carry another request.
    bool close = answer.close || !bodyDone || bodyBroken || !parser.get().keep_alive();

    http::response<http::string_body> res;
    res.version(req.version);
    res.result(answer.status);
    for (auto& [k, v] : answer.headers) res.insert(k, v);
    const bool head = req.method == "HEAD";
    res.body() = std::move(answer.body);
    res.keep_alive(!close);
    res.prepare_payload();
    error_code wec;
    if (head) {
      http::response_serializer<http::string_body> sr(res);
      http::write_header(stream, sr, wec);
    } else {
      http::write(stream, res, wec);
    }
    if (wec || close) break;
  }
  (void)shutdownSocket(fd, SHUT_WR);
  // Let the peer read the last answer before the socket closes: a close with
  // unread data turns into a reset that can destroy the answer in flight, so
  // what the peer still sends (the rest of a refused body) is read and
  // dropped for a moment first.
  char sink[65536];
  auto until = std::chrono::steady_clock::now() + drainTime;
  std::size_t drained = 0;
  while (drained < drainLimit && std::chrono::steady_clock::now() < until) {
    auto ready = waitSocket(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (!ready || *ready != socketWait::ready) break;
    auto n = receiveSome(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (!n || n->value_or(0) == 0) break;
    drained += **n;
  }
  std::lock_guard lock(mu_);
  c->socket.reset();
}

httpAnswer plainText(unsigned status, std::string_view message) {
  httpAnswer a;
  a.status = status;
  a.set("Content-Type", "text/plain; charset=utf-8");
  a.body = std::string(message) + "\n";
  return a;
}

}  // namespace corvidel
