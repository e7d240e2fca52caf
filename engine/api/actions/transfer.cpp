#include "api/actions/transfer.hpp"

#include <ctime>

#include "core/profile.hpp"
#include "servers/ftp_remote.hpp"
#include "transfer/folder_transfer.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/saved_queue.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/transfer.hpp"
#include "zip/archive_extract.hpp"

namespace corvidel {

namespace {

transferJob jobOf(app& a, const request& req) {
  transferJob job;
  job.transferId = req.transferId;
  job.direction = req.direction;
  job.source = req.source;
  job.path = req.path;
  job.kind = req.kind;
  job.connectionId = req.connectionId;
  job.overwrite = req.overwrite;
  job.merge = req.merge;
  job.resume = req.resume;
  job.verify = req.verify;
  job.plan = req.action == "execute-plan";
  if (job.plan) {
    job.planBody = req.plan;
    job.confirmedReplace = req.confirmedReplace;
    job.confirmedDelete = req.confirmedDelete;
  }
  job.noFilters = req.noFilters;
  job.jobExclude = req.jobExclude;
  job.jobInclude = req.jobInclude;
  job.server = withHeldPassword(a.conns, req.profile);
  return job;
}

response answerOf(transferAnswer t) {
  response r;
  r.error = std::move(t.error);
  r.destination = std::move(t.destination);
  r.progress = std::move(t.progress);
  r.verify = std::move(t.verify);
  r.excluded = std::move(t.excluded);
  r.planResult = std::move(t.planResult);
  return r;
}

// The tab's FTP connection for the job, readied; the transfer's admission
// already holds its lock.
ftpLender lenderFor(app& a, const transferJob& job) {
  return [&a, &job](const context& ctx) -> result<ftpClient*> {
    auto entry = readyFTP(a.servers(), ctx, job.connectionId, job.server);
    if (!entry) return entry.takeFailure();
    return (*entry)->client.get();
  };
}

}  // namespace

transferAnswer runFolderTransfer(app& a, const context& ctx, const transferJob& given, transferProgress& progress) {
  transferJob job = given;
  job.filter = transferFilterFor(a.data, job.noFilters, job.jobExclude, job.jobInclude);
  const std::string key = serverKey(job.server);
  folderRoutes routes{a.ssh, a.transfers.hooks,
                      [&a, key]() -> std::function<void()> {
                        auto release = a.gate.tryExtraSession(key);
                        return release ? *release : std::function<void()>();
                      },
                      lenderFor(a, job)};
  return transferFolder(routes, ctx, job, progress);
}

transferAnswer runFTPTransfer(app& a, const context& ctx, const transferJob& job, transferProgress& progress) {
  return ftpTransfer(ctx, progress, job, lenderFor(a, job), a.transfers.hooks);
}

response trackTransfer(app& a, const context& ctx, const request& req) {
  return answerOf(trackTransfer(a.transfers, a.ssh, ctx, jobOf(a, req)));
}

response startTransfer(app& a, const context& ctx, request& req) {
  if (req.direction == "relay")
    return failed(unavailableTransfer("Copy between servers", "Copies between servers are not available yet"));
  transferJob job = jobOf(a, req);
  if (auto p = checkTransfer(job)) return failed(*p);

  auto admitted = a.gate.tryTransfer(req);
  if (!admitted) return failed(admitted.failure());
  releaseFn release = *admitted;
  struct releaser {
    releaseFn& fn;
    ~releaser() { fn(); }
  } releaseSlots{release};

  // An FTP transfer holds its tab's control connection for its whole run.
  std::shared_ptr<remoteConn> entry;
  std::unique_lock<std::mutex> held;
  if (!isSFTP(req.profile)) {
    entry = a.conns.find(req.connectionId);
    if (entry) held = std::unique_lock(entry->mu);
  }
  response answer = answerOf(trackTransfer(a.transfers, a.ssh, ctx, job));
  if (held) held.unlock();  // the connection before the slots
  return answer;
}

response transferProgressRequest(app& a, const context&, request& req) {
  response r;
  if (auto p = a.transfers.running.find(req.transferId)) r.progress = p->snapshot();
  return r;
}

response cancelTransfer(app& a, const context&, request& req) {
  auto p = a.transfers.running.find(req.transferId);
  if (!p)
    return failed(issue("Stop transfer", "TRANSFER_NOT_ACTIVE", "This transfer is no longer active",
                        "Check its final status in Transfers."));
  p->stop();
  return {};
}

response queueRequest(app& a, const context&, request& req) {
  std::lock_guard lock(a.queueGate);
  if (req.action == "save-queue") {
    if (auto p = saveQueueFile(a.data, req.jobs, a.actions.jobPatterns)) return failed(*p);
    return {};
  }
  auto loaded = loadQueueFile(a.data, std::time(nullptr), a.actions.jobPatterns);
  // Upload staging folders live only while a restored job needs them.
  cleanArchiveStaging(a.data, loaded ? loaded->jobs : std::vector<queuedJob>{});
  if (!loaded) return failed(loaded.failure());
  response r;
  if (!loaded->jobs.empty()) r.jobs = std::move(loaded->jobs);
  r.notice = std::move(loaded->notice);
  return r;
}

response bandwidthRequest(app& a, const context&, request& req) {
  bandwidthLimiter& limiter = a.bandwidth();
  bandwidthSettings settings = limiter.current();
  if (req.action == "set-bandwidth") {
    auto changed = setBandwidth(limiter, a.data,
                                {req.uploadKBps, req.downloadKBps, req.scheduleStart, req.scheduleEnd, false});
    if (!changed) return failed(changed.failure());
    settings = *changed;
  }
  response r;
  r.bandwidth = json_fields::encodeRecord(settings);
  return r;
}

response historyRequest(app& a, const context&, request& req) {
  if (auto p = checkHistoryFilter(req.result)) return failed(*p);
  if (a.data.empty()) return failed(historyStoreProblem());
  response r;
  if (req.action == "history-clear") {
    if (a.history.clear(a.data)) return failed(historyStoreProblem());
    r.history = json_fields::encodeValue(historyPage{});
    return r;
  }
  auto all = a.history.entries(a.data);
  if (!all) return failed(historyStoreProblem());
  if (req.action == "history-export") {
    r.csv = historyCSV(historyFilter(*all, req.query, req.result));
    return r;
  }
  r.history = json_fields::encodeValue(historyQuery(*all, req.query, req.result, req.limit, req.before));
  return r;
}

response transferFiltersRequest(app& a, const context&, request& req) {
  response r;
  if (req.action == "set-transfer-filters") {
    auto set = setTransferFilters(a.data, req.filters);
    if (!set) return failed(set.failure());
    r.transferFilters = std::move(*set);
  } else {
    r.transferFilters = transferFiltersAnswer(a.data);
  }
  return r;
}

}  // namespace corvidel
