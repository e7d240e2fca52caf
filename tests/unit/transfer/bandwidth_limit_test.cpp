// The speed limit with an injected clock: the burst and the debt of a large
// block, the daily period over midnight, the checks of set-bandwidth, a
// stored value that does not pass them, and a change that wakes a sleeper.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "store/settings.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"
#include "transfer/bandwidth_limit.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;
using sysclock = std::chrono::system_clock;

// Local time in UTC, so that a clock text names a known instant.
struct utc {
  utc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
} const inUTC;

sysclock::time_point at(int hour, int minute) {
  return sysclock::time_point(std::chrono::hours(24 * 20000 + hour) + std::chrono::minutes(minute));
}

// A limiter whose sleeps let the fake clock move on instead of waiting.
struct fakeTime {
  sysclock::time_point now = at(12, 0);
  std::chrono::nanoseconds slept{0};
  bandwidthLimiter limiter;
  explicit fakeTime(bandwidthSettings s) : limiter(s, [this] { return now; }) {
    limiter.sleepHook = [this](std::chrono::nanoseconds d) {
      slept += d;
      now += std::chrono::duration_cast<sysclock::duration>(d);
    };
  }
  double seconds() const { return std::chrono::duration<double>(slept).count(); }
};

TEST(BandwidthLimit, aBurstOfAFifthOfASecondAndTheDebtOfALargeBlock) {
  fakeTime t({100, 0, "", "", false});  // 102,400 B/s, burst 20,480 bytes
  const context ctx;
  // The bucket starts empty: even the first block waits for its tokens.
  ASSERT_FALSE(t.limiter.wait(ctx, transferDirection::upload, 10240, nullptr));
  EXPECT_NEAR(t.seconds(), 0.1, 0.002);
  // A block larger than the burst needs only a burst, and leaves a debt ...
  t.slept = {};
  ASSERT_FALSE(t.limiter.wait(ctx, transferDirection::upload, 51200, nullptr));
  EXPECT_NEAR(t.seconds(), 0.2, 0.002);
  // ... that the next block pays: 30,720 bytes, 0.3 s.
  t.slept = {};
  ASSERT_FALSE(t.limiter.wait(ctx, transferDirection::upload, 1, nullptr));
  EXPECT_NEAR(t.seconds(), 0.3, 0.002);
  // The other direction has no limit and never waits.
  t.slept = {};
  ASSERT_FALSE(t.limiter.wait(ctx, transferDirection::download, 1 << 30, nullptr));
  EXPECT_EQ(t.slept.count(), 0);
}

TEST(BandwidthLimit, eachSleepTouchesTheProgressAndAStopEndsTheWait) {
  fakeTime t({8, 8, "", "", false});
  transferProgress progress("x", [] {});
  const std::uint64_t before = progress.marker();
  ASSERT_FALSE(t.limiter.wait(context(), transferDirection::download, 32768, &progress));
  EXPECT_GT(progress.marker(), before) << "a transfer held back by the limit is alive";

  const context stopped;
  stopped.cancel();
  auto e = t.limiter.wait(stopped, transferDirection::download, 32768, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type(), error::kind::cancelled);
}

TEST(BandwidthLimit, theDailyPeriodMayPassMidnight) {
  const bandwidthSettings night{8, 0, "22:00", "06:00", false};
  const bandwidthSettings day{8, 0, "08:00", "18:00", false};
  struct probe {
    const bandwidthSettings& s;
    int hour, minute;
    bool limited;
  } cases[] = {{night, 23, 30, true}, {night, 5, 59, true},  {night, 6, 0, false}, {night, 12, 0, false},
               {night, 22, 0, true},  {day, 8, 0, true},     {day, 17, 59, true},  {day, 18, 0, false},
               {day, 7, 59, false}};
  for (const probe& c : cases) {
    SCOPED_TRACE(c.s.scheduleStart + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    EXPECT_EQ(inBandwidthWindow(c.s, at(c.hour, c.minute)), c.limited);
    bandwidthLimiter l(c.s, [&] { return at(c.hour, c.minute); });
    EXPECT_EQ(l.rate(transferDirection::upload), c.limited ? 8 * 1024.0 : 0.0);
    EXPECT_EQ(l.current().active, c.limited);
  }
}

TEST(BandwidthLimit, speedsAndPeriodsAreChecked) {
  struct check {
    std::int64_t up, down;
    const char* start;
    const char* end;
    const char* code;  // "" passes
  } cases[] = {
      {7, 0, "", "", "BANDWIDTH_INVALID"},       {1000001, 0, "", "", "BANDWIDTH_INVALID"},
      {-8, 0, "", "", "BANDWIDTH_INVALID"},      {0, 7, "", "", "BANDWIDTH_INVALID"},
      {8, 1000000, "", "", ""},                  {0, 0, "", "", ""},
      {8, 0, "22:00", "22:00", "BANDWIDTH_SCHEDULE_INVALID"},
      {8, 0, "22:00", "", "BANDWIDTH_SCHEDULE_INVALID"},
      {8, 0, "", "06:00", "BANDWIDTH_SCHEDULE_INVALID"},
      {8, 0, "24:00", "06:00", "BANDWIDTH_SCHEDULE_INVALID"},
      {8, 0, "8:00", "18:00", "BANDWIDTH_SCHEDULE_INVALID"},
      {8, 0, "08:60", "18:00", "BANDWIDTH_SCHEDULE_INVALID"},
      {8, 0, "23:59", "00:00", ""},
  };
  for (const check& c : cases) {
    SCOPED_TRACE(std::to_string(c.up) + " " + c.start + "-" + c.end);
    auto p = validBandwidth({c.up, c.down, c.start, c.end, false});
    EXPECT_EQ(p ? p->code : "", c.code);
  }
}

TEST(BandwidthLimit, setBandwidthStoresAndAppliesAndABadStoredValueIsIgnored) {
  testing::tempFolder data;
  auto limiter = loadBandwidthLimiter(data.path());
  EXPECT_EQ(limiter->current().uploadKBps, 0) << "no key, no limit";

  auto refused = setBandwidth(*limiter, data.path(), {7, 0, "", "", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "BANDWIDTH_INVALID");
  EXPECT_TRUE(readSettingsValue(data.path(), bandwidthSettingsKey).failure().is(ENOENT)) << "nothing stored";

  auto set = setBandwidth(*limiter, data.path(), {1536, 0, "", "", false});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->active);
  EXPECT_EQ(loadBandwidthLimiter(data.path())->current().uploadKBps, 1536) << "it survives a restart";
  auto stored = readSettingsValue(data.path(), bandwidthSettingsKey);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("active"));

  // Equal times written by hand: no limit at start.
  ASSERT_FALSE(writeSettingsKey(data.path(), bandwidthSettingsKey,
                                std::optional<json>(json{{"uploadKBps", 64}, {"downloadKBps", 64},
                                                         {"scheduleStart", "10:00"}, {"scheduleEnd", "10:00"}})));
  EXPECT_EQ(loadBandwidthLimiter(data.path())->current().uploadKBps, 0);
  ASSERT_FALSE(writeSettingsKey(data.path(), bandwidthSettingsKey, std::optional<json>(json("fast"))));
  EXPECT_EQ(loadBandwidthLimiter(data.path())->current().downloadKBps, 0);
}

TEST(BandwidthLimit, aChangeWakesASleeperAtOnce) {
  // Real time: 8 KB/s and a block whose tokens take seconds to come.
  bandwidthLimiter limiter({8, 8, "", "", false});
  ASSERT_FALSE(limiter.wait(context(), transferDirection::upload, 1, nullptr));  // the bucket starts
  transferProgress progress("x", [] {});
  const std::uint64_t before = progress.marker();
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    EXPECT_FALSE(limiter.wait(context(), transferDirection::upload, 1 << 20, &progress));
    EXPECT_FALSE(limiter.wait(context(), transferDirection::upload, 1 << 20, &progress));
    done = true;
  });
  // Its first sleep touches the progress: it is waiting now.
  ASSERT_TRUE(testing::waitFor([&] { return progress.marker() != before; }));
  limiter.set({0, 0, "", "", false});
  EXPECT_TRUE(testing::waitFor([&] { return done.load(); }, 5s)) << "the lifted limit reached the sleeper";
}

}  // namespace
}  // namespace corvidel
