/*
 * Registers a copy as a tracked run, calls its body with the run's context and progress, and
 * reshapes the outcome if it failed.
 */
#include "transfer/copy_run.hpp"

#include "transfer/tracked_run.hpp"

namespace corvidel {

copyOutcome trackCopy(transferTracking& tracking, const context& ctx, const std::string& transferId,
                      const std::string& stage, const copyBody& body) {
  trackedRun run(tracking.running, tracking.limits, ctx, trackedWork::copy, transferId, stage);
  if (auto busy = run.start()) {
    copyOutcome refused;
    refused.fault = std::move(busy);
    return refused;
  }
  copyOutcome out = body(run.op(), *run.progress());
  run.stopWatch();
  if (!out.fault || out.fault->warning) return out;

  // A warning returned above with its destination; a real fault loses it, and the run's own ending
  // replaces the body's fault.
  out.destination.clear();
  if (auto ended = run.endProblem()) out.fault = std::move(ended);
  out.fault->noRetry = true;
  return out;
}

}  // namespace corvidel
