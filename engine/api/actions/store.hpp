// The actions of the page's own records in settings.json: whether the
// welcome guide was done and which version's news were last shown.
#pragma once

#include "api/app.hpp"

namespace corvidel {

// "page-records" answers the records; "set-page-records" stores the members
// of the request's `pageRecords` that are given and answers the result.
response pageRecordsRequest(app& a, const context& ctx, request& req);

}  // namespace corvidel
