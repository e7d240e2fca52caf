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

// --- Corvidel AI, the hosted assistant ---
// Every "ai-cloud-" action: status, consent, health, a chat's start, its
// progress and its stop; any other name is UNKNOWN_ACTION.
response aiCloudRequest(app& a, const context& ctx, request& req);
// Whether Corvidel AI is set up and consented to; no network access.
aiCloudState aiCloudStatus(const app& a);
// A change Zivi suggested: "zivi-change-read" and "zivi-change-diff" (browse
// group) and "zivi-apply-change" (work gate, the tab's lock).
response ziviChangeReadRequest(app& a, const context& ctx, request& req);
response ziviChangeDiffRequest(app& a, const context& ctx, request& req);
response ziviApplyChangeRequest(app& a, const context& ctx, request& req);
// "zivi-plan" (direct): a task turned into a checked proposal; nothing runs.
response ziviPlanActionRequest(app& a, const context& ctx, request& req);

// The rows of the assistant's actions.
actionRows assistantActions();

}  // namespace corvidel
