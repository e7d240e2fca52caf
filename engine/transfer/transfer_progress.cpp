/*
 * Counts an operation's bytes and activity, and settles when its `cancel` runs. The working side
 * reports through calls such as `add` and `touch`, a reader takes snapshots, and `watch` loops
 * until the context ends or the work stalls. One mutex guards this state, so the three may run on
 * different threads. A Stop cancels at once, on the last `releaseStop`, or from `watch` when a
 * hold lasts too long; `cancelSent_` keeps these paths from cancelling twice.
 */
#include "transfer/transfer_progress.hpp"

#include <algorithm>
#include <cstdio>

namespace corvidel {

namespace {

// The watchdog's tick: an eighth of its limit, within these bounds.
constexpr std::chrono::milliseconds watchTickLeast{5};
constexpr std::chrono::milliseconds watchTickMost{5000};

std::string counted(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// "1.5" for 1500 thousandths: the fraction without trailing zeros.
std::string decimal(long long whole, long long thousandths) {
  std::string out = std::to_string(whole);
  if (thousandths == 0) return out;
  char frac[8];
  // The padding keeps leading zeros: 1 and 5 give "1.005", not "1.5".
  std::snprintf(frac, sizeof frac, "%03lld", thousandths);
  std::string f = frac;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

void transferProgress::setTotal(std::uint64_t total) {
  std::lock_guard lock(mu_);
  // One file's size must not replace the total of a whole tree.
  if (!aggregate_) total_ = total;
}

void transferProgress::add(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  if (!started_) started_ = now();
  bytes_ += static_cast<std::uint64_t>(n);
}

void transferProgress::resumeFrom(std::uint64_t offset) {
  std::lock_guard lock(mu_);
  if (aggregate_) return;
  // Both take the offset so that the speed counts only bytes moved since; the clock restarts at
  // the next `add`.
  bytes_ = resumed_ = offset;
  started_.reset();
  ++activity_;
}

void transferProgress::touch() {
  std::lock_guard lock(mu_);
  ++activity_;
}

void transferProgress::setVerifying(bool on) {
  std::lock_guard lock(mu_);
  verifying_ = on;
  ++activity_;
}

void transferProgress::setTreeTotal(std::optional<std::uint64_t> total) {
  std::lock_guard lock(mu_);
  aggregate_ = true;
  // A total set by relayPhase wins over a later tree total.
  if (!fixedTotal_) total_ = total;
}

void transferProgress::relayPhase(std::string phase, int step, std::uint64_t total) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
  step_ = step;
  steps_ = 2;
  aggregate_ = true;
  fixedTotal_ = true;
  total_ = total;
  ++activity_;
}

void transferProgress::cancelOnce() {
  // Runs `cancel` with `mu_` held, so the callback must not call back into this object's locking
  // methods.
  if (cancelSent_) return;
  cancelSent_ = true;
  if (cancel) cancel();
}

void transferProgress::stop() {
  std::lock_guard lock(mu_);
  // Only the first Stop sets the time, so repeated ones cannot extend the hold.
  if (!cancelled_ && stopHolds_ > 0) stopHeldSince_ = now();
  cancelled_ = true;
  if (stopHolds_ == 0) cancelOnce();
}

bool transferProgress::holdStop() {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  ++stopHolds_;
  return true;
}

void transferProgress::releaseStop() {
  std::lock_guard lock(mu_);
  if (stopHolds_ > 0 && --stopHolds_ == 0 && cancelled_) cancelOnce();
}

bool transferProgress::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool transferProgress::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

std::uint64_t transferProgress::marker() const {
  std::lock_guard lock(mu_);
  return bytes_ + activity_;
}

progressSnapshot transferProgress::snapshot() const {
  std::lock_guard lock(mu_);
  progressSnapshot s;
  s.bytes = static_cast<std::int64_t>(bytes_);
  if (total_) s.total = static_cast<std::int64_t>(*total_);
  if (started_) {
    std::chrono::duration<double> elapsed = now() - *started_;
    // Resumed at 1000 and now at 3000 bytes after 2 seconds, the speed is 1000 per second.
    if (elapsed >= progressSpeedAfter)
      s.bytesPerSecond = static_cast<std::int64_t>(static_cast<double>(bytes_ - resumed_) /
                                                   elapsed.count());
  }
  s.resumed = static_cast<std::int64_t>(resumed_);
  s.verifying = verifying_;
  s.phase = phase_;
  s.step = step_;
  s.steps = steps_;
  return s;
}

void transferProgress::watch(const context& ctx, std::chrono::milliseconds limit) {
  // A limit of 120 seconds gives 15, cut to 5 seconds.
  const auto tick = std::clamp(limit / 8, watchTickLeast, watchTickMost);
  std::uint64_t last = marker();
  auto quietSince = now();
  for (;;) {
    if (sleep(ctx, tick)) return;
    {
      std::lock_guard lock(mu_);
      // Cancelled but not sent means a Stop still waits on a hold. The lock must end before
      // `marker` takes it again.
      if (cancelled_ && !cancelSent_ && now() - stopHeldSince_ >= stopHoldLimit) cancelOnce();
    }
    std::uint64_t mark = marker();
    if (mark != last) {
      last = mark;
      quietSince = now();
      continue;
    }
    if (now() - quietSince < limit) continue;
    std::lock_guard lock(mu_);
    // A stall cancels even during a hold; an earlier Stop keeps its own mark.
    if (!cancelled_) stalled_ = true;
    cancelSent_ = true;
    if (cancel) cancel();
    return;
  }
}

std::string describeDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  // Only exact multiples use the larger unit: 90 minutes stays "90 minutes". Zero is excluded
  // because it divides evenly.
  if (ns != 0 && ns % duration_cast<nanoseconds>(hours(1)).count() == 0)
    return counted(duration_cast<hours>(d).count(), "hour");
  if (ns != 0 && ns % duration_cast<nanoseconds>(minutes(1)).count() == 0)
    return counted(duration_cast<minutes>(d).count(), "minute");
  if (d < seconds(1) && d > -seconds(1)) {
    if (ns == 0) return "0s";
    const long long mag = ns < 0 ? -ns : ns;
    const std::string sign = ns < 0 ? "-" : "";
    if (mag < 1000) return sign + std::to_string(mag) + "ns";
    if (mag < 1000000) return sign + decimal(mag / 1000, mag % 1000) + "\u00b5s";
    return sign + decimal(mag / 1000000, (mag % 1000000) / 1000) + "ms";
  }
  // Rounds to the nearest second, halves away from zero, as the cast alone truncates: 1.5 seconds
  // gives "2 seconds".
  return counted(duration_cast<seconds>(d + (d.count() < 0 ? -milliseconds(500) : milliseconds(500)))
                     .count(),
                 "second");
}

bool activeTransfers::add(const std::shared_ptr<transferProgress>& p) {
  std::lock_guard lock(mu_);
  // Operations without an id may run side by side, which is why `find` refuses an empty one.
  if (!p->id.empty()) {
    for (const auto& other : entries_)
      if (other->id == p->id) return false;
  }
  entries_.insert(p);
  return true;
}

void activeTransfers::remove(const std::shared_ptr<transferProgress>& p) {
  std::lock_guard lock(mu_);
  // Erases by pointer, so removing a refused duplicate leaves the running entry with that id in
  // place.
  entries_.erase(p);
}

std::shared_ptr<transferProgress> activeTransfers::find(const std::string& id) {
  if (id.empty()) return nullptr;
  std::lock_guard lock(mu_);
  for (const auto& p : entries_)
    if (p->id == id) return p;
  return nullptr;
}

}  // namespace corvidel
