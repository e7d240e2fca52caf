// An in-memory stand-in for the keyring, with the keyring's statuses (-25300
// for a missing item). An engine state uses it once given its vault.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "system/keychain.hpp"

namespace corvidel::testing {

class memoryVault {
 public:
  memoryVault() = default;
  memoryVault(const memoryVault&) = delete;
  memoryVault& operator=(const memoryVault&) = delete;

  // The vault over this store; it must not outlive the store.
  secretVault vault();

  // Items by data folder and account.
  std::map<std::pair<std::string, std::string>, std::string> items() const;
  // Makes every later call fail with this Keychain status (0: work again).
  void failWith(int status);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  int failure_ = 0;
};

}  // namespace corvidel::testing
