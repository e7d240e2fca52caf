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

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// Timing rules of the server; tests shorten them.
struct http_limits {
  std::chrono::milliseconds header{5000};  // from the first byte wait to the end of the header
  std::chrono::milliseconds idle{30000};   // between requests on a kept-alive connection
};

enum class body_read { ok, too_large, failed };

// One request as the handler sees it. The body is not read until the handler
// asks for it, so a refusal can be sent without reading it.
struct http_request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?", percent-decoded
  std::string query;   // after "?", raw
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  context ctx;  // ends when the page abandons the request

  // The value of the first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ("" when absent).
  std::string queryValue(std::string_view name) const;

  // Reads the whole body through a limiter of `limit` bytes.
  std::function<body_read(std::size_t limit, std::string& body)> readBody;
};

struct http_answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this answer

  void set(std::string_view name, std::string value);
  const std::string* find(std::string_view name) const;
};

using http_handler = std::function<http_answer(http_request&)>;

class httpServer {
 public:
  // Opens a TCP listener on 127.0.0.1 with a port the system chooses.
  static fallible<std::unique_ptr<httpServer>> listenLoopback(http_limits limits = {});
  ~httpServer();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:" and the port.
  std::string address() const;

  // Serves until stop() is called or accepting fails; the error, if any.
  std::optional<error> serve(http_handler handler);
  // Stops accepting, closes every connection and waits for their threads.
  void stop();

 private:
  struct connection;
  class hangup_watch;

  httpServer() = default;
  void runConnection(const std::shared_ptr<connection>& c);
  void reap(bool all);

  unique_fd listener_;
  std::uint16_t port_ = 0;
  http_limits limits_;
  http_handler handler_;
  std::unique_ptr<hangup_watch> hangups_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::shared_ptr<connection>> connections_;
};

}  // namespace corvidel
