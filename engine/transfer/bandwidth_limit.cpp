/*
 * Paces uploads and downloads with one token bucket per direction, guarded together with the
 * settings by one mutex. A wait refills its bucket from the time passed, then takes the bytes or
 * sleeps and tries again. Replacing the settings resets both buckets and raises a counter that
 * ends those sleeps. Settings pass the same check whether loaded from the data folder or newly
 * requested, and a new limit is stored before it takes effect.
 */
#include "transfer/bandwidth_limit.hpp"

#include <algorithm>
#include <ctime>

#include "store/settings.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

constexpr std::string_view limitStage = "Speed limit";

// Zero means unlimited; 1 to 7 and negative speeds are refused.
bool validSpeed(std::int64_t kbps) { return kbps == 0 || (kbps >= bandwidthMinKBps && kbps <= bandwidthMaxKBps); }

int minutesOfDay(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_hour * 60 + local.tm_min;
}

std::size_t index(transferDirection d) { return d == transferDirection::upload ? 0 : 1; }

}  // namespace

std::optional<int> parseClock(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Exactly five characters, so "8:00" is refused while "08:30" gives 510.
  if (text.size() != 5 || text[2] != ':' || !digit(text[0]) || !digit(text[1]) || !digit(text[3]) ||
      !digit(text[4]))
    return std::nullopt;
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::optional<problem> validBandwidth(const bandwidthSettings& s) {
  if (!validSpeed(s.uploadKBps) || !validSpeed(s.downloadKBps))
    return issue(std::string(limitStage), "BANDWIDTH_INVALID", "Enter a speed from 8 KB/s to 1,000,000 KB/s",
                 "Use 0 or turn the limit off for full speed.");
  if (s.scheduleStart.empty() && s.scheduleEnd.empty()) return std::nullopt;
  auto start = parseClock(s.scheduleStart);
  auto end = parseClock(s.scheduleEnd);
  // With only one time set, the empty one fails to parse and is refused here too.
  if (!start || !end || *start == *end)
    return issue(std::string(limitStage), "BANDWIDTH_SCHEDULE_INVALID", "Enter a start and an end time",
                 "Use two different times as HH:MM, for example 08:00 to 18:00, or leave both empty to "
                 "limit all day.");
  return std::nullopt;
}

bool inBandwidthWindow(const bandwidthSettings& s, std::chrono::system_clock::time_point now) {
  auto start = parseClock(s.scheduleStart);
  auto end = parseClock(s.scheduleEnd);
  if (!start || !end) return true;
  const int m = minutesOfDay(now);
  if (*start < *end) return *start <= m && m < *end;
  // 22:00 to 06:00 is 1320 to 360: 23:30 (1410) passes the first test, 05:59 (359) the second, and
  // 06:00 neither.
  return m >= *start || m < *end;  // over midnight
}

bandwidthLimiter::bandwidthLimiter(bandwidthSettings s, clockFn clock) : clock_(std::move(clock)), settings_(std::move(s)) {
  settings_.active = false;
}

void bandwidthLimiter::set(bandwidthSettings s) {
  {
    std::lock_guard lock(mu_);
    s.active = false;
    settings_ = std::move(s);
    // Neither credit nor debt from the old rate carries over; refilling starts again at the next
    // wait.
    buckets_[0] = {};
    buckets_[1] = {};
    ++generation_;
  }
  changedCv_.notify_all();
}

// The caller holds mu_. A result of 0 means no limit, not a stop; 8 KB/s gives 8192 bytes per
// second.
double bandwidthLimiter::rateLocked(transferDirection d, std::chrono::system_clock::time_point now) const {
  const std::int64_t kbps = d == transferDirection::upload ? settings_.uploadKBps : settings_.downloadKBps;
  if (kbps <= 0 || !inBandwidthWindow(settings_, now)) return 0;
  return static_cast<double>(kbps) * 1024.0;
}

double bandwidthLimiter::rate(transferDirection d) const {
  std::lock_guard lock(mu_);
  return rateLocked(d, clock_());
}

bandwidthSettings bandwidthLimiter::current() const {
  std::lock_guard lock(mu_);
  bandwidthSettings s = settings_;
  const auto now = clock_();
  s.active = rateLocked(transferDirection::upload, now) > 0 || rateLocked(transferDirection::download, now) > 0;
  return s;
}

std::optional<error> bandwidthLimiter::wait(const context& ctx, transferDirection d, std::size_t bytes,
                                            transferProgress* progress) {
  if (bytes == 0) return std::nullopt;
  context::hook woken;  // registered before the first sleep
  bool hooked = false;
  const double n = static_cast<double>(bytes);
  for (;;) {
    if (auto e = ctx.err()) return e;
    std::unique_lock lock(mu_);
    const auto now = clock_();
    const double rate = rateLocked(d, now);
    if (rate <= 0) return std::nullopt;
    tokenBucket& b = buckets_[index(d)];
    // A fresh bucket starts empty, so even the first limited block waits.
    if (!b.last) b.last = now;
    const double burst = bandwidthBurstSeconds * rate;
    // The wall clock can be set back; that counts as no time passed instead of taking tokens away.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - *b.last).count());
    b.tokens = std::min(burst, b.tokens + rate * elapsed);
    b.last = now;
    // A block larger than the burst could never gather its full size, so a full bucket is enough.
    // At 100 KB/s the burst is 20480 bytes: from empty, a 32768-byte block passes after 0.2 s and
    // leaves a debt of 12288, so the next one waits 0.32 s, its size at that rate.
    const double need = std::min(n, burst);
    if (b.tokens >= need) {
      b.tokens -= n;  // the whole block: a large one leaves the bucket in debt
      return std::nullopt;
    }
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>((need - b.tokens) / rate));
    pause = std::min<std::chrono::nanoseconds>(pause, bandwidthMaxSleep);
    // The touch after each sleep reports the wait as activity, so a sleep must end well within the
    // stall timeout.
    if (progress) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::nanoseconds(transferStallTimeout) / 4);
    pause = std::max<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(1));
    if (!hooked) {
      // A stop wakes the sleeper as a change of the limit does.
      lock.unlock();
      // The callback locks mu_, so the hook is registered with it released; the loop then
      // recomputes everything, since the limit may have changed meanwhile.
      woken = ctx.onDone([this] {
        // Holding mu_ keeps the notify from falling between the sleeper's test of ctx.done() and
        // its sleep.
        std::lock_guard relock(mu_);
        changedCv_.notify_all();
      });
      hooked = true;
      continue;
    }
    if (sleepHook) {
      lock.unlock();
      sleepHook(pause);
    } else {
      // Read under the same lock as the rate, so a change made since then cannot be missed.
      const std::uint64_t seen = generation_;
      changedCv_.wait_for(lock, pause, [&] { return generation_ != seen || ctx.done(); });
      lock.unlock();
    }
    if (progress) progress->touch();
  }
}

std::unique_ptr<bandwidthLimiter> loadBandwidthLimiter(const std::string& dataFolder) {
  bandwidthSettings s;
  storedBandwidth stored;
  if (!dataFolder.empty() && !readSettingsKey(dataFolder, bandwidthSettingsKey, stored)) {
    s.uploadKBps = stored.uploadKBps;
    s.downloadKBps = stored.downloadKBps;
    s.scheduleStart = stored.scheduleStart;
    s.scheduleEnd = stored.scheduleEnd;
    if (validBandwidth(s)) s = {};  // edited by hand into something unusable: no limit
  }
  return std::make_unique<bandwidthLimiter>(s);
}

std::shared_ptr<bandwidthScope> bandwidthScopeFor(bandwidthLimiter& limiter, transferProgress& progress) {
  auto scope = std::make_shared<bandwidthScope>();
  // Captures references: the limiter and the progress must outlive the scope.
  scope->wait = [&limiter, &progress](const context& ctx, transferDirection d, std::size_t bytes) {
    return limiter.wait(ctx, d, bytes, &progress);
  };
  return scope;
}

std::shared_ptr<bandwidthScope> bandwidthScopeFor(bandwidthLimiter& limiter) {
  auto scope = std::make_shared<bandwidthScope>();
  scope->wait = [&limiter](const context& ctx, transferDirection d, std::size_t bytes) {
    return limiter.wait(ctx, d, bytes, nullptr);
  };
  return scope;
}

result<bandwidthSettings> setBandwidth(bandwidthLimiter& limiter, const std::string& dataFolder,
                                       bandwidthSettings wanted) {
  if (auto p = validBandwidth(wanted)) return *p;
  // A lock apart from mu_, so waiting transfers are not held up by the write to disk.
  std::lock_guard lock(limiter.saving);
  storedBandwidth stored{wanted.uploadKBps, wanted.downloadKBps, wanted.scheduleStart, wanted.scheduleEnd};
  const problem notSaved = issue(std::string(limitStage), "SETTINGS_STORE", "The speed limit could not be saved",
                                 "Check access to Corvidel's settings folder, then try again.");
  if (dataFolder.empty()) return notSaved;
  // A failed write returns before set, so the old limit stays in force.
  if (auto e = writeSettingsKey(dataFolder, bandwidthSettingsKey, stored)) return withStoreCause(notSaved, *e);
  limiter.set(wanted);
  return limiter.current();
}

}  // namespace corvidel
