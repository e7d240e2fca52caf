// The actions of the file tools: rename and delete here and on the server,
// previews of either panel's files, and the text comparison.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response changeLocalRequest(app& a, const context& ctx, request& req);   // rename-local, delete-local
response changeRemoteRequest(app& a, const context& ctx, request& req);  // rename-remote, delete-remote
response previewLocalRequest(app& a, const context& ctx, request& req);  // preview-local (browse group)
response previewRemoteRequest(app& a, const context& ctx, request& req); // preview-remote (browse group)
response textDiffRequest(app& a, const context& ctx, request& req);      // text-diff (browse group)

}  // namespace corvidel
