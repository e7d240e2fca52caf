// The stand-in for the hosted assistant service (tests/peers/ai_cloud_server.py):
// HTTPS on free loopback ports with certificates it made at start, replies
// from a script the test sets, and every connection it saw readable by the
// test, with whether any HTTP byte came over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_fields.hpp"
#include "system/child_process.hpp"

namespace corvidel::testing {

class aiCloudStandIn {
 public:
  // Debian's python3 with its cryptography module runs it.
  static bool available();

  aiCloudStandIn();
  ~aiCloudStandIn();
  aiCloudStandIn(const aiCloudStandIn&) = delete;
  aiCloudStandIn& operator=(const aiCloudStandIn&) = delete;

  bool started() const { return port_ != 0; }
  // The listener with key A (TLS 1.2 and 1.3), the one with key B, and the
  // one with key A that speaks TLS 1.2 at most.
  std::uint16_t port() const { return port_; }
  std::uint16_t otherPort() const { return otherPort_; }
  std::uint16_t tls12Port() const { return tls12Port_; }
  // The base64 SHA-256 of key A's and key B's SubjectPublicKeyInfo.
  const std::string& pin() const { return pin_; }
  const std::string& otherPin() const { return otherPin_; }
  std::string base(std::uint16_t port) const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string base() const { return base(port_); }

  // The replies of the next requests of a path, one each, the last kept:
  // {status, headers: [[name, value]], chunks: [text], delayMs, headerDelayMs, hold}.
  void script(const std::string& path, const json& replies);
  // An event stream reply of 200 made of these chunks.
  static json stream(const std::vector<std::string>& chunks, double holdSeconds = 0);
  // A reply of this status with one JSON body.
  static json reply(int status, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Default replies again, nothing recorded.
  void reset();
  // Every connection so far: {listener, handshake, httpBytes, method, path, headers, body}.
  json recorded();
  // Waits (bounded) until a request for this path has been received.
  bool waitFor(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body = {});

  childProcess child_;
  std::uint16_t port_ = 0, otherPort_ = 0, tls12Port_ = 0, controlPort_ = 0;
  std::string pin_, otherPin_;
};

}  // namespace corvidel::testing
