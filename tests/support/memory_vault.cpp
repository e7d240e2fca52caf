/*
 * Keeps secrets in a map and hands out three closures that work on it through `this`, so copies of
 * one vault share one store. Each closure takes the mutex and reports a status set by failWith
 * before it looks at its arguments or the map.
 */
#include "memory_vault.hpp"

namespace corvidel::testing {

secretVault memoryVault::vault() {
  secretVault v;
  v.store = [this](const std::string& data, const std::string& account,
                       std::string_view secret) -> std::optional<error> {
    std::lock_guard lock(mu_);
    if (failure_) return keychainStatus(failure_);
    // A refused secret leaves an earlier value in place, since the check comes before the map is
    // touched.
    if (secret.empty() || secret.size() > maxSecretBytes) return keychainStatus(keychainBadParam);
    items_[{data, account}] = std::string(secret);
    return std::nullopt;
  };
  v.load = [this](const std::string& data, const std::string& account) -> fallible<std::string> {
    std::lock_guard lock(mu_);
    if (failure_) return *keychainStatus(failure_);
    auto it = items_.find({data, account});
    if (it == items_.end()) return *keychainStatus(keychainNotFound);
    return it->second;
  };
  v.remove = [this](const std::string& data, const std::string& account) -> std::optional<error> {
    std::lock_guard lock(mu_);
    if (failure_) return keychainStatus(failure_);
    // Removing a missing item succeeds, whereas load answers keychainNotFound for it.
    items_.erase({data, account});
    return std::nullopt;
  };
  return v;
}

std::map<std::pair<std::string, std::string>, std::string> memoryVault::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void memoryVault::failWith(int status) {
  std::lock_guard lock(mu_);
  failure_ = status;
}

}  // namespace corvidel::testing
