#include "api/actions/compare.hpp"

#include "api/actions/transfer.hpp"
#include "compare/comparison.hpp"
#include "compare/plan_run.hpp"
#include "compare/update_plan.hpp"
#include "sync/sync_schedule.hpp"
#include "transfer/content_digest.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/verifier.hpp"

namespace corvidel {

namespace {

// The skip patterns of a scan: the transfer filters in force (unless the
// request turns them off) and the request's own exclude patterns. Include
// patterns pick what a transfer copies; they never hide items from a scan.
std::optional<comparisonFilter> scanFilter(app& a, const request& req) {
  std::shared_ptr<transferFilter> f = transferFilterFor(a.data, req.noFilters, req.jobExclude, {});
  if (!f) return std::nullopt;
  return comparisonFilter{[f](const std::string& relative, bool folder) { return f->skip(relative, folder); },
                          [f] { return f->excluded(); },
                          [f](const std::string& relative, bool folder) { return f->skips(relative, folder); }};
}

// The verification of a plan's copies by SHA-256 over the plan's session,
// tied to the plan's progress; none when the run does not ask for it.
std::optional<planVerifier> planVerifierFor(bool verify, transferProgress& progress) {
  if (!verify) return std::nullopt;
  auto v = std::make_shared<transferVerifier>(progress);
  planVerifier out;
  out.note = [v](const context&, const std::string& name, const std::string& local, const std::string& remote) {
    v->note({name, local, remote});
  };
  out.check = [v](const context& ctx, wire& w) { return v->verify(ctx, sftpRemoteHasher(w)); };
  out.mismatches = [v] { return v->result().mismatched.size(); };
  out.skips = [v] { return static_cast<std::size_t>(v->result().skipped); };
  out.skipReason = [v] { return v->result().reason; };
  return out;
}

}  // namespace

response compareTreeRequest(app& a, const context& ctx, request& req) {
  treeScan scan;
  scan.localRoot = req.path;
  scan.serverRoot = req.source;
  scan.id = req.comparisonId;
  scan.server = withHeldPassword(a.conns, req.profile);
  scan.connectionId = req.connectionId;
  scan.verifyContents = req.verifyContents;
  comparisonDeps deps{a.servers(), a.currentComparison, a.digests, scanFilter(a, req), a.transfers.limits.stall};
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
  // A scheduled run may only bring what its profile allows.
  if (auto p = checkScheduledPlan(a.data, a.syncProfilesMu,
                                  {req.scheduledProfile, req.plan, req.confirmedDelete, req.profile}))
    return failed(*p);
  req.transferId = req.planId;
  transferJob job = jobOf(a, req);
  job.plan = planRecord{req.plan, req.confirmedReplace, req.confirmedDelete};
  return answerOf(trackTransfer(a.transfers, a.ssh, ctx, job));
}

response cancelPlanRequest(app& a, const context&, request& req) {
  auto p = a.transfers.running.find(req.planId);
  if (p && p->plan) p->stop();
  return {};
}

transferAnswer runPlan(app& a, const context& ctx, const transferJob& job, transferProgress& progress) {
  transferAnswer answer;
  if (!job.plan || !job.plan->body) {
    const planRecord none;
    const planRecord& plan = job.plan ? *job.plan : none;
    answer.error = checkPlanRequest({plan.body, job.transferId, plan.confirmedReplace, plan.confirmedDelete,
                                     job.server});
    return answer;
  }
  planDeps deps{a.ssh, a.digests, planVerifierFor(job.verify, progress), &a.transfers.sweeps};
  planAnswer run = executePlan(deps, ctx, progress, *job.plan->body, job.server, job.verify);
  answer.error = std::move(run.error);
  answer.planResult = std::move(run.result);
  return answer;
}

actionRows compareActions() {
  using enum admission;
  using enum tabLock;
  static constexpr actionRow rows[] = {
      // Folder comparison: the recursive scan of both folders and its stop.
      {"compare-tree", gated, compareTreeRequest, checksId, tab},
      {"cancel-comparison", early, cancelComparisonRequest},
      // Update plans: the checked run of a plan and its stop.
      {"execute-plan", gated, executePlanRequest, checksId, tab},
      {"cancel-plan", direct, cancelPlanRequest},
  };
  return rows;
}

void startCompare(app& a) {
  // Update plans: the run over one SFTP session, tracked like a transfer.
  a.transfers.hooks.plan = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runPlan(a, ctx, job, progress);
  };
  // The content check hashes both sides' files, which must still be the
  // ones the scan listed.
  a.digests.local = hashLocalContent;
  a.digests.server = hashSFTPContent;
}

}  // namespace corvidel
