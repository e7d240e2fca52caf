// The engine's HTTP/1.1 server on the loopback interface: one thread per
// connection, a request header within 5 seconds, idle keep-alive connections
// closed after 30 seconds, and no limit on how long a body read or an answer
// takes (a transfer request stays open as long as the transfer runs).
//
// While a handler runs, the server watches the connection: when the page
// closes it, the request's context is cancelled at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/ascii.hpp"  // percentDecode
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// At most this many connections are served at once; one more is answered
// 503 and closed. A page keeps a few connections (browsers open at most six
// per host, the shell's web view as many), each running transfer one more:
// far below this, while a local program that opens connections without end
// cannot exhaust the engine's threads.
inline constexpr std::size_t httpConnectionLimit = 128;

// A connection that has not yet sent its request head waits in one loop with
// the others, not in a thread: at most this many at once, the oldest dropped
// for a new one, so connections that never finish a header cannot keep the
// page's requests out.
inline constexpr std::size_t httpWaitingHeadLimit = 256;
// A request head (request line and header fields) larger than this is
// refused; a browser's are a few KiB.
inline constexpr std::size_t httpHeadLimit = 64 * 1024;

// Timing rules of the server; tests shorten them.
struct httpLimits {
  std::chrono::milliseconds header{5000};   // from the first byte wait to the end of the header
  std::chrono::milliseconds idle{30000};    // between requests on a kept-alive connection
  // Between two pieces of a request body: a body that stops arriving ends
  // its connection instead of holding a thread for ever. An answer may still
  // take as long as its work does.
  std::chrono::milliseconds bodyGap{30000};
  std::size_t connections = httpConnectionLimit;
  std::size_t waitingHeads = httpWaitingHeadLimit;
};

enum class bodyRead { ok, tooLarge, failed };

// One request as the handler sees it. The body is not read until the handler
// asks for it, so a refusal can be sent without reading it.
struct httpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?", percent-decoded
  std::string query;   // after "?", raw
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  context ctx;  // ends when the page abandons the request
  // The connection's two loopback ports: ours and the peer's.
  std::uint16_t localPort = 0;
  std::uint16_t peerPort = 0;

  // The value of the first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ("" when absent).
  std::string queryValue(std::string_view name) const;

  // Reads the whole body through a limiter of `limit` bytes.
  std::function<bodyRead(std::size_t limit, std::string& body)> readBody;
};

struct httpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this answer

  void set(std::string_view name, std::string value);
  const std::string* find(std::string_view name) const;
};

using httpHandler = std::function<httpAnswer(httpRequest&)>;

// A plain-text answer: the message and a newline.
httpAnswer plainText(unsigned status, std::string_view message);

class httpServer {
 public:
  // Opens a TCP listener on 127.0.0.1 with a port the system chooses.
  static fallible<std::unique_ptr<httpServer>> listenLoopback(httpLimits limits = {});
  ~httpServer();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:" and the port.
  std::string address() const;

  // Serves until stop() is called or accepting fails; the error, if any.
  // Only connections of this process's own user are served: another local
  // user's are closed as they are accepted, before they count against any
  // limit.
  [[nodiscard]] std::optional<error> serve(httpHandler handler);
  // Stops accepting, closes every connection and waits for their threads.
  void stop();

 private:
  struct connection;
  class hangupWatch;
  class headWait;

  httpServer() = default;
  // Gives a connection whose first request head has arrived (in `head`,
  // perhaps with more after it) its own thread, or refuses it over the limit.
  void admit(uniqueFd socket, std::string head);
  void runConnection(const std::shared_ptr<connection>& c);
  void reap(bool all);

  uniqueFd listener_;
  std::uint16_t port_ = 0;
  httpLimits limits_;
  httpHandler handler_;
  std::unique_ptr<hangupWatch> hangups_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::shared_ptr<connection>> connections_;
};

}  // namespace corvidel
