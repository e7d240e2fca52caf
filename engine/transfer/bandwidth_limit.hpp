// The engine-wide speed limit: one upload and one download rate shared by
// every transfer of the process, optionally only during a daily period of
// local time. Transfers wait for tokens before each block; a change of the
// limit wakes every waiter so that it takes the new rate at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bandwidth.hpp"
#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

class transferProgress;

// Speeds are in KB/s of 1024 bytes; 0 is no limit.
inline constexpr std::int64_t bandwidthMinKBps = 8;
inline constexpr std::int64_t bandwidthMaxKBps = 1'000'000;
// A fifth of a second of traffic may pass at once.
inline constexpr double bandwidthBurstSeconds = 0.2;
// Sleeps are short so that a raised limit or a stop is noticed quickly.
inline constexpr std::chrono::milliseconds bandwidthMaxSleep{100};

inline constexpr std::string_view bandwidthSettingsKey = "bandwidth";

struct bandwidthSettings {
  std::int64_t uploadKBps = 0;
  std::int64_t downloadKBps = 0;
  std::string scheduleStart;  // "HH:MM" local time; left out when empty
  std::string scheduleEnd;
  bool active = false;  // replies only: a limit applies now

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("uploadKBps", &bandwidthSettings::uploadKBps),
                     jf::always("downloadKBps", &bandwidthSettings::downloadKBps),
                     jf::field("scheduleStart", &bandwidthSettings::scheduleStart),
                     jf::field("scheduleEnd", &bandwidthSettings::scheduleEnd),
                     jf::always("active", &bandwidthSettings::active));
  }
};

// The stored form: never `active`.
struct storedBandwidth {
  std::int64_t uploadKBps = 0;
  std::int64_t downloadKBps = 0;
  std::string scheduleStart;
  std::string scheduleEnd;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("uploadKBps", &storedBandwidth::uploadKBps),
                     jf::always("downloadKBps", &storedBandwidth::downloadKBps),
                     jf::field("scheduleStart", &storedBandwidth::scheduleStart),
                     jf::field("scheduleEnd", &storedBandwidth::scheduleEnd));
  }
};

// Minutes since midnight of "HH:MM", or nothing.
std::optional<int> parseClock(std::string_view text);
// BANDWIDTH_INVALID or BANDWIDTH_SCHEDULE_INVALID.
[[nodiscard]] std::optional<problem> validBandwidth(const bandwidthSettings& s);
// True when the local time lies in the daily period (always without one).
bool inBandwidthWindow(const bandwidthSettings& s, std::chrono::system_clock::time_point now);

class bandwidthLimiter {
 public:
  using clockFn = std::function<std::chrono::system_clock::time_point()>;
  explicit bandwidthLimiter(bandwidthSettings s = {}, clockFn clock = [] { return std::chrono::system_clock::now(); });

  // Replaces the settings, empties both buckets and wakes every waiter.
  void set(bandwidthSettings s);
  bandwidthSettings current() const;
  // Bytes per second now in that direction; 0 without a limit.
  double rate(transferDirection d) const;
  // Waits until `bytes` may move; the context's error when it ends first.
  [[nodiscard]] std::optional<error> wait(const context& ctx, transferDirection d, std::size_t bytes,
                                          transferProgress* progress);

  // Tests let time pass here instead of sleeping (the clock must follow).
  std::function<void(std::chrono::nanoseconds)> sleepHook;

 private:
  struct tokenBucket {
    double tokens = 0;
    std::optional<std::chrono::system_clock::time_point> last;
  };
  double rateLocked(transferDirection d, std::chrono::system_clock::time_point now) const;

  mutable std::mutex mu_;
  std::condition_variable changedCv_;
  std::uint64_t generation_ = 0;  // grows with every change of the settings
  clockFn clock_;
  bandwidthSettings settings_;
  tokenBucket buckets_[2];

 public:
  std::mutex saving;  // set-bandwidth stores and applies as one step
};

// The limiter from the data folder's settings; no limit when the key is
// missing, unreadable or invalid.
std::unique_ptr<bandwidthLimiter> loadBandwidthLimiter(const std::string& dataFolder);
// The scope of one operation: the limiter with its progress.
std::shared_ptr<bandwidthScope> bandwidthScopeFor(bandwidthLimiter& limiter, transferProgress& progress);
// set-bandwidth: checked, stored, applied; the settings in force.
result<bandwidthSettings> setBandwidth(bandwidthLimiter& limiter, const std::string& dataFolder,
                                       bandwidthSettings wanted);

}  // namespace corvidel
