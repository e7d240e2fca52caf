#include "memory_vault.hpp"

namespace corvidel::testing {

memory_vault::memory_vault()
    : savedStore_(storeSecret), savedLoad_(loadSecret), savedRemove_(removeSecret) {
  storeSecret = [this](const std::string& data, const std::string& account,
                       std::string_view secret) -> std::optional<error> {
    std::lock_guard lock(mu_);
    if (failure_) return keychainStatus(failure_);
    if (secret.empty() || secret.size() > maxSecretBytes) return keychainStatus(keychainBadParam);
    items_[{data, account}] = std::string(secret);
    return std::nullopt;
  };
  loadSecret = [this](const std::string& data, const std::string& account) -> fallible<std::string> {
    std::lock_guard lock(mu_);
    if (failure_) return *keychainStatus(failure_);
    auto it = items_.find({data, account});
    if (it == items_.end()) return *keychainStatus(keychainNotFound);
    return it->second;
  };
  removeSecret = [this](const std::string& data, const std::string& account) -> std::optional<error> {
    std::lock_guard lock(mu_);
    if (failure_) return keychainStatus(failure_);
    items_.erase({data, account});
    return std::nullopt;
  };
}

memory_vault::~memory_vault() {
  storeSecret = savedStore_;
  loadSecret = savedLoad_;
  removeSecret = savedRemove_;
}

std::map<std::pair<std::string, std::string>, std::string> memory_vault::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void memory_vault::failWith(int status) {
  std::lock_guard lock(mu_);
  failure_ = status;
}

}  // namespace corvidel::testing
