/*
 * Turns the requests for transfers, copies, moves, the saved queue, the speed limit, history and
 * filters into work, and wires up the runners behind them. A transfer request becomes a job in
 * jobOf, takes its slots at the work gate, locks the FTP connection it will use and enters
 * trackTransfer. The tracking reaches the runners through the hooks that startTransfers sets, so
 * those must be in place before the first transfer, and answerOf turns the outcome into the
 * response. The runners borrow FTP clients without locking, because the request side already holds
 * the mutex. Slots are taken before connection locks and given back after them.
 */
#include "api/actions/transfer.hpp"

#include <ctime>

#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/item_move.hpp"
#include "api/actions/files.hpp"
#include "api/actions/store.hpp"
#include "servers/ftp_remote.hpp"
#include "transfer/folder_transfer.hpp"
#include "transfer/copy_run.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/relay.hpp"
#include "transfer/saved_queue.hpp"
#include "transfer/server_duplicate.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/transfer.hpp"
#include "transfer/verifier.hpp"
#include "zip/archive_extract.hpp"

namespace corvidel {

// The request's pattern fields are carried over as they are; the filter itself is built later, by
// runFolderTransfer or by the filter route of runRelay. Code that needs job.filter cannot rely on
// a job fresh from here.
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
  job.noFilters = req.noFilters;
  job.jobExclude = req.jobExclude;
  job.jobInclude = req.jobInclude;
  job.server = withHeldPassword(a.conns, req.profile);
  // Only a relay has a second account, so for an upload or a download job.relay keeps its default
  // and the source profile is not looked at.
  if (req.direction == "relay")
    job.relay = relayRecord(withHeldPassword(a.conns, req.sourceProfile), req.sourceConnectionId);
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

namespace {

// The tab's FTP connection for the job, readied; the transfer's admission
// already holds its lock.
ftpLender lenderFor(app& a, const transferJob& job) {
  // The lambda refers to the job, which must outlive the lender. Locking the tab's mutex in here
  // would block against the lock already held for the whole run. The returned pointer owns
  // nothing: the registry entry keeps the client.
  return [&a, &job](const context& ctx) -> result<ftpClient*> {
    auto entry = readyFTP(a.servers(), ctx, job.connectionId, job.server);
    if (!entry) return entry.takeFailure();
    return (*entry)->client.get();
  };
}

// The FTP connection of a tab, readied, for work that names it directly.
ftpLender tabLender(app& a, const std::string& connectionId, const profile& server) {
  // Id and profile are captured by reference and must live until the lender's last call;
  // copyRequest keeps both alive through trackCopy. No lock is taken here, since the row of
  // duplicate-remote has the dispatcher hold the tab's mutex already.
  return [&a, &connectionId, &server](const context& ctx) -> result<ftpClient*> {
    auto entry = readyFTP(a.servers(), ctx, connectionId, server);
    if (!entry) return entry.takeFailure();
    return (*entry)->client.get();
  };
}

}  // namespace

// Works on a copy of the job, because the filter has to be added and the given job is const. The
// lender refers to this local copy, which stays alive until transferFolder returns.
transferAnswer runFolderTransfer(app& a, const context& ctx, const transferJob& given, transferProgress& progress) {
  transferJob job = given;
  job.filter = transferFilterFor(a.data, job.noFilters, job.jobExclude, job.jobInclude);
  const std::string key = serverKey(job.server);
  folderRoutes routes{a.ssh, a.transfers.hooks,
                      [&a, key]() -> std::function<void()> {
                        // Asks for one more session on this server without insisting: a grant
                        // comes back as the function that releases it, a refusal as an empty
                        // function. Calling an empty std::function throws, so the result has to be
                        // tested first.
                        auto release = a.gate.tryExtraSession(key);
                        return release ? *release : std::function<void()>();
                      },
                      lenderFor(a, job), &a.transfers.sweeps};
  return transferFolder(routes, ctx, job, progress);
}

transferAnswer runFTPTransfer(app& a, const context& ctx, const transferJob& job, transferProgress& progress) {
  return ftpTransfer(ctx, progress, job, lenderFor(a, job), a.transfers.hooks, &a.transfers.sweeps);
}

// Skips checkTransfer and the tab's connection mutex as well as the slots, so a caller with an FTP
// job must see to that lock itself.
response transferWithoutAdmission(app& a, const context& ctx, const request& req) {
  return answerOf(trackTransfer(a.transfers, a.ssh, ctx, jobOf(a, req)));
}

response startTransfer(app& a, const context& ctx, request& req) { return startTransferShown(a, ctx, req, ""); }

// The row of "transfer" is late, so the dispatcher calls this without the work gate and without
// the tab's lock; both the slots and the lock are taken here. A relay branches off first, because
// it needs a slot and perhaps a lock on each of its two sides.
response startTransferShown(app& a, const context& ctx, request& req, const std::string& shownSource,
                            std::shared_ptr<keptSession> session) {
  if (req.direction == "relay") return startRelay(a, ctx, req);
  transferJob job = jobOf(a, req);
  job.shownSource = shownSource;
  job.session = std::move(session);
  // Checked before admission, so a malformed job never occupies a slot.
  if (auto p = checkTransfer(job)) return failed(*p);

  auto admitted = a.gate.tryTransfer(req);
  if (!admitted) return failed(admitted.failure());
  releaseFn release = *admitted;
  // Gives the slots back on every way out, an exception included. It is declared before the
  // connection lock, so unwinding also unlocks the connection first.
  struct releaser {
    releaseFn& fn;
    ~releaser() { fn(); }
  } releaseSlots{release};

  // An FTP transfer holds its tab's control connection for its whole run.
  std::shared_ptr<remoteConn> entry;
  // Declared after entry on purpose: the mutex lives inside the entry, and reverse destruction
  // drops the lock before the last reference to it can go.
  std::unique_lock<std::mutex> held;
  if (!isSFTP(req.profile)) {
    // A tab with no registry entry has nothing to lock, and the transfer goes on without one.
    entry = a.conns.find(req.connectionId);
    if (entry) held = std::unique_lock(entry->mu);
  }
  response answer = answerOf(trackTransfer(a.transfers, a.ssh, ctx, job));
  if (held) held.unlock();  // the connection before the slots
  return answer;
}

// --- Copies within one side and moves ---------------------------------------

response copyRequest(app& a, const context& ctx, request& req) {
  const bool local = req.action == "copy-local";
  const profile server = withHeldPassword(a.conns, req.profile);
  // The callback captures locals by reference, which works because trackCopy returns the finished
  // outcome. The local branch leaves the server profile unused.
  copyOutcome out = trackCopy(
      a.transfers, ctx, req.transferId, local ? "Copy items" : "Duplicate",
      [&](const context& op, transferProgress& progress) {
        if (local)
          return copyLocal(op, progress, {req.path, req.destination, req.names, req.onConflict, req.copyNaming});
        duplicateRequest d{req.path, req.name, req.kind, req.destination, req.onConflict, req.copyNaming, server};
        return duplicateRemote(op, progress, d, a.ssh, tabLender(a, req.connectionId, server));
      });
  // Copy result, destination and fault are all passed on, so what the outcome reports beside a
  // fault still reaches the page; failed() would be given the fault alone.
  response r;
  r.copy = std::move(out.copy);
  r.destination = std::move(out.destination);
  r.error = std::move(out.fault);
  return r;
}

// Both movers return a problem or nothing, so an empty response means the move succeeded.
response moveRequest(app& a, const context& ctx, request& req) {
  moveItemRequest move{itemOf(req), req.destination};
  auto p = req.action == "move-local" ? moveLocalEntry(move) : moveRemoteEntry(a.servers(), ctx, move);
  if (p) return failed(*p);
  return {};
}

// --- Copies between servers --------------------------------------------------

response startRelay(app& a, const context& ctx, request& req) {
  transferJob job = jobOf(a, req);
  if (auto p = checkRelay(job)) return failed(*p);

  // One transfer slot on each side: the source as a download of its
  // account, the destination as an upload of the item's name.
  request from;
  // These two requests are never dispatched. They exist so that the gate counts a relay as it
  // counts an ordinary download and an ordinary upload.
  from.action = "transfer";
  from.direction = "download";
  from.profile = req.sourceProfile;
  from.connectionId = req.sourceConnectionId;
  request to;
  to.action = "transfer";
  to.direction = "upload";
  to.profile = req.profile;
  to.connectionId = req.connectionId;
  to.path = req.path;
  // The upload side is known by the item's name alone: a source of /srv/data/report.pdf becomes
  // report.pdf, as the source's folders mean nothing to the destination.
  to.source = baseName(req.source);
  auto sourceSlot = a.gate.tryTransfer(from);
  if (!sourceSlot) return failed(sourceSlot.failure());
  struct releaser {
    releaseFn fn;
    ~releaser() {
      if (fn) fn();
    }
  } releaseSource{*sourceSlot};
  // If this side is refused, releaseSource returns the slot already taken, so a relay never keeps
  // half of its admission.
  auto destinationSlot = a.gate.tryTransfer(to);
  if (!destinationSlot) return failed(destinationSlot.failure());
  releaser releaseDestination{*destinationSlot};

  // Each FTP side's control connection is this copy's until it ends, the
  // source's taken first.
  std::vector<std::unique_lock<std::mutex>> held;
  std::vector<std::shared_ptr<remoteConn>> entries;
  for (const auto& [p, id] : {std::pair{&req.sourceProfile, &req.sourceConnectionId}, std::pair{&req.profile, &req.connectionId}}) {
    if (isSFTP(*p)) continue;
    if (auto entry = a.conns.find(*id)) {
      // Lock first, then move: the entry must still be reachable through this pointer while its
      // mutex is taken, and the vector keeps it alive from then on.
      held.emplace_back(entry->mu);
      entries.push_back(std::move(entry));
    }
  }
  // The locks must be dropped by hand before returning, since entries is declared after held and
  // would be destroyed first, taking the mutexes along. Popping from the back frees the
  // destination before the source.
  response answer = answerOf(trackTransfer(a.transfers, a.ssh, ctx, job));
  while (!held.empty()) held.pop_back();  // the connections before the slots
  return answer;
}

// The FTP route takes the connection id and profile as arguments, unlike lenderFor, because one
// relay may need clients of two servers. Each half that is a folder can run through
// runFolderTransfer like any other job.
transferAnswer runRelay(app& a, const context& ctx, const transferJob& job, transferProgress& progress) {
  relayRoutes routes{
      a.ssh, a.transfers.hooks,
      [&a](const context& c, const std::string& connectionId, const profile& server) -> result<ftpClient*> {
        auto entry = readyFTP(a.servers(), c, connectionId, server);
        if (!entry) return entry.takeFailure();
        return (*entry)->client.get();
      },
      [&a](const context& c, const transferJob& half, transferProgress& p) { return runFolderTransfer(a, c, half, p); },
      [&a](const transferJob& j) { return transferFilterFor(a.data, j.noFilters, j.jobExclude, j.jobInclude); },
      a.transfers.relayFreeSpace};
  return relayTransfer(routes, ctx, progress, job);
}

// An id that is not running gives an empty response and no error, so polling just after the end
// does not look like a failure.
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
  // The reply only confirms the request to stop; how the transfer ended comes with its own answer.
  p->stop();
  return {};
}

response queueRequest(app& a, const context&, request& req) {
  // Both queue actions are direct and bypass the work gate, so this mutex alone keeps a save from
  // overlapping a load and its staging cleanup.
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
  // An empty queue leaves r.jobs unset, while the notice is passed on either way.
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
    // Answers with the settings setBandwidth returned, not with the raw numbers of the request.
    settings = *changed;
  }
  response r;
  r.bandwidth = settings;
  return withSettingsNotice(a, std::move(r));
}

response historyRequest(app& a, const context&, request& req) {
  if (auto p = checkHistoryFilter(req.result)) return failed(*p);
  if (a.data.empty()) return failed(historyStoreProblem());
  response r;
  if (req.action == "history-clear") {
    if (auto e = a.history.clear(a.data)) return failed(withStoreCause(historyStoreProblem(), *e));
    // An empty page, not an absent one, tells the page that the history now has no rows.
    r.history = historyPage{};
    return r;
  }
  auto all = a.history.entries(a.data);
  if (!all) return failed(withStoreCause(historyStoreProblem(), all.failure()));
  if (req.action == "history-export") {
    // The export takes every entry that matches query and result; limit and before apply only to
    // the paged answer below.
    r.csv = historyCSV(historyFilter(*all, req.query, req.result));
    return r;
  }
  r.history = historyQuery(*all, req.query, req.result, req.limit, req.before);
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
  return withSettingsNotice(a, std::move(r));
}

// The table is static, so the rows stay valid after the return. Direct rows skip the work gate,
// which lets progress and cancel be answered while a gated copy holds it. For duplicate-remote the
// dispatcher checks the connection id, takes the gate, then locks the tab.
actionRows transferActions() {
  using enum admission;
  using enum tabLock;
  static constexpr actionRow rows[] = {
      // The tracked single-file transfer, its progress and its stop, and the
      // saved queue.
      {"transfer", late, startTransfer, checksId},
      {"transfer-progress", direct, transferProgressRequest},
      {"cancel-transfer", direct, cancelTransfer},
      {"save-queue", direct, queueRequest},
      {"load-queue", direct, queueRequest},
      // Copies within one side (copy and duplicate, tracked like transfers)
      // and moves that never replace anything.
      {"copy-local", gated, copyRequest},
      {"duplicate-remote", gated, copyRequest, checksId, tab},
      {"move-local", gated, moveRequest},
      {"move-remote", gated, moveRequest, checksId, tab},
      // The speed limit of all transfers together.
      {"bandwidth", browse, bandwidthRequest},
      {"set-bandwidth", browse, bandwidthRequest},
      // The transfer history: the table's pages, its export and its clearing.
      {"history", browse, historyRequest},
      {"history-clear", browse, historyRequest},
      {"history-export", browse, historyRequest},
      // Transfer filters: the stored skip patterns.
      {"transfer-filters", direct, transferFiltersRequest},
      {"set-transfer-filters", direct, transferFiltersRequest},
  };
  return rows;
}

// The hooks capture the app by reference and are stored inside it, so they must not be used once
// it is gone. The job pattern check set at the end is also read by the dispatcher, for everything
// but early actions.
void startTransfers(app& a) {
  // Folder transfers: whole trees over SFTP (lanes and extra sessions) and FTP.
  a.transfers.hooks.folder = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runFolderTransfer(a, ctx, job, progress);
  };
  // FTP and FTPS single files: resumable downloads, uploads that keep their names.
  a.transfers.hooks.ftp = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runFTPTransfer(a, ctx, job, progress);
  };

  // Copies between servers: down into a private folder here, then up.
  a.transfers.hooks.relay = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runRelay(a, ctx, job, progress);
  };

  // The speed limit: every tracked operation waits for the one limiter.
  a.transfers.hooks.bandwidth = [&a](transferProgress& progress) {
    // The limiter is fetched when an operation asks for it, not at start, so its settings are
    // loaded on first use.
    return bandwidthScopeFor(a.bandwidth(), progress);
  };

  // Verification after transfer: SHA-256 of both copies, over SFTP by
  // reading the server file, over FTP by the server's HASH or XSHA256.
  a.transfers.hooks.attachVerifier = [](const context& ctx, transferProgress& progress) {
    return withVerifier(ctx, progress);
  };
  a.transfers.hooks.noteCopied = noteCopied;
  // Both verify hooks end in the same verifyCopied and differ only in the hasher for the server's
  // side.
  a.transfers.hooks.verifyCopied = [](const context& ctx, wire& w) { return verifyCopied(ctx, sftpRemoteHasher(w)); };
  a.transfers.hooks.verifyCopiedFTP = [](const context& ctx, ftpClient& c, transferProgress& progress) {
    return verifyCopied(ctx, ftpRemoteHasher(c, progress));
  };
  a.transfers.hooks.applyVerifier = applyVerifier;

  // The transfer history: one line per finished operation.
  a.transfers.hooks.record = [&a](const transferProgress& progress, std::chrono::system_clock::time_point started,
                                  const transferJob& job, const transferAnswer& answer) {
    recordTransfer(a.history, a.data, progress, started, job, answer);
  };

  // Transfer filters: every request's own patterns are checked before it runs.
  a.actions.jobPatterns = checkJobExclude;
}

}  // namespace corvidel
