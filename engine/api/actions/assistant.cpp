/*
 * Turns the assistant's requests into calls on the local model service, the hosted assistant and
 * the file tools, and packs each outcome into a response. A handler returns failed(...) as soon as
 * a call reports a problem, and otherwise moves the result into the one response field that
 * belongs to its action. The table at the end ties action names to handlers, with several names
 * sharing one handler that then looks at req.action. Hosted chats live in a.aiChats, which plans
 * use too, while the setup and the consent are read from a.data at each request.
 */
#include "api/actions/assistant.hpp"

#include <mutex>

#include "api/actions/files.hpp"
#include "assistant/ai.hpp"
#include "assistant/ai_cloud.hpp"
#include "assistant/ai_cloud_chats.hpp"
#include "assistant/zivi_change.hpp"
#include "assistant/zivi_file_request.hpp"
#include "assistant/zivi_plans.hpp"
#include "transfer/bandwidth_limit.hpp"

namespace corvidel {

response aiRequest(app& a, const context& ctx, request& req) {
  // The lock is tried, not waited for: while one request holds the gate, a second gets aiBusy at
  // once. The gate stays held through the model call and opens on whichever return is taken.
  std::unique_lock<std::mutex> gate(a.aiGate, std::try_to_lock);
  if (!gate.owns_lock()) return failed(aiBusy());
  response r;
  if (req.action == "ai-models") {
    auto models = aiModels(ctx, a.localModel);
    if (!models) return failed(models.failure());
    r.models = std::move(*models);
    return r;
  }
  // Any action but ai-models ends up here, so a new name given to this handler in the table would
  // be answered with an explanation.
  auto advice = aiExplain(ctx, a.localModel, req.model, req.diagnosticCode, req.profile.protocol);
  if (!advice) return failed(advice.failure());
  r.advice = std::move(*advice);
  return r;
}

response ziviFilePrepareRequest(app& a, const context& ctx, request& req) {
  auto prepared = ziviFileRequest(a.servers(), ctx, req.side, itemOf(req), req.range);
  if (!prepared) return failed(prepared.takeFailure());
  response r;
  r.ziviFile = std::move(*prepared);
  return r;
}

// --- Corvidel AI, the hosted assistant ---

aiCloudState aiCloudStatus(const app& a) {
  aiCloudState state;
  state.configured = aiCloudServer(a.data).has_value();
  state.consent = aiCloudConsented(a.data);
  return state;
}

namespace {

// The health check: not set up and no consent are answered without
// contacting anyone; the check has 10 seconds of its own.
response aiCloudHealthRequest(app& a) {
  // This check comes first because place is dereferenced below for the key and the base address.
  auto place = aiCloudServer(a.data);
  if (!place) return failed(aiCloudNotSetUp());
  if (!aiCloudConsented(a.data)) return failed(aiCloudNoConsent());
  // Built from the background context, not the request's, so the time limit here does not depend
  // on the caller's.
  const context limited = context::background().withTimeout(std::chrono::seconds(10));
  auto health = aiCloudHealthCall(limited, aiCloudClientFor(place->key), place->base);
  if (!health) return failed(health.takeFailure());
  response r;
  // Setup and consent are read again after the call, so the answer shows them as they are then,
  // not as they were before a wait of up to 10 seconds.
  aiCloudState state = aiCloudStatus(a);
  state.ok = true;
  state.model = std::move(health->model);
  state.knowledge = std::move(health->knowledge);
  r.aiCloud = std::move(state);
  return r;
}

}  // namespace

response aiCloudRequest(app& a, const context&, request& req) {
  response r;
  if (req.action == "ai-cloud-status") {
    r.aiCloud = aiCloudStatus(a);
    return r;
  }
  if (req.action == "ai-cloud-consent") {
    // Only a missing value is refused. An explicit false is a valid answer and goes on to
    // setConsent as a withdrawal.
    if (!req.consent) return failed(aiCloudBadRequest());
    if (auto p = a.aiChats.setConsent(a.data, *req.consent)) return failed(*p);
    r.aiCloud = aiCloudStatus(a);
    return r;
  }
  if (req.action == "ai-cloud-health") return aiCloudHealthRequest(a);
  if (req.action == "ai-cloud-chat") {
    // A request without a chat body passes a null pointer, and start decides what that means.
    auto id = a.aiChats.start(a.data, req.aiChat ? &*req.aiChat : nullptr);
    if (!id) return failed(id.takeFailure());
    // The answer carries just the new chat's id; the page passes it back as chatId to ask for
    // progress or to cancel.
    r.aiChat = aiCloudChatState{};
    r.aiChat->chatId = std::move(*id);
    return r;
  }
  if (req.action == "ai-cloud-chat-progress") {
    auto progress = a.aiChats.progress(req.chatId);
    if (!progress) return failed(progress.takeFailure());
    r.aiChat = std::move(*progress);
    return r;
  }
  if (req.action == "ai-cloud-chat-cancel") {
    if (auto p = a.aiChats.cancel(req.chatId)) return failed(*p);
    return r;
  }
  // The table sends a whole family of names here, so one that matches no branch above must be
  // turned down here.
  return failed(unknownActionProblem());
}

namespace {

// The three change actions differ only in the step they pass, so all of them hand over the same
// fields, including the expected hash, size and modification time.
response ziviChangeStepRequest(app& a, const context& ctx, const request& req, ziviChangeStep step) {
  // The bandwidth scope is passed as a function, so it is made when the change code asks for it.
  // The lambda holds a by reference and must not outlive this call.
  ziviChangePlace place{a.servers(), a.data, [&a] { return bandwidthScopeFor(a.bandwidth()); }, a.ziviBeforePublish,
                        a.transfers.limits.stall};
  ziviChangeInput in{step, req.side, itemOf(req), req.expectSha256, req.expectSize, req.expectModified, req.text};
  auto answer = ziviChangeRequest(place, ctx, in);
  if (!answer) return failed(answer.takeFailure());
  response r;
  r.ziviChange = std::move(answer->change);
  // The diff is optional and goes in a response field of its own, left unset when the step
  // produced none.
  if (answer->diff) r.textDiff = std::move(answer->diff);
  return r;
}

}  // namespace

response ziviChangeReadRequest(app& a, const context& ctx, request& req) {
  return ziviChangeStepRequest(a, ctx, req, ziviChangeStep::read);
}

response ziviChangeDiffRequest(app& a, const context& ctx, request& req) {
  return ziviChangeStepRequest(a, ctx, req, ziviChangeStep::diff);
}

response ziviApplyChangeRequest(app& a, const context& ctx, request& req) {
  return ziviChangeStepRequest(a, ctx, req, ziviChangeStep::apply);
}

response ziviPlanActionRequest(app& a, const context& ctx, request& req) {
  auto proposal = ziviPlanRequest(a.aiChats, a.data, ctx, req.ziviPlan ? &*req.ziviPlan : nullptr);
  if (!proposal) return failed(proposal.takeFailure());
  response r;
  r.ziviPlan = std::move(*proposal);
  return r;
}

actionRows assistantActions() {
  using enum admission;
  // Static storage keeps the rows in place after the function returns.
  static constexpr actionRow rows[] = {
      // The local model service's models and explanations.
      {"ai-models", early, aiRequest},
      {"ai-explain", early, aiRequest},
      // A file of either side read, masked and cut for the assistant.
      {"zivi-file-prepare", browse, ziviFilePrepareRequest, checksId},
      // Corvidel AI, the hosted assistant: consent, health and chats.
      {aiCloudFamily, early, aiCloudRequest},
      // Zivi's suggested change: read, compared and saved while unchanged.
      {"zivi-change-read", browse, ziviChangeReadRequest, checksId},
      {"zivi-change-diff", browse, ziviChangeDiffRequest, checksId},
      {"zivi-apply-change", gated, ziviApplyChangeRequest, checksId, tabLock::tab},
      // Zivi's plans: a task turned into a proposal the person checks first.
      {"zivi-plan", direct, ziviPlanActionRequest},
  };
  return rows;
}

}  // namespace corvidel
