// The actions of sync profiles and their schedule, and of watched folders.
#pragma once

#include "api/app.hpp"

namespace corvidel {

// Watch and upload.
// watch-start, watch-status, watch-pause, watch-resume and watch-stop:
// straight from the dispatcher; any other "watch-" action is unknown.
response watchRequest(app& a, const context& ctx, request& req);

}  // namespace corvidel
