// The actions of sync profiles and their schedule, and of watched folders.
#pragma once

#include "api/app.hpp"

namespace corvidel {

// Sync profiles and their schedule.
// sync-profiles, save-sync-profile, delete-sync-profile, sync-profile-ran,
// sync-schedule-ran and sync-schedule-resume: straight from the dispatcher,
// one at a time under the profiles' lock.
response syncProfilesRequest(app& a, const context& ctx, request& req);
// sync-schedule-connect: the scheduled run's own connection, made without a
// prompt: a pinned host key and a sign-in that needs no typing, or nothing.
response scheduledConnect(app& a, const context& ctx, request& req);

// Watch and upload.
// watch-start, watch-status, watch-pause, watch-resume and watch-stop:
// straight from the dispatcher; any other "watch-" action is unknown.
response watchRequest(app& a, const context& ctx, request& req);

// The rows of sync profiles', the schedule's and watched folders' actions,
// and their start: the watchers' services.
actionRows syncActions();
void startSync(app& a);

}  // namespace corvidel
