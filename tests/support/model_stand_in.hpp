// The stand-in for a local model service (tests/peers/model_server.py): the
// two endpoints of the Ollama HTTP API answered from a table, on a free
// loopback port, with every request it received readable by the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json_fields.hpp"
#include "system/child_process.hpp"

namespace corvidel::testing {

class modelStandIn {
 public:
  // Debian's python3 runs it.
  static bool available();

  modelStandIn();
  ~modelStandIn();
  modelStandIn(const modelStandIn&) = delete;
  modelStandIn& operator=(const modelStandIn&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // What GET /api/tags answers from now on: "many", "empty", "broken",
  // "huge" or "error".
  void scene(const std::string& name);
  // Every request received so far ({method, path, headers, body}), and
  // forgetting them.
  json recorded();
  void clear();
  // Waits (bounded) until a request for this path has been received.
  bool waitFor(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body = {});

  childProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace corvidel::testing
