// The engine's side of scheduled sync runs: finding a profile that may run
// on its schedule, the check of a plan that such a run sends (only new
// files and folders, and changed files when the profile allows replacing
// them; never a deletion), and the record of each run in the profile and the
// transfer history. When a profile is due is the page's to decide.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"
#include "sync/sync_profiles.hpp"
#include "transfer/history.hpp"

namespace corvidel {

inline constexpr std::string_view scheduleStage = "Scheduled sync";
inline constexpr std::int64_t schedulePauseAfter = 3;

// A scheduled profile and its saved server.
struct scheduledPick {
  syncProfile profile;
  site server;
};

// The profile `id` when it may run on its schedule. The file is read
// strictly under `mu` (held only for the read) and never set aside: every
// read failure is SYNC_PROFILE_STORE. Then SYNC_PROFILE_NOT_FOUND,
// SYNC_SCHEDULE_OFF, SYNC_SCHEDULE_PAUSED, SITE_STORE, SYNC_PROFILE_SERVER.
result<scheduledPick> scheduledProfile(const std::string& dataFolder, std::mutex& mu, const std::string& id);

// What execute-plan brings that the schedule's check reads.
struct scheduledPlanRequest {
  const std::string& scheduledProfile;  // empty: not a scheduled run, nothing to check
  const std::optional<updatePlan>& plan;
  const std::vector<std::string>& confirmedDelete;
  const profile& server;  // the request's profile
};
// The first refusal (SYNC_SCHEDULE_REFUSED, or a problem of the lookup), or
// none when the plan may run.
std::optional<problem> checkScheduledPlan(const std::string& dataFolder, std::mutex& mu,
                                          const scheduledPlanRequest& req);

// The history line of a scheduled run recorded at `timeMs` (Unix ms).
historyEntry historyScheduledRun(std::int64_t timeMs, const syncProfile& p, const std::optional<site>& server);

// Appends one line to the transfer history.
using historyAppend = std::function<std::optional<error>(historyEntry)>;

// sync-schedule-ran: checks the sent record, counts failures in a row,
// writes the profile, and only once the file is written appends the history
// line (a failed append is reported on standard error and changes nothing).
syncAnswer recordScheduledRun(const syncEnv& env, const std::string& id, const std::optional<syncScheduledRun>& sent,
                              const historyAppend& append);
// sync-schedule-resume: the failures in a row start again from 0.
syncAnswer resumeSchedule(const syncEnv& env, const std::string& id);

problem scheduleProblem(std::string code, std::string title, std::string next);

}  // namespace corvidel
