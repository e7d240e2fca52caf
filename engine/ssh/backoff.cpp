#include "ssh/backoff.hpp"

#include <algorithm>

namespace corvidel {

std::optional<problem> connectionBackoff::paused(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = state_.find(endpoint);
  if (it == state_.end()) return std::nullopt;
  auto left = it->second.until - now();
  if (left <= clock::duration::zero()) return std::nullopt;
  // Whole seconds, halves rounded up, at least 1: 14.5 s reads 15 s, 0.3 s reads 1 s.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  long long seconds = std::max<long long>(1, (ms + 500) / 1000);
  return issue("Reach server", "RECONNECT_PAUSED", "Waiting before connecting again",
               "The last attempt to connect or sign in failed. Corvidel waits " +
                   std::to_string(seconds) +
                   " s before the next attempt, so your host does not block your address for "
                   "repeated attempts.");
}

void connectionBackoff::failed(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = state_.find(endpoint);
  clock::duration wait = backoffFirstWait;
  // A pause that has passed keeps its last wait, so failures without a good
  // session in between go on doubling.
  if (it != state_.end() && it->second.wait > clock::duration::zero())
    wait = std::min<clock::duration>(it->second.wait * 2, backoffLongestWait);
  state_[endpoint] = state{now() + wait, wait};
}

void connectionBackoff::failedAttempt(const std::string& endpoint, const problem& why, const context& attempt) {
  auto ended = attempt.err();
  if (!chargesBackoff(why) || (ended && ended->type() == error::kind::cancelled)) return;
  failed(endpoint);
}

void connectionBackoff::succeeded(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  state_.erase(endpoint);
}

bool chargesBackoff(const problem& p) {
  return p.code == "UNREACHABLE" || p.code == "CONNECTION_CLOSED" || p.code == "LOGIN_REJECTED";
}

}  // namespace corvidel
