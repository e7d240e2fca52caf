// Progress of one long operation (a transfer, a copy between servers, an
// update plan): bytes and total, the operation's cancel function, the stop
// and stall marks, and the stall watchdog. The page reads it through
// `transfer-progress` while the operation's own request is still open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/records.hpp"

namespace corvidel {

// A tracked operation ends after this long at the latest.
inline constexpr std::chrono::hours transferMaxDuration{24};
// ... and is stopped when neither bytes nor activity changed for this long.
inline constexpr std::chrono::seconds transferStallTimeout{120};
// The speed is told once this long has passed since the first byte.
inline constexpr std::chrono::milliseconds progressSpeedAfter{250};
// A Stop waits at most this long for a publish already on its way: the
// server's answer to one round trip (an FTP rename and its look take a few),
// on a slow server. Past it the Stop goes through, and the outcome of the
// publish is told as unknown.
inline constexpr std::chrono::seconds stopHoldLimit{15};

// The limits a tracked operation runs with; tests shorten them.
struct transferLimits {
  std::chrono::milliseconds maxDuration = transferMaxDuration;
  std::chrono::milliseconds stall = transferStallTimeout;
};

// The contexts of one tracked operation: `bounded` ends it after its
// limits' longest run, `op` is its own (Stop cancels it, and callers may
// replace it with a derived one). Both are cancelled when the operation
// ends, so nothing started under them outlives it.
struct trackedContexts {
  trackedContexts(const context& parent, const transferLimits& limits)
      : bounded(parent.withTimeout(limits.maxDuration)), op(bounded.withCancel()) {}
  ~trackedContexts() {
    op.cancel();
    bounded.cancel();
  }
  trackedContexts(const trackedContexts&) = delete;
  trackedContexts& operator=(const trackedContexts&) = delete;

  context bounded;
  context op;
};

class transferProgress {
 public:
  using clock = std::chrono::steady_clock;

  transferProgress(std::string id, std::function<void()> cancel, bool plan = false)
      : id(std::move(id)), cancel(std::move(cancel)), plan(plan) {}

  const std::string id;               // the page's transfer id; the registry key
  const std::function<void()> cancel;  // cancels the operation's context
  const bool plan;                    // the operation is an update plan

  // The time source of the speed and of the stall watch; tests replace it
  // before the operation starts.
  std::function<clock::time_point()> now = [] { return clock::now(); };
  // The watchdog's wait for its next tick: true once the context ended. Tests
  // pair it with `now` to let hours pass at once.
  std::function<bool(const context&, std::chrono::milliseconds)> sleep =
      [](const context& ctx, std::chrono::milliseconds d) { return ctx.waitFor(d); };

  void setTotal(std::uint64_t total);  // ignored for an aggregate
  void add(std::int64_t n);            // n ≤ 0 is ignored
  void resumeFrom(std::uint64_t offset);
  void touch();
  void setVerifying(bool on);
  void setTreeTotal(std::optional<std::uint64_t> total);
  void relayPhase(std::string phase, int step, std::uint64_t total);

  // Marks the stop the user asked for and cancels the operation, at once or,
  // while a hold is on, once the last hold ends.
  void stop();
  bool cancelled() const;
  bool stalled() const;
  // Holds a Stop back while a step that cannot be taken back is on its way
  // (an upload's publish), so that its answer, not the Stop, decides what
  // the operation did: a Stop meanwhile is marked at once and cancels when
  // the last hold ends, or `stopHoldLimit` after it came (the watchdog sees
  // to that). False, with nothing held, when a Stop came first: the step
  // must not start. A stall or the time limit is never held back.
  [[nodiscard]] bool holdStop();
  void releaseStop();

  // bytes + activity: the watchdog's measure of life.
  std::uint64_t marker() const;
  progressSnapshot snapshot() const;

  // The stall watchdog: cancels the operation (and marks it stalled unless a
  // stop came first) at the first tick at least `limit` after the last
  // observed change of `marker`; returns when the context ends. It also
  // ends a Stop held back for longer than `stopHoldLimit`.
  void watch(const context& ctx, std::chrono::milliseconds limit);

 private:
  void cancelOnce();  // under mu_
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool stalled_ = false;
  bool cancelSent_ = false;  // `cancel` was called
  int stopHolds_ = 0;
  clock::time_point stopHeldSince_;  // when a Stop came during a hold
  std::uint64_t activity_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<clock::time_point> started_;
  bool aggregate_ = false;
  std::uint64_t resumed_ = 0;
  bool verifying_ = false;
  std::string phase_;
  int step_ = 0, steps_ = 0;
  bool fixedTotal_ = false;
};

// Holds the progress's Stop back for its own life (transferProgress::holdStop);
// a missing progress holds nothing.
class stopHold {
 public:
  explicit stopHold(transferProgress* p) : held_(p && p->holdStop() ? p : nullptr), refused_(p && !held_) {}
  ~stopHold() {
    if (held_) held_->releaseStop();
  }
  stopHold(const stopHold&) = delete;
  stopHold& operator=(const stopHold&) = delete;
  // A Stop came first: the step must not start.
  bool refused() const { return refused_; }

 private:
  transferProgress* held_;
  bool refused_;
};

// A duration in words for messages: "2 minutes", "24 hours", "1 second", "500ms".
std::string describeDuration(std::chrono::nanoseconds d);

// The running operations, by their progress records. A record found here
// stays alive while the finder holds it, even when its operation ends.
class activeTransfers {
 public:
  // False when another running progress has the same non-empty id.
  bool add(const std::shared_ptr<transferProgress>& p);
  void remove(const std::shared_ptr<transferProgress>& p);
  // None for an empty id.
  std::shared_ptr<transferProgress> find(const std::string& id);

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<transferProgress>> entries_;
};

}  // namespace corvidel
