#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/context.hpp"
#include "test_support.hpp"
#include "transfer/tracked_run.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;

// How a test ends the work it runs.
enum class ending { byItself, stop, stall, timeLimit, pageGone };

struct endedRun {
  trackedEnd end = trackedEnd::ran;
  std::optional<problem> replacement;
};

// A run of `work` whose work waits for its context to end, ended as asked.
endedRun runEnded(trackedWork work, ending how) {
  activeTransfers running;
  transferLimits limits;
  if (how == ending::stall) limits.stall = 20ms;
  if (how == ending::timeLimit) limits.maxDuration = 20ms;
  context page = context().withCancel();
  trackedRun run(running, limits, page, work, "t-1", "Copy items");
  EXPECT_FALSE(run.start());
  if (how == ending::stop) run.progress()->stop();
  if (how == ending::pageGone) page.cancel();
  if (how != ending::byItself) {
    EXPECT_TRUE(run.op().waitFor(30s)) << "the run's context never ended";
  }
  run.stopWatch();
  return {run.end(), run.endProblem()};
}

TEST(TrackedRun, AStopAStallOrTheTimeLimitIsToldInTheWordsOfItsWork) {
  struct row {
    const char* what;
    trackedWork work;
    ending how;
    trackedEnd end;
    std::string code, stage;
    bool noRetry = false;
  } rows[] = {
      {"a stopped file", trackedWork::file, ending::stop, trackedEnd::stopped, "TRANSFER_CANCELLED", "Stop transfer", true},
      {"a stalled file", trackedWork::file, ending::stall, trackedEnd::stalled, "TRANSFER_STALLED", "Transfer", false},
      {"a stalled folder", trackedWork::folder, ending::stall, trackedEnd::stalled, "TRANSFER_STALLED", "Transfer", true},
      {"a file at the limit", trackedWork::file, ending::timeLimit, trackedEnd::timeLimit, "TRANSFER_TIME_LIMIT",
       "Transfer", false},
      {"a stalled copy", trackedWork::copy, ending::stall, trackedEnd::stalled, "COPY_STALLED", "Copy items"},
      {"a copy at the limit", trackedWork::copy, ending::timeLimit, trackedEnd::timeLimit, "COPY_TIME_LIMIT",
       "Copy items"},
      {"a stopped archive", trackedWork::archive, ending::stop, trackedEnd::stopped, "ARCHIVE_CANCELLED", "Copy items"},
      {"an archive at the limit", trackedWork::archive, ending::timeLimit, trackedEnd::timeLimit,
       "ARCHIVE_TIME_LIMIT", "Copy items"},
      // A plan's run words its own ends; a page that went away is no limit.
      {"a stalled plan", trackedWork::plan, ending::stall, trackedEnd::stalled, "none", ""},
      {"a copy whose page went away", trackedWork::copy, ending::pageGone, trackedEnd::ran, "none", ""},
      {"a file that ended by itself", trackedWork::file, ending::byItself, trackedEnd::ran, "none", ""},
  };
  for (const row& r : rows) {
    endedRun got = runEnded(r.work, r.how);
    EXPECT_EQ(got.end, r.end) << r.what;
    EXPECT_EQ(testing::codeOf(got.replacement), r.code) << r.what;
    if (!got.replacement) continue;
    EXPECT_EQ(got.replacement->stage, r.stage) << r.what;
    EXPECT_EQ(got.replacement->noRetry, r.noRetry) << r.what;
  }
  // The limit is named in the words of the time-limit problem.
  EXPECT_EQ(runEnded(trackedWork::copy, ending::timeLimit).replacement->title, "The copy reached the 20ms limit");
}

TEST(TrackedRun, HoldsItsIdWhileItRunsAndEndsEverythingUnderItWhenDone) {
  activeTransfers running;
  context parent;
  context op;
  {
    trackedRun first(running, {}, parent, trackedWork::file, "t-1");
    ASSERT_FALSE(first.start());
    EXPECT_EQ(running.find("t-1"), first.progress());

    // A second run under the id is refused and registers nothing; a
    // transfer may be sent again at once, a copy or archive is not retried.
    trackedRun transfer(running, {}, parent, trackedWork::file, "t-1");
    auto busy = transfer.start();
    EXPECT_EQ(testing::codeOf(busy), "BUSY");
    EXPECT_FALSE(busy->noRetry);
    trackedRun copy(running, {}, parent, trackedWork::copy, "t-1");
    auto refused = copy.start();
    EXPECT_EQ(testing::codeOf(refused), "BUSY");
    EXPECT_TRUE(refused->noRetry);
    EXPECT_EQ(running.find("t-1"), first.progress());
    op = first.op();
    EXPECT_FALSE(op.done());
  }
  EXPECT_FALSE(running.find("t-1"));
  EXPECT_TRUE(op.done());
  EXPECT_FALSE(parent.done());
}

}  // namespace
}  // namespace corvidel
