// The actions of zip archives: browsing and previews inside an archive,
// extraction of a selection or an upload's staging, compression and
// whole-archive extraction, and the removal of staging folders.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response archiveListRequest(app& a, const context& ctx, request& req);     // archive-list (browse group)
response archivePreviewRequest(app& a, const context& ctx, request& req);  // archive-preview (browse group)
// zip-local, unzip-local, archive-extract, archive-stage (gated), each a
// tracked operation under the request's transfer id.
response archiveRequest(app& a, const context& ctx, request& req);
response unstageArchiveRequest(app& a, const context& ctx, request& req);  // archive-unstage (direct)

// The rows of the zip archives' actions.
actionRows zipActions();

}  // namespace corvidel
