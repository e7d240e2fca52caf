#include "api/app.hpp"

#include "core/ascii.hpp"
#include "core/profile.hpp"

namespace corvidel {

namespace {

response run(app& a, const actionRule& rule, const context& ctx, const request& req) {
  if (!rule.handler) return failed(unknownActionProblem());
  request copy = req;  // every handler gets its own copy
  return rule.handler(a, ctx, copy);
}

}  // namespace

serverAccess app::servers() { return serverAccess{data, conns, ssh, demo, vault}; }

std::mutex* app::lockOfTab(const std::string& connectionId) {
  // The entry outlives the lock: only connect and disconnect replace
  // entries, and they pass the same work gate as every action that takes
  // this lock.
  auto entry = conns.find(connectionId);
  return entry ? &entry->mu : nullptr;
}

bandwidthLimiter& app::bandwidth() {
  std::call_once(bandwidthOnce, [this] { bandwidthLimit = loadBandwidthLimiter(data); });
  return *bandwidthLimit;
}

response app::browse(const context& ctx, const request& req, actionHandler handler) {
  std::function<response()> runIt;
  if (handler) runIt = [&] {
    request copy = req;  // every handler gets its own copy
    return handler(*this, ctx, copy);
  };
  return corvidel::browse(browsing, connection, ctx, req, runIt);
}

response app::handle(const context& ctx, const request& req) {
  const std::string& action = req.action;
  std::optional<actionRule> rule = actions.ruleFor(action, req.profile.protocol);

  // Early actions run before every check.
  if (rule && rule->cls == admission::early) return run(*this, *rule, ctx, req);

  // Every later action, known or not, is refused when its own patterns are bad.
  if (actions.jobPatterns) {
    for (const auto* list : {&req.jobExclude, &req.jobInclude}) {
      if (list->empty()) continue;
      if (auto p = actions.jobPatterns(*list)) return failed(*p);
    }
  }

  if (rule && rule->cls == admission::direct) {
    if (action == "heartbeat") return {};
    if (action == "about") {
      response r;
      r.version = std::string(trimSpace(CORVIDEL_VERSION));
      r.platform = "linux";
      return r;
    }
    if (action == "transfer-progress" && !rule->handler) return {};  // no transfer of that id runs
    return run(*this, *rule, ctx, req);
  }

  if (rule && rule->checkId) {
    if (auto p = checkConnectionID(req.connectionId)) return failed(*p);
  }

  if (rule && rule->cls == admission::browse) return browse(ctx, req, rule->handler);

  if (rule && rule->cls == admission::late) return run(*this, *rule, ctx, req);

  // Gated actions and every unknown action: the work gate, never waited for.
  if (!gate.tryLock()) return failed(busyProblem());
  struct gateRelease {
    workGate& g;
    ~gateRelease() { g.unlock(); }
  } releaseGate{gate};

  std::unique_lock<std::shared_mutex> registryLock;
  if (rule && rule->lock == tabLock::registry) registryLock = std::unique_lock(connection);

  std::unique_lock<std::mutex> tabGuard;
  if (rule && rule->lock == tabLock::tab) {
    if (std::mutex* m = lockOfTab(req.connectionId)) tabGuard = std::unique_lock(*m);
  }

  if (!rule) return failed(unknownActionProblem());
  return run(*this, *rule, ctx, req);
}

}  // namespace corvidel
