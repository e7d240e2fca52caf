// The actions of the searching and editing tools: name search, folder
// sizes, the built-in editor's local files and the edit sessions of server
// files.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response searchRequest(app& a, const context& ctx, request& req);         // search (browse group)
response searchControlRequest(app& a, const context& ctx, request& req);  // search-progress, cancel-search (early)
response folderSizeRequest(app& a, const context& ctx, request& req);     // folder-size (browse group)
response cancelFolderSizeRequest(app& a, const context& ctx, request& req);
response localTextReadRequest(app& a, const context& ctx, request& req);   // local-text-read (browse group)
response localTextWriteRequest(app& a, const context& ctx, request& req);  // local-text-write (gated)
// edit-start, edit-open, edit-status, edit-upload, edit-close, edit-read, edit-write.
response editRequest(app& a, const context& ctx, request& req);

// The rows of the searching and editing tools' actions.
actionRows toolActions();

}  // namespace corvidel
