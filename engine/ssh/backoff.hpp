// Reconnect back-off: hosting providers block an address after repeated
// failed connection or sign-in attempts, so after a failure the same server
// is not tried again for a while (15 s, doubling up to 2 minutes), and any
// attempt meanwhile is answered at once without starting a process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"

namespace corvidel {

inline constexpr std::chrono::seconds backoffFirstWait{15};
inline constexpr std::chrono::seconds backoffLongestWait{120};

class connectionBackoff {
 public:
  using clock = std::chrono::steady_clock;

  // `RECONNECT_PAUSED` while the endpoint waits; nothing otherwise.
  [[nodiscard]] std::optional<problem> paused(const std::string& endpoint);
  // Charges one failure: the first waits 15 s, each further one twice the
  // last wait, at most 120 s.
  void failed(const std::string& endpoint);
  // Charges the failure of an attempt when it tells of the network or the
  // account (chargesBackoff) and its caller did not give the attempt up: an
  // abandoned attempt (the page closed its request) says nothing about the
  // server, and the next connection would wait for nothing.
  void failedAttempt(const std::string& endpoint, const problem& why, const context& attempt);
  // A good session forgets the endpoint.
  void succeeded(const std::string& endpoint);

  clock::time_point now() const { return clock_ ? clock_() : clock::now(); }
  // Replaces the time source (tests).
  void setClock(std::function<clock::time_point()> fn) { clock_ = std::move(fn); }

 private:
  struct state {
    clock::time_point until;
    clock::duration wait{};
  };
  std::mutex mu_;
  std::map<std::string, state> state_;
  std::function<clock::time_point()> clock_;
};

// Codes of failures that say something about the network or the account,
// and so are charged in the back-off.
bool chargesBackoff(const problem& p);

}  // namespace corvidel
