#include "api/actions/assistant.hpp"

#include <mutex>

#include "assistant/ai.hpp"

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

}  // namespace corvidel
