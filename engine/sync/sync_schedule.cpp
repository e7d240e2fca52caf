/*
 * Decides whether a scheduled sync run may go ahead and stores how each run ended.
 * checkScheduledPlan looks the profile up through scheduledProfile, then compares the sent plan
 * with what that profile allows. recordScheduledRun and resumeSchedule both change the stored
 * profile through changeSyncProfile, and the failure count they write is what scheduledProfile
 * later reads to pause a schedule. scheduledProfile locks the mutex itself for its read, while the
 * two writers take no lock, so their caller must already hold the profiles file.
 */
#include "sync/sync_schedule.hpp"

#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "core/profile.hpp"
#include "servers/sites.hpp"

namespace corvidel {

namespace {

bool scheduleOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

// A refusal of the plan itself always carries noRetry; problems from the lookup in
// scheduledProfile reach the caller without passing through here.
problem refused(std::string next) {
  problem p = scheduleProblem("SYNC_SCHEDULE_REFUSED", "A scheduled run cannot apply this plan", std::move(next));
  p.noRetry = true;
  return p;
}

// The local time in RFC 3339 form with its zone offset.
std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // The colon goes before the last two characters, the minutes of the offset: "+0100" has its "00"
  // split off and becomes "+01:00".
  std::string out = text;
  // strftime writes +0100; RFC 3339 wants +01:00.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// An unreadable sites file and an unknown id give the same empty answer, so the history line is
// still written, only without protocol, host and user.
std::optional<site> savedServer(const std::string& dataFolder, const std::string& siteId) {
  auto book = readSites(dataFolder);
  if (!book) return std::nullopt;
  for (const auto& s : book->sites)
    if (s.id == siteId) return s;
  return std::nullopt;
}

}  // namespace

problem scheduleProblem(std::string code, std::string title, std::string next) {
  return issue(std::string(scheduleStage), std::move(code), std::move(title), std::move(next));
}

result<scheduledPick> scheduledProfile(const std::string& dataFolder, std::mutex& mu, const std::string& id) {
  syncStoreRead read;
  {
    // The lock ends with the read; everything below works on the local copy in `read`, which
    // `found` points into.
    std::lock_guard hold(mu);
    read = readSyncProfiles(dataFolder);
  }
  if (read.fault != syncReadFault::none) return syncProfileStoreProblem();
  const syncProfile* found = nullptr;
  for (const auto& p : read.store.profiles)
    if (!id.empty() && p.id == id) found = &p;
  if (!found) return syncProfileNotFound();
  if (!found->schedule)
    return scheduleProblem("SYNC_SCHEDULE_OFF", "This profile has no schedule",
                           "Choose a schedule in the profile to run it automatically.");
  // With a limit of 3, counts 0 to 2 still run and the third failure in a row pauses the schedule
  // until resumeSchedule or a run that did not fail or get skipped sets it to 0.
  if (found->scheduled && found->scheduled->failures >= schedulePauseAfter)
    return scheduleProblem("SYNC_SCHEDULE_PAUSED", "The schedule is paused after failed runs",
                           "Run the profile yourself or choose Resume schedule in Sync profiles.");
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  for (const auto& s : book->sites)
    if (s.id == found->siteId) return scheduledPick{*found, s};
  return syncProfileServerProblem();
}

std::optional<problem> checkScheduledPlan(const std::string& dataFolder, std::mutex& mu,
                                          const scheduledPlanRequest& req) {
  if (req.scheduledProfile.empty()) return std::nullopt;
  auto pick = scheduledProfile(dataFolder, mu, req.scheduledProfile);
  if (!pick) return pick.takeFailure();
  const syncProfile& p = pick->profile;
  if (!req.plan || req.plan->direction != p.direction || req.plan->localRoot != p.localPath ||
      req.plan->remoteRoot != p.remotePath)
    return refused("The plan does not match the profile's folders and direction.");
  // Both profiles pass through the same checked() before their signatures are compared, and a
  // fault in either one refuses the plan.
  checkedProfile saved = checked(pick->server.profile);
  checkedProfile sent = checked(req.server);
  if (saved.fault || sent.fault || signature(saved.value) != signature(sent.value))
    return refused("The plan is for another server than the profile's.");
  // A confirmed deletion or a delete item alone is enough to refuse, so a delete item that nobody
  // confirmed is caught too.
  bool deletes = !req.confirmedDelete.empty();
  bool replaces = false;
  for (const auto& item : req.plan->items) {
    deletes = deletes || item.action == "delete";
    replaces = replaces || item.action == "replace";
  }
  if (deletes)
    return refused("A scheduled run never deletes. Run the profile yourself to review and confirm deletions.");
  if (replaces && !p.autoReplace)
    return refused(
        "This profile does not allow a scheduled run to replace changed files. Run it yourself to confirm them.");
  return std::nullopt;
}

historyEntry historyScheduledRun(std::int64_t timeMs, const syncProfile& p, const std::optional<site>& server) {
  historyEntry e;
  e.kind = "scheduled-sync";
  e.time = timeMs;
  e.direction = p.direction;
  if (server) {
    e.protocol = server->profile.protocol.empty() ? "sftp" : server->profile.protocol;
    e.host = server->profile.host;
    e.user = server->profile.user;
  }
  const bool up = p.direction == "upload";
  e.source = up ? p.localPath : p.remotePath;
  e.destination = up ? p.remotePath : p.localPath;
  // The conditional yields a temporary string, which this reference keeps alive to the end of the
  // function. Without a scheduled record it is empty, and so is the result in the history.
  const std::string& result = p.scheduled ? p.scheduled->result : std::string();
  e.result = (result == "done" || result == "up-to-date") ? "completed" : result;
  if (p.scheduled) e.errorCode = p.scheduled->reason;
  return e;
}

// `change` runs on the loaded profile before the write and leaves its time in recordedMs, which
// `afterWrite` then uses, so the profile and the history line carry the same moment.
syncAnswer recordScheduledRun(const syncEnv& env, const std::string& id, const std::optional<syncScheduledRun>& sent,
                              const historyAppend& append) {
  std::int64_t recordedMs = 0;
  auto change = [&](syncProfile& p) -> std::optional<problem> {
    if (!sent) return syncProfileInvalid("The result of the scheduled run is not valid.");
    syncScheduledRun next = *sent;
    // The sender's time and failure count are dropped before the check; both are set here from the
    // clock and the stored record.
    next.at = 0;
    next.failures = 0;
    if (!validScheduledRun(next)) return syncProfileInvalid("The result of the scheduled run is not valid.");
    const std::int64_t before = p.scheduled ? p.scheduled->failures : 0;
    // Example: a stored count of 2 becomes 3 after "failed" or "skipped", which pauses the
    // schedule. Any other valid result leaves the 0 set above, and the count stops growing at
    // syncFailuresLimit.
    if (scheduleOneOf(next.result, {"failed", "skipped"})) next.failures = std::min(before + 1, syncFailuresLimit);
    const std::time_t now = env.now();
    next.at = now;
    recordedMs = static_cast<std::int64_t>(now) * 1000;
    p.scheduled = std::move(next);
    return std::nullopt;
  };
  // The history line follows the stored record, never the other way round.
  auto afterWrite = [&](const syncProfile& p) {
    if (!append) return;
    if (auto e = append(historyScheduledRun(recordedMs, p, savedServer(env.data, p.siteId)))) {
      std::string line = localStamp() + " scheduled sync not recorded in the history: " + e->message() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  };
  return changeSyncProfile(env, id, change, afterWrite);
}

// Only the count is cleared; the last result, reason and time stay. A profile without a scheduled
// record passes through unchanged and is not an error.
syncAnswer resumeSchedule(const syncEnv& env, const std::string& id) {
  return changeSyncProfile(env, id, [](syncProfile& p) -> std::optional<problem> {
    if (p.scheduled) p.scheduled->failures = 0;
    return std::nullopt;
  });
}

}  // namespace corvidel
