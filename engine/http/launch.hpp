// The one-time launch link that opens the page in the default browser: a
// code valid for a short time and usable once, exchanged for the API token.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/problem.hpp"

namespace corvidel {

class launchCode {
 public:
  using clockFn = std::function<std::chrono::system_clock::time_point()>;

  explicit launchCode(clockFn now = nullptr) : now_(std::move(now)) {}

  // Draws a new code valid for `ttl`, replacing any outstanding one.
  fallible<std::string> issue(std::chrono::seconds ttl);
  // True for the outstanding code before its expiry; a matching code is used
  // up whether or not it expired, a wrong one leaves the code in place.
  bool redeem(std::string_view offered);

 private:
  std::chrono::system_clock::time_point clock() const;

  std::mutex mu_;
  std::string code_;  // empty when no code is outstanding
  std::chrono::system_clock::time_point expires_;
  clockFn now_;
};

// Compares two texts in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The page the browser is opened on: a new file of ours alone (mode 0600) in
// `folder`, that sends the browser on to `address` (the launch link with its
// code). The browser gets the file's path, so the code never stands on a
// command line, which every local user can read. The path of the file.
fallible<std::string> writeLaunchPage(const std::string& folder, const std::string& address);

}  // namespace corvidel
