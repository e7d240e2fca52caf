// The actions on this computer: listing a folder, a new folder, and the
// default local folder.
#pragma once

#include "api/app.hpp"

namespace corvidel {

// "local": lists a folder of this computer (the default folder, else the
// home folder, when the request names none).
response localListingRequest(app& a, const context& ctx, request& req);
// "mkdir-local" with `path` and `name`.
response mkdirLocalRequest(app& a, const context& ctx, request& req);
// "default-local-path" and "set-default-local-path".
response defaultLocalPathRequest(app& a, const context& ctx, request& req);

// The rows of this computer's actions.
actionRows localActions();

}  // namespace corvidel
