// The one-time launch link that opens the page in the default browser: a
// code valid for a short time and usable once, exchanged for the API token.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/problem.hpp"

namespace corvidel {

struct http_request;
struct http_answer;
struct app;

class launchCode {
 public:
  using clock_fn = std::function<std::chrono::system_clock::time_point()>;

  explicit launchCode(clock_fn now = nullptr) : now_(std::move(now)) {}

  // Draws a new code valid for `ttl`, replacing any outstanding one.
  fallible<std::string> issue(std::chrono::seconds ttl);
  // True for the outstanding code before its expiry; a matching code is used
  // up whether or not it expired, a wrong one leaves the code in place.
  bool redeem(std::string_view offered);

 private:
  std::chrono::system_clock::time_point clock() const;

  std::mutex mu;
  std::string code;  // empty when no code is outstanding
  std::chrono::system_clock::time_point expires;
  clock_fn now_;
};

// Compares two texts in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// GET /launch.
http_answer serveLaunch(app& a, const http_request& req);

}  // namespace corvidel
