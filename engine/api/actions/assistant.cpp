#include "api/actions/assistant.hpp"

#include <mutex>

#include "api/actions/files.hpp"
#include "assistant/ai.hpp"
#include "assistant/zivi_file_request.hpp"

namespace corvidel {

response aiRequest(app& a, const context& ctx, request& req) {
  std::unique_lock<std::mutex> gate(a.aiGate, std::try_to_lock);
  if (!gate.owns_lock()) return failed(aiBusy());
  response r;
  if (req.action == "ai-models") {
    auto models = aiModels(ctx, a.localModel);
    if (!models) return failed(models.failure());
    r.models = std::move(*models);
    return r;
  }
  auto advice = aiExplain(ctx, a.localModel, req.model, req.diagnosticCode, req.profile.protocol);
  if (!advice) return failed(advice.failure());
  r.advice = std::move(*advice);
  return r;
}

response ziviFilePrepareRequest(app& a, const context& ctx, request& req) {
  auto prepared = ziviFileRequest(a.servers(), ctx, req.side, itemOf(req), req.range);
  if (!prepared) return failed(prepared.takeFailure());
  response r;
  r.ziviFile = json_fields::encodeValue(*prepared);
  return r;
}

}  // namespace corvidel
