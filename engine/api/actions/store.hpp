// The actions of the page's own records in settings.json: whether the
// welcome guide was done and which version's news were last shown, the
// recent folders and servers; and the notice every settings action can carry.
#pragma once

#include "api/app.hpp"

namespace corvidel {

// "page-records" answers the records; "set-page-records" stores the members
// of the request's `pageRecords` that are given and answers the result.
response pageRecordsRequest(app& a, const context& ctx, request& req);

// "recents" answers the recent folders and servers, without the servers no
// longer saved; "add-recent-folder" puts the request's `path` first for its
// `side` ("local", or "remote" with the saved server `siteId`);
// "add-recent-server" puts the saved server `siteId` first; "clear-recents"
// forgets them all. Each answers the recents now stored.
response recentsRequest(app& a, const context& ctx, request& req);

// The answer of a settings action, with the notice naming where a damaged
// settings.json was set aside when one was and no one was told yet. An
// answer that failed or carries its own notice leaves it for the next.
response withSettingsNotice(const app& a, response r);

// The rows of the page's own records' and the recents' actions.
actionRows storeActions();

}  // namespace corvidel
