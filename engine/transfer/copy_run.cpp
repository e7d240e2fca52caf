#include "transfer/copy_run.hpp"

#include "transfer/stall_watch.hpp"
#include "transfer/transfer_problems.hpp"


namespace corvidel {

copyOutcome trackCopy(transferTracking& tracking, const context& ctx, const std::string& transferId,
                      const std::string& stage, const copyBody& body) {
  const transferLimits limits = tracking.limits;
  trackedContexts contexts{ctx, limits};
  const context& bounded = contexts.bounded;
  context& op = contexts.op;

  auto progress = std::make_shared<transferProgress>(transferId, [op] { op.cancel(); });
  if (!tracking.running.add(progress)) {
    copyOutcome busy;
    busy.fault = alreadyRunning();
    return busy;
  }
  struct unregister {
    activeTransfers& running;
    std::shared_ptr<transferProgress>& p;
    ~unregister() { running.remove(p); }
  } registered{tracking.running, progress};

  stallWatch watch(*progress, op, limits.stall);
  copyOutcome out = body(op, *progress);
  watch.stop();
  if (!out.fault || out.fault->warning) return out;

  out.destination.clear();
  if (progress->cancelled()) {
    out.fault = issue(stage, "COPY_CANCELLED", "Copy stopped",
                      "Items finished before the stop are kept. The unfinished copy was removed.");
  } else if (progress->stalled()) {
    out.fault = issue(stage, "COPY_STALLED", "The copy stopped making progress",
                      "Items finished before it stopped are kept. Check the drive and the connection, then try again.");
  } else if (!ctx.done()) {
    auto why = bounded.err();
    if (why && why->type() == error::kind::deadline)
      out.fault = issue(stage, "COPY_TIME_LIMIT", "The copy reached the " + describeDuration(limits.maxDuration) + " limit",
                        "Items finished before it stopped are kept. Choose fewer items and try again.");
  }
  out.fault->noRetry = true;
  return out;
}

}  // namespace corvidel
