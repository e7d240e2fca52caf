// The assistant's actions: the local model service's models and its
// explanation of a problem, and a file prepared for the assistant.
#pragma once

#include "api/app.hpp"

namespace corvidel {

// "ai-models" and "ai-explain": one at a time through the assistant gate,
// never waited for.
response aiRequest(app& a, const context& ctx, request& req);
// "zivi-file-prepare" (browse group): the file read, masked and cut on this
// computer; nothing is sent anywhere.
response ziviFilePrepareRequest(app& a, const context& ctx, request& req);

}  // namespace corvidel
