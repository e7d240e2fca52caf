// The actions of saved servers and connections: the book and its servers,
// connecting and disconnecting a tab, and a tab's server folders.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response connectServer(app& a, const context& ctx, request& req);     // connect
response disconnectConn(app& a, const context& ctx, request& req);    // disconnect
response remoteSFTP(app& a, const context& ctx, request& req);        // remote, SFTP (browse group)
response ftpRemote(app& a, const context& ctx, request& req);         // remote, FTP and FTPS
response mkdirRemote(app& a, const context& ctx, request& req);       // mkdir-remote
response listSites(app& a, const context& ctx, request& req);         // sites
response storeSite(app& a, const context& ctx, request& req);         // save-site
response favoriteSite(app& a, const context& ctx, request& req);      // favorite-site
response forgetSite(app& a, const context& ctx, request& req);        // delete-site

// Server groups.
response renameGroupRequest(app& a, const context& ctx, request& req);  // rename-group

// Folder bookmarks of this computer and of each saved server.
response bookmarkRequest(app& a, const context& ctx, request& req);  // bookmarks, add-bookmark, remove-bookmark

// The server backup and imports.
response exportSitesRequest(app& a, const context& ctx, request& req);  // export-sites
response importSitesRequest(app& a, const context& ctx, request& req);  // import-sites
response importApplyRequest(app& a, const context& ctx, request& req);  // import-sites-apply

// The rows of the saved servers' and connections' actions, and their start:
// the demo server's login.
actionRows serverActions();
void startServers(app& a);

}  // namespace corvidel
