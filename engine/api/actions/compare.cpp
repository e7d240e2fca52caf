#include "api/actions/compare.hpp"

#include "api/actions/transfer.hpp"
#include "compare/comparison.hpp"
#include "compare/plan_run.hpp"
#include "compare/update_plan.hpp"

namespace corvidel {

namespace {

// The skip patterns of a scan; none until the transfer filters exist.
std::optional<comparisonFilter> scanFilter(app&, const request&) { return std::nullopt; }

}  // namespace

response compareTreeRequest(app& a, const context& ctx, request& req) {
  treeScan scan;
  scan.localRoot = req.path;
  scan.serverRoot = req.source;
  scan.id = req.comparisonId;
  scan.server = withHeldPassword(a.conns, req.profile);
  scan.connectionId = req.connectionId;
  scan.verifyContents = req.verifyContents;
  comparisonDeps deps{a.servers(), a.currentComparison, a.digests, scanFilter(a, req)};
  auto c = compareTree(deps, ctx, scan);
  if (!c) return failed(c.takeFailure());
  response r;
  r.comparison = std::move(*c);
  return r;
}

response cancelComparisonRequest(app& a, const context&, request& req) {
  a.currentComparison.cancel(req.comparisonId);
  return {};
}

response executePlanRequest(app& a, const context& ctx, request& req) {
  if (auto p = checkPlanRequest({req.plan, req.planId, req.confirmedReplace, req.confirmedDelete, req.profile}))
    return failed(*p);
  // A scheduled run needs the scheduler's own check, which this version
  // does not have: it is refused rather than run unchecked.
  if (!req.scheduledProfile.empty())
    return failed(issue(std::string(planStage), "PLAN_UNAVAILABLE", "Scheduled updates are not available",
                        "Apply the update from Compare folders instead. Nothing was changed."));
  req.transferId = req.planId;
  return trackTransfer(a, ctx, req);
}

response cancelPlanRequest(app& a, const context&, request& req) {
  auto p = a.transfers.running.find(req.planId);
  if (p && p->plan) p->stop();
  return {};
}

transferAnswer runPlan(app& a, const context& ctx, const transferJob& job, transferProgress& progress) {
  transferAnswer answer;
  if (!job.planBody) {
    answer.error = checkPlanRequest({job.planBody, job.transferId, job.confirmedReplace, job.confirmedDelete,
                                     job.server});
    return answer;
  }
  planDeps deps{a.ssh, a.digests, std::nullopt};
  planAnswer run = executePlan(deps, ctx, progress, *job.planBody, job.server, job.verify);
  answer.error = std::move(run.error);
  answer.planResult = std::move(run.result);
  return answer;
}

}  // namespace corvidel
