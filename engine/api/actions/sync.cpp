/*
 * Runs the actions of sync profiles, of their scheduled runs and of watched folders. Profile
 * actions share one handler that holds the profile store for the whole request. A scheduled run
 * connects through a separate handler, which refuses early when the server is not SFTP or has no
 * stored key. Watch actions look up a watcher by id, change its state and answer with the full
 * list. startSync supplies the callbacks through which watchers reach connections, transfers and
 * sessions, so it has to run before a watch is started.
 */
#include "api/actions/sync.hpp"

#include <sys/stat.h>

#include <initializer_list>
#include <mutex>
#include <utility>

#include "api/actions/transfer.hpp"
#include "core/profile.hpp"
#include "servers/connections.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh.hpp"
#include "sync/sync_profiles.hpp"
#include "sync/sync_schedule.hpp"
#include "sync/watch.hpp"
#include "system/file_io.hpp"

namespace corvidel {

// ---------------------------------------------------------------------------
// Sync profiles and their schedule
// ---------------------------------------------------------------------------

namespace {

// The error does not replace the rest: profiles and notice are copied over beside it, so a failed
// change can still show the list.
response answered(syncAnswer a) {
  response r;
  r.syncProfiles = std::move(a.profiles);
  r.syncProfile = std::move(a.saved);
  r.error = std::move(a.error);
  r.notice = std::move(a.notice);
  return r;
}

problem untrusted() {
  return scheduleProblem("SYNC_SCHEDULE_UNTRUSTED", "The scheduled sync did not run: the server is not trusted yet",
                         "Connect to the server yourself once and verify its fingerprint. A scheduled run never asks.");
}

problem signInNeeded() {
  return scheduleProblem("SYNC_SCHEDULE_SIGN_IN", "The scheduled sync did not run: signing in needs a password",
                         "Remember the password for this saved server, or use the SSH agent or a key without a "
                         "passphrase prompt. A scheduled run never asks.");
}

bool codeIn(const std::string& code, std::initializer_list<std::string_view> codes) {
  for (auto c : codes)
    if (code == c) return true;
  return false;
}

}  // namespace

response scheduledConnect(app& a, const context& ctx, request& req) {
  auto pick = scheduledProfile(a.data, a.syncProfilesMu, req.id);
  if (!pick) return failed(pick.takeFailure());
  // The checked profile serves only the tests below. The connection itself is ordered by the
  // site's id.
  auto [server, bad] = checked(pick->server.profile);
  if (bad) return failed(*bad);
  // This test comes before the trust check because trustPath names the key file of an SFTP server.
  if (!isSFTP(server))
    return failed(scheduleProblem("SYNC_SCHEDULE_SFTP", "The scheduled sync did not run: it needs SFTP",
                                  "Scheduled runs use the update plan, which works over SFTP only. Run this "
                                  "profile yourself."));
  // A scheduled run never looks at a key nobody confirmed.
  if (!lstatPath(trustPath(a.data, server))) return failed(untrusted());

  // Password and fingerprint stay unset: nobody is present to type one or to confirm the other.
  connectOrder order;
  order.siteId = pick->server.id;
  order.connectionId = req.connectionId;
  const secretVault quiet = unpromptedVault(a.vault);
  // The access is put together by hand, instead of taken from a.servers(), so that this connect
  // gets the unprompted vault.
  serverAccess access{a.data, a.conns, a.ssh, a.demo, quiet};
  connectOutcome made = connectTo(access, ctx, order);
  response out;
  if (made.error) {
    // This is a reference into made.error, so it must not be used once the error has been moved
    // out further down.
    const std::string& code = made.error->code;
    // Codes that would normally lead to a question become a final answer. VERIFY_HOST turns into
    // SYNC_SCHEDULE_UNTRUSTED and LOGIN_REJECTED into SYNC_SCHEDULE_SIGN_IN, while a code in
    // neither list goes out unchanged. The outcome's keys are not passed on, unlike in
    // connectServer.
    if (codeIn(code, {"TRUST_STORE", "VERIFY_HOST", "NOT_TRUSTED", "NO_HOST_KEY", "INVALID_HOST_KEY",
                      "HOST_KEY_REJECTED"}))
      return failed(untrusted());
    if (codeIn(code, {"LOGIN_REJECTED", "PROXY_PASSWORD", "CREDENTIAL_STORE", "PASSWORD_REQUIRED",
                      "ASKPASS_UNAVAILABLE"}))
      return failed(signInNeeded());
    out.error = std::move(made.error);
    return out;
  }
  out.list = std::move(made.list);
  out.saved = std::move(made.saved);
  out.profile = std::move(made.profile);
  out.notice = std::move(made.notice);
  return out;
}

response syncProfilesRequest(app& a, const context&, request& req) {
  // The hold must outlive every branch below, since each reads or changes the stored profiles. It
  // is released only after the answer has been built.
  auto held = holdSyncProfiles(a.data, a.syncProfilesMu);
  if (!held) return failed(withStoreCause(syncProfileStoreProblem(), held.failure()));
  const syncEnv env{a.data};
  if (req.action == "save-sync-profile") return answered(saveSyncProfile(env, req.syncProfile));
  if (req.action == "delete-sync-profile") return answered(deleteSyncProfile(env, req.id));
  if (req.action == "sync-profile-ran") return answered(recordSyncRun(env, req.id, req.syncRun));
  if (req.action == "sync-schedule-resume") return answered(resumeSchedule(env, req.id));
  if (req.action == "sync-schedule-ran")
    return answered(recordScheduledRun(env, req.id, req.syncScheduled, [&a](historyEntry e) {
      return a.history.append(a.data, std::move(e));
    }));
  // Every action not matched above ends here, so a new row without its own branch would just list
  // the profiles.
  return answered(listSyncProfiles(env));
}


// ---------------------------------------------------------------------------
// Watch and upload
// ---------------------------------------------------------------------------

namespace {

response watchList(app& a) {
  response r;
  r.watches = a.watchers.list();
  return r;
}

}  // namespace

response watchRequest(app& a, const context&, request& req) {
  if (req.action == "watch-start") {
    // The braces fill the fields by position, so this order has to follow the declaration.
    auto started = a.watchers.start({req.localPath, req.remotePath, req.profile, req.exclude, req.connectionId});
    if (!started) return failed(started.failure());
    response r;
    r.watch = std::move(*started);
    return r;
  }
  if (req.action == "watch-status") return watchList(a);
  const bool pause = req.action == "watch-pause", resume = req.action == "watch-resume",
             stop = req.action == "watch-stop";
  // The name is tested before the id, so an unknown action is reported as such even when its id
  // matches no watcher.
  if (!pause && !resume && !stop) return failed(unknownActionProblem());
  auto w = a.watchers.get(req.id);
  if (!w) return failed(watchNotFound());
  if (stop) {
    // Stopping is a request to the watcher. The wait after it is bounded and its result ignored,
    // so a slow watcher delays the answer but does not fail it.
    a.watchers.stop(w, "WATCH_STOPPED");
    (void)w->waitDone(watchStopWait);
  } else {
    // Only pause and resume get here, so a resume arrives as setPaused(false).
    w->setPaused(pause);
  }
  return watchList(a);
}

actionRows syncActions() {
  using enum admission;
  static constexpr actionRow rows[] = {
      // Sync profiles and their schedule: the stored folder pairs, the
      // records of their runs, and the schedule's resume.
      {"sync-profiles", direct, syncProfilesRequest},
      {"save-sync-profile", direct, syncProfilesRequest},
      {"delete-sync-profile", direct, syncProfilesRequest},
      {"sync-profile-ran", direct, syncProfilesRequest},
      {"sync-schedule-ran", direct, syncProfilesRequest},
      {"sync-schedule-resume", direct, syncProfilesRequest},
      {"sync-schedule-connect", gated, scheduledConnect, checksId, tabLock::registry},
      // Watch and upload.
      {watchFamily, direct, watchRequest},
  };
  return rows;
}

// The callbacks below hold the app by reference, so it must outlive the watchers and the
// connections that keep them.
void startSync(app& a) {
  // The watchers' uploads are ordinary transfers (those of one cycle on one
  // kept session), their server folders are read under the work gate, and a
  // tab's watchers stop when its connection is closed or replaced.
  a.watchers.services.dataFolder = a.data;
  a.watchers.services.connected = [&a](const std::string& connectionId) -> std::optional<profile> {
    auto entry = a.conns.find(connectionId);
    if (!entry) return std::nullopt;
    return entry->profile;
  };
  a.watchers.services.upload = [&a](const context& ctx, const watchUpload& up) -> std::optional<problem> {
    // The upload is built as a request in code and passed straight to the transfer function, so
    // the fields set here are all it gets. Of the response only the error is returned, and an
    // empty one means success.
    request r;
    r.action = "transfer";
    r.kind = "file";
    r.direction = "upload";
    r.transferId = up.transferId;
    r.profile = up.server;
    r.connectionId = up.connectionId;
    r.source = up.source;
    r.path = up.path;
    r.overwrite = up.overwrite;
    return startTransferShown(a, ctx, r, up.shownSource, up.session).error;
  };
  a.watchers.services.keepSession = [&a](const context& ctx) {
    return std::make_shared<keptSession>(a.ssh, ctx, a.transfers.limits.maxDuration);
  };
  a.watchers.services.tryGate = [&a]() -> std::function<void()> {
    // The gate is tried, not waited for. An empty function tells the caller it is busy; otherwise
    // the caller owns the gate and must call the returned function exactly once, or other work
    // stays shut out.
    if (!a.gate.tryLock()) return nullptr;
    return [&a] { a.gate.unlock(); };
  };
  a.watchers.services.session = [&a](const context& ctx, const profile& p, const sessionWork& work) {
    // The password is looked up among the open connections when the session is opened, so the
    // watcher's profile need not carry it.
    return openSession(a.ssh, ctx, withHeldPassword(a.conns, p), sessionListLimit, false, work);
  };
  a.conns.stopWatchers = [&a](const std::string& connectionId) { a.watchers.stopConnection(connectionId); };
  a.watchers.cleanStaleCopies();
}

}  // namespace corvidel
