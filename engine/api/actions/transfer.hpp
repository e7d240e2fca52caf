// The actions of transfers: a tracked transfer with its admission, its
// progress and its stop, and the saved queue.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response startTransfer(app& a, const context& ctx, request& req);            // transfer
response transferProgressRequest(app& a, const context& ctx, request& req);  // transfer-progress
response cancelTransfer(app& a, const context& ctx, request& req);           // cancel-transfer
response queueRequest(app& a, const context& ctx, request& req);             // save-queue, load-queue

// The tracked run of a transfer or an update plan already admitted; the
// request's profile gets the password its account holds.
response trackTransfer(app& a, const context& ctx, const request& req);

}  // namespace corvidel
