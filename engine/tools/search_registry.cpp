/*
 * Tracks running jobs by id under one mutex and hands out shared operations, so a holder keeps its
 * operation after the id is removed. A cancel calls the job's callback but leaves it registered
 * until finish removes it; with no job running, the id waits for a start to consume it.
 */
#include "tools/search_registry.hpp"

#include <algorithm>

namespace corvidel {

bool validJobId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::shared_ptr<searchOperation> searchRegistry::start(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (running_.count(id)) return nullptr;
  auto op = std::make_shared<searchOperation>();
  op->cancel = std::move(cancel);
  running_[id] = op;
  if (auto it = std::find(cancelled_.begin(), cancelled_.end(), id); it != cancelled_.end()) {
    cancelled_.erase(it);
    if (op->cancel) op->cancel();
  }
  return op;
}

void searchRegistry::finish(const std::string& id, const std::shared_ptr<searchOperation>& op) {
  std::lock_guard lock(mu_);
  // The pointer comparison keeps a late finish from removing a newer job that was started under
  // the same id.
  if (auto it = running_.find(id); it != running_.end() && it->second == op) running_.erase(it);
}

void searchRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(id); it != running_.end()) {
    // Cancelling only marks the context, so it is safe under the lock.
    if (it->second->cancel) it->second->cancel();
    return;
  }
  // With 32 ids already waiting, a 33rd pushes out the oldest.
  cancelled_.push_back(id);
  while (cancelled_.size() > searchEarlyCancels) cancelled_.pop_front();
}

std::shared_ptr<searchOperation> searchRegistry::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

}  // namespace corvidel
