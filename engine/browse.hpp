// The browse group: read-only actions, throttled per server account.
#pragma once

#include "api.hpp"
#include "context.hpp"
#include "dispatcher.hpp"

namespace corvidel {

struct app;

// Runs one read-only action of the browse group with its handler.
response browse(app& a, const context& ctx, const request& req, action_handler handler);

}  // namespace corvidel
