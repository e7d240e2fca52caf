// The actions of the file tools: rename and delete here and on the server,
// previews of either panel's files, and the text comparison.
#pragma once

#include "api/app.hpp"
#include "files/item_request.hpp"

namespace corvidel {

// The item fields of a request about one listed item.
itemRequest itemOf(const request& req);

response renameLocalRequest(app& a, const context& ctx, request& req);   // rename-local
response deleteLocalRequest(app& a, const context& ctx, request& req);   // delete-local
response renameRemoteRequest(app& a, const context& ctx, request& req);  // rename-remote
response deleteRemoteRequest(app& a, const context& ctx, request& req);  // delete-remote
response previewLocalRequest(app& a, const context& ctx, request& req);  // preview-local (browse group)
response previewRemoteRequest(app& a, const context& ctx, request& req); // preview-remote (browse group)
response chmodRemoteRequest(app& a, const context& ctx, request& req);  // chmod-remote (gated, tab lock)
response textDiffRequest(app& a, const context& ctx, request& req);      // text-diff (browse group)

// The rows of the file tools' actions.
actionRows fileActions();

}  // namespace corvidel
